#include "engine/host_buffer.h"

#include <cstring>

namespace qv {

int HostTextLength(const Dcb* dcb) {
  if (dcb == nullptr || dcb->buf == nullptr || dcb->bufLen <= 0) return 0;
  return static_cast<int>(strnlen(static_cast<const char*>(dcb->buf), static_cast<size_t>(dcb->bufLen)));
}

int WriteHostText(Dcb* dcb, const char* text) {
  if (dcb == nullptr || dcb->buf == nullptr || dcb->bufLen < 1) return 0;
  const size_t room = static_cast<size_t>(dcb->bufLen) - 1;
  const size_t length = strnlen(text, room);
  std::memcpy(dcb->buf, text, length);
  static_cast<uint8_t*>(dcb->buf)[length] = '\0';
  return static_cast<int>(length);
}

bool WriteHostBytes(Dcb* dcb, const uint8_t* bytes, int count) {
  if (dcb == nullptr || dcb->buf == nullptr || count < 0 || dcb->bufLen < count) return false;
  std::memcpy(dcb->buf, bytes, static_cast<size_t>(count));
  return true;
}

bool ReadHostBytes(const Dcb* dcb, uint8_t* out, int count) {
  if (dcb == nullptr || dcb->buf == nullptr || count < 0 || dcb->bufLen < count) return false;
  std::memcpy(out, dcb->buf, static_cast<size_t>(count));
  return true;
}

uint8_t HostByte(const Dcb* dcb, int k) {
  const void* buf = dcb->buf;
  const int16_t bufLen = dcb->bufLen;
  if (buf == nullptr || k < 0 || k >= bufLen) return 0;
  return static_cast<const uint8_t*>(buf)[k];
}

}  // namespace qv
