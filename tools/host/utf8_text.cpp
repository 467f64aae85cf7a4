/*
 * Checks and decodes UTF-8 one sequence at a time. Utf8SequenceLength judges the bytes at a
 * position, and only a non-zero length may be passed on to Utf8CodePoint, which checks nothing
 * itself. PrintableUtf8 and VisibleText walk a text with this pair and apply the same control
 * character test.
 */
#include "utf8_text.h"

#include <cstdio>

namespace qvhost {

// at must lie inside text, since the lead byte is read before any length check.
size_t Utf8SequenceLength(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t lowest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    lowest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  const uint32_t point = Utf8CodePoint(text, at, length);
  // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below 0x800, and ED A0 80
  // to the surrogate D800.
  if (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

uint32_t Utf8CodePoint(const std::string& text, size_t at, size_t length) {
  // Indexed by sequence length. For C3 A9 the mask 0x1F leaves 3, and 3 << 6 | 0x29 is E9.
  static constexpr uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t point = static_cast<uint8_t>(text[at]) & kLeadMask[length];
  for (size_t i = 1; i < length; ++i) point = (point << 6) | (static_cast<uint8_t>(text[at + i]) & 0x3F);
  return point;
}

bool PrintableUtf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = Utf8SequenceLength(text, at);
    if (length == 0) return false;
    const uint32_t point = Utf8CodePoint(text, at, length);
    if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) return false;
    at += length;
  }
  return true;
}

std::string VisibleText(const std::string& text) {
  std::string shown;
  for (size_t at = 0; at < text.size();) {
    size_t length = Utf8SequenceLength(text, at);
    const uint32_t point = length ? Utf8CodePoint(text, at, length) : 0;
    if (length == 0 || point < 0x20 || (point >= 0x7F && point <= 0x9F)) {
      // A malformed byte is escaped alone, and decoding resumes at the next one. A well-formed
      // control character has all its bytes escaped: U+0085 becomes \xC2\x85.
      if (length == 0) length = 1;
      for (size_t i = 0; i < length; ++i) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(static_cast<uint8_t>(text[at + i])));
        shown += escaped;
      }
    } else {
      shown.append(text, at, length);
    }
    at += length;
  }
  return shown;
}

}  // namespace qvhost
