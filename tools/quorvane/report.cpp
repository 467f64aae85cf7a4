/*
 * Turns a session's statistics and times into text for the terminal and for JSON lines.
 * PrintStatistics takes one snapshot of a channel's counters and reads them one by one through
 * StatCounter.
 */
#include "report.h"

#include <chrono>
#include <cstring>
#include <ctime>

namespace qvcmd {

// The counters are packed: each is read by value.
int32_t StatCounter(const DriverStats& stats, int index) {
  int32_t value;
  // The index counts on from dcbRequests and must be 0 to kStatCounters - 1.
  std::memcpy(&value, &stats.dcbRequests + index, sizeof value);
  return value;
}

void PrintStatistics(FILE* out, qvhost::Host& host, int channel, const std::string& name) {
  const DriverStats stats = host.Statistics(channel);
  std::fprintf(out, "\nStatistics of channel %d (%s)\n", channel, name.c_str());
  for (int i = 0; i < kStatCounters; ++i) {
    std::fprintf(out, "  %-22s %d\n", host.Info()->statLabels[i], StatCounter(stats, i));
  }
}

std::string JsonEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string IsoTime(int64_t wallMs) {
  const std::time_t seconds = static_cast<std::time_t>(wallMs / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  // 1500 ms gives "1970-01-01T00:00:01.500Z".
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(wallMs % 1000));
  return text;
}

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qvcmd
