// Value conversion between unit words and host buffers.
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;

// A unit's value into the host buffer as the request asks for it (a parameter's through the
// transfer that brought it); the code the request completes with.
int16_t ValueToHost(Channel& channel, Dcb* dcb);
uint8_t ValueToUnit(Channel& channel, Dcb* dcb, uint8_t* out);
// Reads up to maxCount values of the host's ";" list, starting after the first skipValues fields.
uint8_t ParseValueList(Dcb* dcb, uint8_t maxCount, uint8_t* out, int skipValues = 0);

// A unit's 32-bit value, most significant byte first.
uint32_t BigEndian32(const uint8_t* bytes);
// A unit's real as the host library converts it: as a float, or into the host buffer (false, nothing
// written, when bufLen is below 4).
float UnitRealAsHostFloat(uint32_t unitValue);
bool WriteHostReal(Dcb* dcb, uint32_t unitValue);

}  // namespace qv
