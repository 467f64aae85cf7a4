#include "remote/control_file.h"

#include <cstdio>
#include <cstring>

#include "channel/channel.h"
#include "channel/locks.h"
#include "platform/platform.h"

namespace qv {
namespace {

constexpr size_t kPathRoom = 259;
constexpr char kWorkSuffix[] = ".$$$";
constexpr int kLineRoom = 255;
constexpr uint32_t kLinePauseMs = 10;
constexpr uint32_t kCycleStepMs = 100;
constexpr int kCycleSteps = 10;

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads the value after "=" the way "=%d" does: blanks skipped, a sign allowed, digits up to the
// first other character, at least one digit. Only whether it is zero matters.
bool ReadValue(const char* text, bool& nonZero) {
  while (IsBlank(*text)) ++text;
  if (*text == '+' || *text == '-') ++text;
  if (*text < '0' || *text > '9') return false;
  nonZero = false;
  for (; *text >= '0' && *text <= '9'; ++text) nonZero = nonZero || *text != '0';
  return true;
}

// The whole channel name equals the first length characters of text, ignoring case.
bool NameMatches(const char (&name)[sizeof(Channel::Name)], const char* text, size_t length) {
  if (length >= sizeof name) return false;
  for (size_t i = 0; i < length; ++i) {
    if (name[i] == '\0' || LowerAscii(name[i]) != LowerAscii(text[i])) return false;
  }
  return name[length] == '\0';
}

bool StopRequested() { return Process().watcherStop.load() != 0; }

void ApplyWorkFile(const char* workPath) {
  std::FILE* file = std::fopen(workPath, "r");
  if (file == nullptr) return;
  char line[kLineRoom + 1];
  // A stop comes only with the close of the last channel: the lines left would find no channel.
  while (!StopRequested() && std::fgets(line, sizeof line, file) != nullptr) {
    char* lineFeed = std::strchr(line, '\n');
    if (lineFeed != nullptr) *lineFeed = '\0';
    ApplyControlLine(line);
    platform::SleepMs(kLinePauseMs);
  }
  std::fclose(file);
  platform::DeleteFile(workPath);
}

}  // namespace

bool ApplyControlLine(const char* line) {
  const char* equals = std::strchr(line, '=');
  bool nonZero = false;
  if (equals == nullptr || !ReadValue(equals + 1, nonZero)) return false;
  const size_t nameLength = static_cast<size_t>(equals - line);
  platform::Guard<platform::RecursiveLock> guard(ProgramLock());
  for (int number = 0; number < kChannelSlots; ++number) {
    Channel* channel = ChannelAt(number);
    if (channel == nullptr || !NameMatches(channel->Name, line, nameLength)) continue;
    StoreChannelEnabled(*channel, nonZero ? 1 : 0);
    return true;
  }
  return false;
}

void ControlFileWatcher(void*) {
  ProcessState& process = Process();
  process.watcherRunning.store(1);
  char path[kPathRoom + 1];
  const size_t pathLength = strnlen(process.controlFilePath, kPathRoom);
  std::memcpy(path, process.controlFilePath, pathLength);
  path[pathLength] = '\0';
  char workPath[kPathRoom + sizeof kWorkSuffix];
  std::snprintf(workPath, sizeof workPath, "%s%s", path, kWorkSuffix);
  // Without a path there is no work file either; ".$$$" alone would name an unrelated file.
  if (pathLength != 0) platform::DeleteFile(workPath);
  while (!StopRequested() && pathLength != 0) {
    platform::RenameFile(path, workPath);
    ApplyWorkFile(workPath);
    for (int step = 0; step < kCycleSteps && !StopRequested(); ++step) platform::SleepMs(kCycleStepMs);
  }
  process.watcherRunning.store(0);
}

}  // namespace qv
