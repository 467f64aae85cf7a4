#include "text/decimal.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace qv::text {
namespace {

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

Decimal ReadDecimal(const char* text, const char* end) {
  Decimal d;
  d.next = text;
  const char* at = text;
  while (at < end && IsBlank(*at)) ++at;
  if (at < end && (*at == '+' || *at == '-')) d.negative = *at++ == '-';
  // from_chars takes no sign and no blanks: it sees the digits alone.
  const std::from_chars_result result = std::from_chars(at, end, d.magnitude);
  if (result.ptr == at) return Decimal{false, false, 0, text};
  if (result.ec == std::errc::result_out_of_range) d.magnitude = std::numeric_limits<uint64_t>::max();
  d.found = true;
  d.next = result.ptr;
  return d;
}

}  // namespace qv::text
