// The one reader of decimal numbers in texts from the host, the program port and the control file.
#pragma once
#include <cstdint>

namespace qv::text {

struct Decimal {
  bool found = false;      // at least one digit
  bool negative = false;   // a '-' in front of the digits
  uint64_t magnitude = 0;  // the digits' value; the largest value when they go beyond it
  const char* next;        // the first character after the digits (text when nothing was found)
};

// Reads a number the way "%d" and "%u" begin: blanks skipped, an optional sign, then digits, never
// looking at or past end. The rest is the caller's: what a sign means, the range, the width.
Decimal ReadDecimal(const char* text, const char* end);

// Each caller's rule on what was read.
// "%u": a negative number is taken modulo 2^32, as the C library takes it.
inline uint32_t AsUnsigned(const Decimal& d) {
  const auto low = static_cast<uint32_t>(d.magnitude);
  return d.negative ? 0u - low : low;
}
// The low byte of the number as "%u" reads it.
inline uint8_t LowByte(const Decimal& d) { return static_cast<uint8_t>(AsUnsigned(d)); }
// The number when it lies in 0..highest; 0 for a negative number or one above highest.
inline uint32_t InRangeOrZero(const Decimal& d, uint32_t highest) {
  return d.negative || d.magnitude > highest ? 0 : static_cast<uint32_t>(d.magnitude);
}

}  // namespace qv::text
