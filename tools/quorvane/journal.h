// Messages of the command on standard error. When standard error is the journal (systemd says so in
// JOURNAL_STREAM), each line starts with its syslog priority as "<N>", which the journal reads and
// strips; otherwise the lines are as they always were.
#pragma once
#include <string>

namespace qvcmd {

enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// True when JOURNAL_STREAM names the device and inode of standard error (decided once, at first use).
bool StderrIsJournal();
// The prefix a message of the priority gets on standard error: "<N>" or nothing.
std::string PriorityPrefix(Priority priority);
// Writes "quorvane: TEXT" with the prefix and a new line, in one write.
void Say(Priority priority, const std::string& text);

}  // namespace qvcmd
