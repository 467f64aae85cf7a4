// The events of a run as JSON lines among the tag lines (run --json, or its output piped):
// {"t":4004,"time":"2026-12-15T10:52:21.566Z","event":"line","channel":"north","state":"down",...}
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace qvcmd {

class EventLine {
 public:
  // t: milliseconds since the run started, as in the tag lines; the wall-clock time is taken now.
  EventLine(uint64_t t, const char* event);
  EventLine& Text(const char* key, const std::string& value);
  EventLine& Number(const char* key, int64_t value);
  // Writes the line, with its end, and flushes it: an event is read as it happens.
  void WriteTo(FILE* out);
  // The whole line, with its end.
  std::string Line() const { return line_ + "}\n"; }
  const std::string& Json() const { return line_; }

 private:
  std::string line_;
};

}  // namespace qvcmd
