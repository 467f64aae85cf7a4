#include "text/three_digits.h"

namespace qv::text {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

uint8_t ParseDecimal3(const char* p) {
  uint8_t result = 0;
  if (IsDigit(p[0])) result = static_cast<uint8_t>((p[0] - '0') * 100);
  if (IsDigit(p[1])) result = static_cast<uint8_t>(result + (p[1] - '0') * 10);
  if (IsDigit(p[2])) result = static_cast<uint8_t>(result + (p[2] - '0'));
  return result;
}

int FormatDecimal3Groups(const uint8_t* bytes, int count, char* out) {
  int at = 0;
  for (int i = 0; i < count; ++i) {
    const unsigned value = bytes[i];
    out[at++] = static_cast<char>('0' + value / 100);
    out[at++] = static_cast<char>('0' + value / 10 % 10);
    out[at++] = static_cast<char>('0' + value % 10);
  }
  out[at] = '\0';
  return at;
}

}  // namespace qv::text
