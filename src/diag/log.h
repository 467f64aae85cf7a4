// The daily log file of handler entries and exits.
#pragma once
#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;

// Appends one time-stamped line when the log is enabled; channel may be null ("??").
void LogTrace(const Channel* channel, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Forms the file name for the day of t into out ("QuorvaneDLL_YYYY-MM-DD.Log" in the log directory).
struct LogFileName {
  char text[600];
};

}  // namespace qv
