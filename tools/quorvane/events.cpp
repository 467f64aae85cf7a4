/*
 * Builds one JSON object as text. The constructor opens it with the times and the event name, Text
 * and Number append a comma and a member each, and the closing brace is added only on output, so
 * line_ stays open for more.
 */
#include "events.h"

#include "report.h"

namespace qvcmd {

EventLine::EventLine(uint64_t t, const char* event) {
  line_ = "{\"t\":";
  AppendDecimal(line_, t);
  line_ += ",\"time\":\"";
  AppendIsoTime(line_, WallClockMs());
  line_ += "\"";
  Text("event", event);
}

// Only the value is escaped; the key must be plain text that needs none.
EventLine& EventLine::Text(const char* key, const std::string& value) {
  line_ += ",\"";
  line_ += key;
  line_ += "\":\"";
  AppendJsonEscaped(line_, value);
  line_ += '"';
  return *this;
}

EventLine& EventLine::Number(const char* key, int64_t value) {
  line_ += ",\"";
  line_ += key;
  line_ += "\":";
  AppendDecimal(line_, value);
  return *this;
}

void EventLine::WriteTo(FILE* out) {
  if (out == nullptr) return;
  std::fputs(line_.c_str(), out);
  std::fputs("}\n", out);
  std::fflush(out);
}

}  // namespace qvcmd
