/*
 * Turns one trace entry, a title and a payload, into a line of text. The title decides whether the
 * entry is a packet at all and which way it went; titles that match neither side give an empty
 * string. The payload goes to the decoder as channel 0, and the decoder names an answer after the
 * last request it saw there, so entries have to be passed in trace order to the same object.
 */
#include "capture/trace_summary.h"

#include <cstring>
#include <memory>
#include <vector>

namespace qvcap {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "00 00 05 17 ..." back into bytes; false when the text is not such a run.
bool FromHexText(const uint8_t* text, size_t length, std::vector<uint8_t>& bytes) {
  size_t at = 0;
  while (at < length) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    if (at + 1 >= length) return false;
    const int high = HexDigit(static_cast<char>(text[at]));
    const int low = HexDigit(static_cast<char>(text[at + 1]));
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    at += 2;
  }
  return !bytes.empty();
}

bool Contains(const char* title, const char* part) { return std::strstr(title, part) != nullptr; }

}  // namespace

std::string TraceSummaries::Describe(const char* title, const uint8_t* data, size_t length) {
  if (title == nullptr || data == nullptr || Contains(title, "Invalid") || Contains(title, "could not")) return "";
  const bool request = Contains(title, "from Citect");
  if (!request && !Contains(title, "from Quorvane")) return "";
  std::vector<uint8_t> bytes;
  // FromHexText may have pushed some bytes before it gave up; assign replaces them, so the raw
  // payload stands alone.
  if (!FromHexText(data, length, bytes)) bytes.assign(data, data + length);
  return decoder_.Describe(0, RecordKind::Packet, request ? Direction::ToUnit : Direction::ToMaster, bytes.data(),
                           bytes.size());
}

std::function<std::string(const char* title, const uint8_t* data, size_t length)> TraceDescriber() {
  // Shared, so that copies of the returned function keep one memory of the last request.
  auto summaries = std::make_shared<TraceSummaries>();
  return [summaries](const char* title, const uint8_t* data, size_t length) {
    return summaries->Describe(title, data, length);
  };
}

}  // namespace qvcap
