// Value conversion between unit words and host buffers.
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;

int16_t ValueToHost(Channel& channel, Dcb* dcb);
uint8_t ValueToUnit(Channel& channel, Dcb* dcb, uint8_t* out);
// Reads up to maxCount values of the host's ";" list, starting after the first skipValues fields.
uint8_t ParseValueList(Dcb* dcb, uint8_t maxCount, uint8_t* out, int skipValues = 0);

}  // namespace qv
