/*
 * Turns a message into one time-stamped line and appends it to a file named after the day, so the
 * log moves to a new file when the date changes. LogTraceFormat reads the clock once for both the
 * prefix and the file name, and holds TraceLock from formatting through the append, which keeps
 * lines from different threads whole.
 */
#include "diag/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/host_ops.h"
#include "records/channel.h"
#include "records/locks.h"

namespace qv {
namespace {

// Writes the "hh:mm:ss n " or "hh:mm:ss ?? " prefix; returns its length.
int FormPrefix(const Channel* channel, const platform::LocalTime& t, char* line, size_t size) {
  int length = channel != nullptr ? std::snprintf(line, size, "%02u:%02u:%02u %d ", t.hour, t.minute, t.second,
                                                  static_cast<int>(channel->ChannelNumber))
                                  : std::snprintf(line, size, "%02u:%02u:%02u ?? ", t.hour, t.minute, t.second);
  // snprintf returns the length it wanted, not what it stored, so a cut prefix counts as size - 1.
  if (length < 0) return 0;
  return length < static_cast<int>(size) ? length : static_cast<int>(size) - 1;
}

}  // namespace

bool FormLogFileName(const platform::LocalTime& t, LogFileName& out) {
  const char* directory = host::LogDirectory();
  const size_t directoryLength = std::strlen(directory);
  const char separator[2] = {platform::PathSeparator(), '\0'};
  const bool needsSeparator = directoryLength != 0 && directory[directoryLength - 1] != separator[0];
  int length = std::snprintf(out.text, sizeof out.text, "%s%sQuorvaneDLL_%04u-%02u-%02u.Log", directory,
                             needsSeparator ? separator : "", t.year, t.month, t.day);
  return length > 0 && length < static_cast<int>(sizeof out.text);
}

std::atomic<int32_t> g_logSwitch{0};

// Passing the text through "%s" keeps a percent sign in it from being read as a conversion.
void LogTraceText(const Channel* channel, const char* text) { LogTraceFormat(channel, "%s", text); }

void LogTraceFormat(const Channel* channel, const char* format, ...) {
  if (!LogEnabled()) return;
  const platform::LocalTime now = platform::Now();

  char line[kLogLineMax + 1];
  const int prefix = FormPrefix(channel, now, line, sizeof line);

  platform::Guard<platform::Lock> guard(TraceLock());
  // The message may take all but the room of the line feed and the terminator.
  const size_t room = sizeof line - static_cast<size_t>(prefix) - 1;
  va_list args;
  va_start(args, format);
  int written = std::vsnprintf(line + prefix, room, format, args);
  va_end(args);
  if (written < 0) written = 0;
  // Example: an 11-character prefix in the 1024-byte line leaves room 1012. A 2000-character
  // message is cut to 1011, so length is 1022; the line feed goes to 1022 and the terminator to
  // 1023, the last byte.
  size_t length = static_cast<size_t>(prefix) + (static_cast<size_t>(written) < room ? written : room - 1);
  line[length++] = '\n';
  line[length] = '\0';

  LogFileName name;
  if (!FormLogFileName(now, name)) return;
  // A file that cannot be opened drops the line; nothing is reported.
  platform::AppendToFile(name.text, line, length);
}

}  // namespace qv
