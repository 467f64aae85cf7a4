// The daily log file of handler entries and exits.
#pragma once
#include <atomic>

#include "platform/platform.h"
#include "quorvane/driver_abi.h"

namespace qv {

struct Channel;

// Longest line, time stamp and line end included.
constexpr int kLogLineMax = 1023;

// The log switch: set from the host's settings when the first channel opens, cleared with the last.
extern std::atomic<int32_t> g_logSwitch;

inline bool LogEnabled() { return g_logSwitch.load(std::memory_order_relaxed) != 0; }
inline void SetLogEnabled(bool on) { g_logSwitch.store(on ? 1 : 0, std::memory_order_relaxed); }

// Appends one time-stamped line when the log is enabled; channel may be null ("??").
void LogTraceFormat(const Channel* channel, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// The same for a fixed text, written as it stands. Costs one load when the log is off, so the
// handlers on the packet path can log their entry and exit.
void LogTraceText(const Channel* channel, const char* text);
inline void LogTrace(const Channel* channel, const char* text) {
  if (LogEnabled()) LogTraceText(channel, text);
}

struct LogFileName {
  char text[600];
};

// Forms the file name for the day of t into out ("QuorvaneDLL_YYYY-MM-DD.Log" in the log directory).
// False when the name does not fit.
bool FormLogFileName(const platform::LocalTime& t, LogFileName& out);

}  // namespace qv
