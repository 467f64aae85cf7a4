/*
 * Converts between the bytes of a request buffer and the text a user sees or types. FormatValue
 * chooses by unit type first for system messages, then by data type; EncodeValue goes by data type
 * alone. Integer words are laid out low byte first in both directions, while reals are copied in
 * the host's own float layout. Number syntax and the shortest real form come from typed_text.
 */
#include "value_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "quorvane/driver_codes.h"
#include "typed_text.h"

namespace qvhost {
namespace {

// A list as the driver writes it ("3;6;" or "1.5000;2.0000;"), without the separator at its end and
// with reals in their shortest form.
std::string FormatList(const std::string& text, bool reals) {
  std::vector<std::string> items = SplitOn(text, ';');
  // The driver's closing separator leaves one empty piece at the end. Only that one is dropped, so
  // empty items inside the list stay.
  if (!items.empty() && items.back().empty()) items.pop_back();
  std::string shown;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string item = items[i];
    double value = 0;
    // "1.5000" becomes "1.5"; an item that is not a number is shown as it came.
    if (reals && ParseReal(item, value)) item = ShortestRealText(static_cast<float>(value));
    shown += (i ? ";" : "") + item;
  }
  return shown;
}

}  // namespace

std::string FormatValue(const Request& request) {
  const Dcb& dcb = request.dcb;
  const uint8_t* b = request.buffer;
  char text[64];
  if (dcb.utype == QV_UT_SYSMSG) {
    // A queued system message: host bytes 3..0 hold the entry's count byte, code and two bytes.
    if (b[3] == 0) return "none";
    std::snprintf(text, sizeof text, "code %u (%u %u)", b[2], b[1], b[0]);
    return text;
  }
  switch (dcb.dataType) {
    case 0: {
      // The whole word comes back; a digital tag shows its bits (ucnt of them from uaddr's bit).
      const uint16_t raw = static_cast<uint16_t>(b[0] | (b[1] << 8));
      const int bit = static_cast<int>(dcb.uaddr & 0x0F);
      // The width is held to at least one bit and to what is left of the word above bit. With bit
      // 4, ucnt 3 and raw 0x0050 the result is 5.
      const int width = std::clamp(static_cast<int>(dcb.ucnt), 1, 16 - bit);
      std::snprintf(text, sizeof text, "%u", static_cast<unsigned>((raw >> bit) & ((1u << width) - 1)));
      return text;
    }
    case 1: {
      const uint16_t raw = static_cast<uint16_t>(b[0] | (b[1] << 8));
      // These types show the word unsigned; for the others 0xFFFF is -1.
      if (dcb.utype == QV_UT_MODE || dcb.utype == QV_UT_ONLINE || dcb.utype == QV_UT_SYSMSGD) {
        std::snprintf(text, sizeof text, "%u", raw);
      } else {
        std::snprintf(text, sizeof text, "%d", static_cast<int16_t>(raw));
      }
      return text;
    }
    case 2: {
      float value;
      std::memcpy(&value, b, sizeof value);
      return ShortestRealText(value);
    }
    case 7: {
      // The text ends at the first NUL, and strnlen bounds the search if there is none.
      const std::string raw(reinterpret_cast<const char*>(b),
                            strnlen(reinterpret_cast<const char*>(b), sizeof request.buffer));
      if (dcb.utype == QV_UT_IPARLIST || dcb.utype == QV_UT_RPARLIST)
        return FormatList(raw, dcb.utype == QV_UT_RPARLIST);
      return raw;
    }
    default:
      return "";
  }
}

// On false, buffer and length are left untouched.
bool EncodeValue(int8_t dataType, const std::string& text, uint8_t* buffer, int16_t& length) {
  if (dataType == 7) {
    // The longest text is 499 characters, 500 bytes with the NUL that length also counts, so
    // buffer must have room for that.
    if (text.size() >= 500) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    length = static_cast<int16_t>(text.size() + 1);
    return true;
  }
  if (dataType == 2) {
    double typed = 0;
    // The range is checked before the cast, which is undefined for a finite double beyond float's
    // range. Infinity and nan are refused too.
    if (!ParseReal(text, typed) || !FitsSingle(typed)) return false;
    const float value = static_cast<float>(typed);
    std::memcpy(buffer, &value, sizeof value);
    length = 4;
    return true;
  }
  long value = 0;
  // The range covers signed and unsigned spellings of a word: -1 and 65535 both store FF FF. Data
  // type 0 also comes through here.
  if (!ParseInteger(text, value) || value < -32768 || value > 65535) return false;
  buffer[0] = static_cast<uint8_t>(value & 0xFF);
  buffer[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
  length = 2;
  return true;
}

}  // namespace qvhost
