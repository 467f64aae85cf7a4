#include "remote/control_file.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "diag/log.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/locks.h"
#include "text/decimal.h"

namespace qv {
namespace {

constexpr size_t kPathRoom = 259;
constexpr char kWorkSuffix[] = ".$$$";
// Characters a work file's fresh name adds after the suffix.
constexpr size_t kUniqueRoom = 16;
// Longest line applied, without its line end; a longer line is dropped whole.
constexpr int kLineRoom = 255;
// Lines handled from one file (one for each channel slot) and bytes read from it: whatever lies
// beyond is dropped, so that no file holds the watcher for long.
constexpr int kMaxLinesPerFile = 256;
constexpr int kMaxBytesPerFile = kMaxLinesPerFile * (kLineRoom + 2);
std::atomic<uint32_t> g_linePauseMs{kControlLinePauseMs};
constexpr uint32_t kCycleStepMs = 100;
constexpr int kCycleSteps = 10;

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads the value after "=" the way "=%d" does. Only whether it is zero matters.
bool ReadValue(const char* text, bool& nonZero) {
  const text::Decimal d = text::ReadDecimal(text, text + std::strlen(text));
  if (!d.found) return false;
  nonZero = d.magnitude != 0;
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

// One line of a control file: its text (terminated) when it fits, or only the mark that it did not.
struct ControlLine {
  char text[kLineRoom + 2];  // one more character than applied: room for a carriage return
  int length = 0;
  bool overlong = false;
};

// Splits an open file into lines through a fixed buffer, reading at most kMaxBytesPerFile bytes.
class LineReader {
 public:
  explicit LineReader(platform::FileHandle file) : file_(file) {}

  // The next line, its line feed and one carriage return before it taken off; false when no line
  // is left. A last line without a line feed counts, unless the size bound or a failed read cut it.
  bool Next(ControlLine& line) {
    line.length = 0;
    line.overlong = false;
    bool started = false;
    for (;;) {
      if (at_ == count_ && !Fill()) {
        if (!started || incomplete_) return false;
        break;
      }
      started = true;
      const char c = chunk_[at_++];
      if (c == '\n') break;
      if (line.length < kLineRoom + 1) {
        line.text[line.length++] = c;
      } else {
        line.overlong = true;
      }
    }
    if (line.length > 0 && line.text[line.length - 1] == '\r') --line.length;
    line.overlong = line.overlong || line.length > kLineRoom;
    line.text[line.length] = '\0';
    return true;
  }

  // The file went on past the bytes read, or a read failed.
  bool incomplete() const { return incomplete_; }

 private:
  bool Fill() {
    if (ended_) return false;
    const int room = kMaxBytesPerFile - total_ < static_cast<int>(sizeof chunk_) ? kMaxBytesPerFile - total_
                                                                                 : static_cast<int>(sizeof chunk_);
    if (room == 0) {
      char probe;
      incomplete_ = platform::ReadFromFile(file_, &probe, 1) != 0;
      ended_ = true;
      return false;
    }
    const int got = platform::ReadFromFile(file_, chunk_, room);
    if (got <= 0) {
      incomplete_ = got < 0;
      ended_ = true;
      return false;
    }
    count_ = got;
    at_ = 0;
    total_ += got;
    return true;
  }

  platform::FileHandle file_;
  char chunk_[1024];
  int count_ = 0;
  int at_ = 0;
  int total_ = 0;
  bool ended_ = false;
  bool incomplete_ = false;
};

void ApplyLines(platform::FileHandle file, const char* path) {
  LineReader reader(file);
  ControlLine line;
  int handled = 0;
  // A stop comes only with the close of the last channel: the lines left would find no channel.
  while (!StopRequested() && reader.Next(line)) {
    if (handled == kMaxLinesPerFile) {
      LogTraceFormat(nullptr, "Channel control file %s: more than %d lines, the rest is dropped", path,
                     kMaxLinesPerFile);
      return;
    }
    ++handled;
    if (line.overlong) {
      LogTraceFormat(nullptr, "Channel control file %s: line %d is longer than %d characters and is dropped", path,
                     handled, kLineRoom);
    } else {
      ApplyControlLine(line.text);
    }
    if (const uint32_t pause = g_linePauseMs.load(); pause != 0) platform::SleepMs(pause);
  }
  if (reader.incomplete()) {
    LogTraceFormat(nullptr, "Channel control file %s: not read past %d bytes, the rest is dropped", path,
                   kMaxBytesPerFile);
  }
}

// A control file holds only control lines: blank ones and ones with an "=" (a name and a value;
// one whose value does not read changes nothing). Anything else, a NUL byte or a line without "="
// (a section header, a comment, text of another kind), means the name points at some other file,
// which is left where it is. The bytes looked at are those the lines are read from.
bool HoldsOnlyControlLines(platform::FileHandle file) {
  char chunk[1024];
  int total = 0;
  bool blank = true;
  bool equals = false;
  while (total < kMaxBytesPerFile) {
    const int room = kMaxBytesPerFile - total < static_cast<int>(sizeof chunk) ? kMaxBytesPerFile - total
                                                                               : static_cast<int>(sizeof chunk);
    const int got = platform::ReadFromFile(file, chunk, room);
    if (got < 0) return false;
    if (got == 0) break;
    total += got;
    for (int i = 0; i < got; ++i) {
      const char c = chunk[i];
      if (c == '\0') return false;
      if (c == '\n') {
        if (!blank && !equals) return false;
        blank = true;
        equals = false;
      } else if (c == '=') {
        equals = true;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        blank = false;
      }
    }
  }
  return blank || equals;
}

// What stood in the way of the last look at the control file, so that a lasting problem is
// logged once and not at every look.
enum class Hindrance { kNone, kNotRegular, kUnreadable, kNotControlLines, kNoWorkFile, kNotRenamed };

void LogHindrance(Hindrance hindrance, const char* path, const char* workPath) {
  switch (hindrance) {
    case Hindrance::kNone:
      break;
    case Hindrance::kNotRegular:
      LogTraceFormat(nullptr, "Error: channel control file %s is not a regular file; it is left alone", path);
      break;
    case Hindrance::kUnreadable:
      LogTraceFormat(nullptr, "Error: channel control file %s cannot be opened", path);
      break;
    case Hindrance::kNotControlLines:
      LogTraceFormat(nullptr,
                     "Error: channel control file %s holds lines that are not control lines (name=value); it is "
                     "left alone",
                     path);
      break;
    case Hindrance::kNoWorkFile:
      LogTraceFormat(nullptr, "Error: channel control file %s: no work file can be made beside it (%s...)", path,
                     workPath);
      break;
    case Hindrance::kNotRenamed:
      LogTraceFormat(nullptr, "Error: channel control file %s cannot be renamed to a work file beside it (%s...)", path,
                     workPath);
      break;
  }
}

// Takes a regular file of control lines at path: renamed to a work file of a fresh name beside it
// (workPrefix and characters of its own, so nothing placed at a name can stop the rename), its lines
// applied, the work file deleted. Anything else at path is left where it is.
Hindrance TakeControlFile(const char* path, const char* workPrefix) {
  platform::FileHandle file = platform::kInvalidFile;
  switch (platform::OpenRegularFile(path, file)) {
    case platform::OpenOutcome::kMissing:
      return Hindrance::kNone;
    case platform::OpenOutcome::kNotRegular:
      return Hindrance::kNotRegular;
    case platform::OpenOutcome::kFailed:
      return Hindrance::kUnreadable;
    case platform::OpenOutcome::kOpened:
      break;
  }
  Hindrance hindrance = Hindrance::kNone;
  char workPath[kPathRoom + sizeof kWorkSuffix + kUniqueRoom];
  if (!HoldsOnlyControlLines(file)) {
    hindrance = Hindrance::kNotControlLines;
  } else if (!platform::RewindFile(file)) {
    hindrance = Hindrance::kUnreadable;
  } else if (!platform::CreateUniqueFile(workPrefix, workPath, sizeof workPath)) {
    hindrance = Hindrance::kNoWorkFile;
  } else if (!platform::RenameFile(path, workPath)) {
    platform::DeleteFile(workPath);
    hindrance = Hindrance::kNotRenamed;
  } else if (!platform::IsFileAt(file, workPath)) {
    // Another file came to the name between the look and the rename: it goes back, unread.
    platform::RenameFile(workPath, path);
  } else {
    // The lines are read from the file that was checked, whatever has come to either name since.
    ApplyLines(file, path);
    platform::DeleteFile(workPath);
  }
  platform::CloseFile(file);
  return hindrance;
}

// A work file left from before is deleted unread when it is a regular file.
void DeleteLeftoverWorkFile(const char* workPath) {
  platform::FileHandle file = platform::kInvalidFile;
  const platform::OpenOutcome outcome = platform::OpenRegularFile(workPath, file);
  if (outcome == platform::OpenOutcome::kOpened) {
    platform::CloseFile(file);
    platform::DeleteFile(workPath);
  } else if (outcome == platform::OpenOutcome::kNotRegular) {
    LogTraceFormat(nullptr, "Error: channel control work file %s is not a regular file; it is left alone", workPath);
  }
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

bool TakeControlFileOnce(const char* path) {
  const size_t pathLength = strnlen(path, kPathRoom + 1);
  if (pathLength == 0 || pathLength > kPathRoom) return false;
  char workPath[kPathRoom + sizeof kWorkSuffix];
  std::snprintf(workPath, sizeof workPath, "%s%s", path, kWorkSuffix);
  return TakeControlFile(path, workPath) == Hindrance::kNone;
}

void SetControlLinePause(int32_t ms) { g_linePauseMs.store(ms >= 0 ? static_cast<uint32_t>(ms) : kControlLinePauseMs); }

void ControlFileWatcher(void*) {
  ProcessState& process = Process();
  process.watcherRunning.store(1);
  char path[kPathRoom + 1];
  const size_t pathLength = strnlen(process.controlFilePath, kPathRoom);
  std::memcpy(path, process.controlFilePath, pathLength);
  path[pathLength] = '\0';
  char workPath[kPathRoom + sizeof kWorkSuffix];
  std::snprintf(workPath, sizeof workPath, "%s%s", path, kWorkSuffix);
  if (pathLength == 0) {  // without a path there is no work file either: ".$$$" alone names another file
    process.watcherRunning.store(0);
    return;
  }
  DeleteLeftoverWorkFile(workPath);
  Hindrance last = Hindrance::kNone;
  while (!StopRequested()) {
    const Hindrance now = TakeControlFile(path, workPath);
    if (now != last) LogHindrance(now, path, workPath);
    last = now;
    for (int step = 0; step < kCycleSteps && !StopRequested(); ++step) platform::SleepMs(kCycleStepMs);
  }
  process.watcherRunning.store(0);
}

}  // namespace qv
