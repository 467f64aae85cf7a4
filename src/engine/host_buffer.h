// The host's buffer of a Dcb (buf, bufLen): every read and write of it goes through here, so none
// reaches past bufLen whatever the host handed in.
#pragma once
#include <cstdint>

#include "quorvane/driver_abi.h"

namespace qv {

// Length of the host's text at buf: characters before the NUL, never past bufLen.
int HostTextLength(const Dcb* dcb);
// Writes a text into the host buffer, cut to bufLen - 1 characters and always terminated
// (nothing at all when bufLen is below 1). Returns the characters written.
int WriteHostText(Dcb* dcb, const char* text);
// Writes bytes into the host buffer when bufLen holds them all; false (nothing written) otherwise.
bool WriteHostBytes(Dcb* dcb, const uint8_t* bytes, int count);
// Reads the first count bytes of the host buffer; false (nothing read) when it holds fewer.
bool ReadHostBytes(const Dcb* dcb, uint8_t* out, int count);
// Host byte k of the buffer; 0 for bytes outside bufLen.
uint8_t HostByte(const Dcb* dcb, int k);

}  // namespace qv
