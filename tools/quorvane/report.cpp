/*
 * Turns a session's figures into text: driver counters as a labelled list, strings as JSON
 * content, times as ISO 8601. The Append functions write onto the caller's string, so a long line
 * can grow in one buffer; JsonEscape and IsoTime wrap them to return a new string. The last
 * formatted second is kept per thread, so threads do not share it.
 */
#include "report.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qvcmd {

// The counters are packed: each is read by value.
int32_t StatCounter(const DriverStats& stats, int index) {
  int32_t value;
  // Index 0 is dcbRequests and the others follow it in memory; memcpy works even where packing
  // leaves a counter unaligned.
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
  AppendJsonEscaped(out, text);
  return out;
}

void AppendJsonEscaped(std::string& out, const std::string& text) {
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
}

std::string IsoTime(int64_t wallMs) {
  std::string text;
  AppendIsoTime(text, wallMs);
  return text;
}

// Values read in the same second share its text, which is made once.
void AppendIsoTime(std::string& out, int64_t wallMs) {
  // No time from 1970 on gives second -1, so a thread's first such call fills the text.
  thread_local int64_t lastSecond = -1;
  thread_local char secondText[64];
  const int64_t second = wallMs / 1000;
  if (second != lastSecond) {
    const std::time_t seconds = static_cast<std::time_t>(second);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::snprintf(secondText, sizeof secondText, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    lastSecond = second;
  }
  char millis[8];
  // For 1123 ms the cached text ends in 00:00:01 and this adds .123Z.
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(wallMs % 1000));
  out += secondText;
  out += millis;
}

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace qvcmd
