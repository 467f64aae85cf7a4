// Value conversion between unit words and host buffers, the host texts, and Dcb completion.
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;

int16_t ValueToHost(Channel& channel, Dcb* dcb);
uint8_t ValueToUnit(Channel& channel, Dcb* dcb, uint8_t* out);
uint8_t ParseDecimal3(const char* p);
// Reads up to maxCount values of the host's ";" list, starting after the first skipValues fields.
uint8_t ParseValueList(Dcb* dcb, uint8_t maxCount, uint8_t* out, int skipValues = 0);
void CompleteDcb(Channel& channel, Dcb* dcb, int32_t code, const char* label);
// Reply with Enter/Exit log lines and a completion trace; channel may be null.
void ExReply(Channel* channel, Dcb* dcb, int32_t code, const char* name);

// Length of the host's text at buf: characters before the NUL, never past bufLen.
int HostTextLength(const Dcb* dcb);
// Writes a text into the host buffer, cut to bufLen - 1 characters and always terminated
// (nothing at all when bufLen is below 1). Returns the characters written.
int WriteHostText(Dcb* dcb, const char* text);
// Writes bytes into the host buffer when bufLen holds them all; false (nothing written) otherwise.
bool WriteHostBytes(Dcb* dcb, const uint8_t* bytes, int count);

}  // namespace qv
