/*
 * Turns typed text into numbers, lists and yes/no values, and floats back into text. The number
 * parsers take the whole text or refuse it, and say which by their return value. ParseReal works
 * in double precision, so a caller that stores a float asks FitsSingle afterwards. No state is
 * kept between calls.
 */
#include "typed_text.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>

namespace qvhost {

bool ParseInteger(const std::string& text, long& value) {
  size_t digits = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  const bool hex =
      text.size() > digits + 2 && text[digits] == '0' && (text[digits + 1] == 'x' || text[digits + 1] == 'X');
  const size_t first = hex ? digits + 2 : digits;
  // Refuses empty text and a lone sign. A bare "0x" does not count as hex above, so its x fails
  // the digit check below.
  if (first >= text.size()) return false;
  for (size_t i = first; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!(hex ? std::isxdigit(c) : std::isdigit(c))) return false;
  }
  errno = 0;
  // Only checked digits reach strtol, so it cannot accept a space or a second sign. "-0x10" is
  // read here as hex 10 and negated to -16.
  const long magnitude = std::strtol(text.c_str() + first, nullptr, hex ? 16 : 10);
  if (errno == ERANGE) return false;
  value = text[0] == '-' ? -magnitude : magnitude;
  return true;
}

bool ParseReal(const std::string& text, double& value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The whole text: a NUL inside it ends the C string, not the value.
  return end != text.c_str() && end == text.c_str() + text.size();
}

// 1e-50 is lost this way; a typed 0 is not.
bool LostInSingle(double value) { return value != 0 && static_cast<float>(value) == 0; }

std::string ShortestRealText(float value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminating NUL, so result.ptr marks the end.
  return std::string(text, result.ptr);
}

bool FitsSingle(double value) {
  return std::isfinite(value) && std::fabs(value) <= std::numeric_limits<float>::max() && !LostInSingle(value);
}

std::vector<std::string> SplitOn(const std::string& text, char separator) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t found = text.find(separator, start);
    // "3;6;" gives "3", "6" and an empty piece; empty text gives one empty piece.
    items.push_back(text.substr(start, found == std::string::npos ? std::string::npos : found - start));
    if (found == std::string::npos) break;
    start = found + 1;
  }
  return items;
}

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool ReadYesNo(const std::string& text, bool& value) {
  static const char* const kYes[] = {"yes", "true", "on", "1"};
  static const char* const kNo[] = {"no", "false", "off", "0"};
  const auto isOneOf = [&text](const auto& words) {
    return std::any_of(std::begin(words), std::end(words),
                       [&text](const char* word) { return strcasecmp(word, text.c_str()) == 0; });
  };
  if (isOneOf(kYes)) {
    value = true;
    return true;
  }
  if (isOneOf(kNo)) {
    value = false;
    return true;
  }
  // Any other text leaves value as it was.
  return false;
}

}  // namespace qvhost
