// What the verbs print about a session: the driver's statistics and times.
#pragma once
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>

#include "host.h"

namespace qvcmd {

// The driver's statistics counters, in the order of their labels in the information block.
constexpr int kStatCounters = 20;
int32_t StatCounter(const DriverStats& stats, int index);

// The channel's 20 counters under their labels.
void PrintStatistics(FILE* out, qvhost::Host& host, int channel, const std::string& name);
// Wall-clock milliseconds since 1970 as ISO 8601 UTC with milliseconds ("2026-12-15T10:55:01.123Z").
std::string IsoTime(int64_t wallMs);
void AppendIsoTime(std::string& out, int64_t wallMs);
int64_t WallClockMs();
// Text as the inside of a JSON string.
std::string JsonEscape(const std::string& text);
void AppendJsonEscaped(std::string& out, const std::string& text);
// A whole number in decimal.
template <typename Number>
void AppendDecimal(std::string& out, Number value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace qvcmd
