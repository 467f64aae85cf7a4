// Value conversion between unit words and host buffers, the host texts, and Dcb completion.
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;

int16_t ValueToHost(Channel& channel, Dcb* dcb);
uint8_t ValueToUnit(Channel& channel, Dcb* dcb, uint8_t* out);
uint8_t ParseDecimal3(const char* p);
uint8_t ParseValueList(Dcb* dcb, uint8_t maxCount, uint8_t* out);
void CompleteDcb(Channel& channel, Dcb* dcb, int32_t code, const char* label);

// Length of the host's text at buf: characters before the NUL, never past bufLen.
int HostTextLength(const Dcb* dcb);

}  // namespace qv
