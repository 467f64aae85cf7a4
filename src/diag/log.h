// The daily log file of handler entries and exits.
#pragma once
#include "platform/platform.h"
#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;

// Longest line, time stamp and line end included.
constexpr int kLogLineMax = 1023;

// Appends one time-stamped line when the log is enabled; channel may be null ("??").
void LogTrace(const Channel* channel, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

struct LogFileName {
  char text[600];
};

// Forms the file name for the day of t into out ("QuorvaneDLL_YYYY-MM-DD.Log" in the log directory).
// False when the name does not fit.
bool FormLogFileName(const platform::LocalTime& t, LogFileName& out);

}  // namespace qv
