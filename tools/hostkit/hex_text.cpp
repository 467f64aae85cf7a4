/*
 * Writes bytes as blank-separated pairs of hex digits and reads such text back.
 */
#include "hex_text.h"

#include <cstdio>

namespace qvkit {

std::string Hex(const uint8_t* bytes, size_t length) {
  std::string text;
  char digits[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    if (i) text += ' ';
    text += digits;
  }
  return text;
}

std::string Hex(const std::vector<uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }

std::vector<uint8_t> FromHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    // The blank between pairs is optional, so "0217" gives 02 and 17 just as "02 17" does; a pair
    // such as "zz" makes std::stoul throw.
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

}  // namespace qvkit
