#include "journal.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace qvcmd {
namespace {

// JOURNAL_STREAM is "DEVICE:INODE" in decimal; a child that inherited it with another standard error
// (a redirect in a script) must not prefix.
bool MatchesStderr(const char* stream) {
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat status {};
  if (fstat(2, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == device &&
         static_cast<unsigned long long>(status.st_ino) == inode;
}

}  // namespace

bool StderrIsJournal() {
  static const bool journal = MatchesStderr(std::getenv("JOURNAL_STREAM"));
  return journal;
}

std::string PriorityPrefix(Priority priority) {
  if (!StderrIsJournal()) return "";
  // Appended piece by piece: GCC 12 warns (wrongly) about the copy in "<" + std::string.
  std::string prefix = "<";
  prefix += std::to_string(static_cast<int>(priority));
  prefix += '>';
  return prefix;
}

void Say(Priority priority, const std::string& text) {
  const std::string line = PriorityPrefix(priority) + "quorvane: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qvcmd
