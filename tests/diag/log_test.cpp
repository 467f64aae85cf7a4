/*
 * Checks the daily trace log from the outside, by reading back the files that LogTrace and
 * LogTraceFormat leave in a temporary directory. The fixture binds the fake host to that directory
 * and replaces the local clock, so that file names and time stamps are predictable. Tests that log
 * switch TraceToLogFile before they open a channel, and opening writes lines of its own.
 * Expectations therefore look at the last lines, or remove the file or change the day first. The
 * later tests put special things at the file's name, such as a link or a FIFO, and check what the
 * logger leaves untouched.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diag/log.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "support/fake_host.h"

using namespace qvtest;
namespace fs = std::filesystem;

namespace {

qv::platform::LocalTime g_now;
// Counts clock readings, so that a test can tell a line that was never formed from one that was
// formed and dropped.
int g_clockReads = 0;

qv::platform::LocalTime FakeClock() {
  ++g_clockReads;
  return g_now;
}

// A fresh directory, removed with everything in it at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    // A writable array, not a literal, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qvlog_XXXXXX";
    const char* made = mkdtemp(pattern);
    // A failed mkdtemp leaves the path empty. SetUp then stops the test, and the destructor skips
    // the removal.
    path = made ? made : "";
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// Installs the fake local clock for the test's whole life, the host's closing included.
struct ClockOverride {
  ClockOverride() {
    // Gives the file day 2026-12-15 and the time 14:03:07. The fourth value appears in neither.
    g_now = qv::platform::LocalTime{2026, 12, 15, 2, 14, 3, 7};
    g_clockReads = 0;
    qv::platform::SetLocalTimeSource(FakeClock);
  }
  ~ClockOverride() { qv::platform::SetLocalTimeSource(nullptr); }
};

// Binary mode keeps a carriage return visible to the tests. A file that cannot be opened reads as
// an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A final line feed yields no extra empty entry, so back() is the last line written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with a list.
  std::sort(names.begin(), names.end());
  return names;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    ASSERT_EQ(host.Bind(dir.path), 0);
  }

  // A failed open is only recorded here and does not end the test, so callers check the returned
  // pointer before they use it.
  qv::Channel* Open(const std::string& port) {
    Dcb dcb = host.OpenChannel(port);
    const int32_t error = dcb.driverError;  // packed fields are read by value
    EXPECT_EQ(error, 0);
    return qv::ChannelAt(dcb.channel);
  }

  std::string FileOf(const std::string& day) const { return dir.path + "/QuorvaneDLL_" + day + ".Log"; }

  // Declared in this order so that the host closes its channels while both still exist.
  TempDir dir;
  ClockOverride clock;
  FakeHost host;
};

TEST_F(LogTest, LineOfAChannelAndLineWithoutOne) {
  host.ints["TraceToLogFile"] = 1;
  Open("COM1");
  Open("COM2");
  // The third channel gets number 2. A line that carries it cannot be confused with one from a
  // logger that prints 0 for whichever channel it is given.
  qv::Channel* channel = Open("COM3");
  ASSERT_NE(channel, nullptr);
  ASSERT_EQ(channel->ChannelNumber, 2);

  qv::LogTrace(channel, "Enter RequestTimer");
  qv::LogTraceFormat(nullptr, "Enter %s", "RequestTimer");

  EXPECT_EQ(FilesIn(dir.path), std::vector<std::string>{"QuorvaneDLL_2026-12-15.Log"});
  const std::string text = ReadFile(FileOf("2026-12-15"));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines = Lines(text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "14:03:07 2 Channel Name: COM3"), lines.end());
  EXPECT_EQ(lines[lines.size() - 2], "14:03:07 2 Enter RequestTimer");
  // A line without a channel shows two question marks where the number would be.
  EXPECT_EQ(lines.back(), "14:03:07 ?? Enter RequestTimer");
}

TEST_F(LogTest, TimeFieldsAreZeroPaddedAndChannelNumberIsNot) {
  host.ints["TraceToLogFile"] = 1;
  qv::Channel* channel = Open("COM1");
  ASSERT_NE(channel, nullptr);
  g_now = qv::platform::LocalTime{2027, 3, 4, 4, 0, 5, 9};
  channel->ChannelNumber = 17;  // the log shows whatever number the record carries
  qv::LogTrace(channel, "Exit Cpu");
  // The real number goes back before the fixture's host closes the channel.
  channel->ChannelNumber = 0;
  // The whole file can be compared, because the clock moved to this day only after the channel's
  // opening lines were written.
  EXPECT_EQ(ReadFile(FileOf("2027-03-04")), "00:05:09 17 Exit Cpu\n");
}

TEST_F(LogTest, DisabledLogWritesNoFileAndReadsNoClock) {
  host.ints["TraceToLogFile"] = 0;
  host.ints["ShowTraceExtended"] = 1;
  host.ints["ShowTraceInHex"] = 1;
  qv::Channel* channel = Open("COM1");
  ASSERT_NE(channel, nullptr);
  // Reset after the open, so that only the two calls below are counted.
  g_clockReads = 0;
  qv::LogTrace(channel, "Enter RequestTimer");
  qv::LogTrace(nullptr, "Exit RequestTimer");
  EXPECT_EQ(g_clockReads, 0);
  EXPECT_TRUE(FilesIn(dir.path).empty());
}

TEST_F(LogTest, EnabledLogReadsTheClockOncePerLine) {
  host.ints["TraceToLogFile"] = 1;
  qv::Channel* channel = Open("COM1");
  ASSERT_NE(channel, nullptr);
  g_clockReads = 0;
  qv::LogTrace(channel, "Enter TimeOut");
  qv::LogTrace(channel, "Exit TimeOut");
  // With one reading per line, the day in the file name and the time in the line come from the
  // same moment, even around midnight.
  EXPECT_EQ(g_clockReads, 2);
  std::vector<std::string> lines = Lines(ReadFile(FileOf("2026-12-15")));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "14:03:07 0 Enter TimeOut");
  EXPECT_EQ(lines.back(), "14:03:07 0 Exit TimeOut");
}

TEST_F(LogTest, MidnightStartsTheNextDaysFile) {
  host.ints["TraceToLogFile"] = 1;
  g_now = qv::platform::LocalTime{2026, 12, 31, 4, 23, 59, 59};
  qv::Channel* channel = Open("COM1");
  ASSERT_NE(channel, nullptr);
  qv::LogTrace(channel, "Enter SysMsgCleanTimer");
  // One second later by the clock, but on another date. The new file must hold just the second
  // line, with the earlier one left in the old file.
  g_now = qv::platform::LocalTime{2027, 1, 1, 5, 0, 0, 0};
  qv::LogTrace(channel, "Exit SysMsgCleanTimer");

  EXPECT_EQ(FilesIn(dir.path), (std::vector<std::string>{"QuorvaneDLL_2026-12-31.Log", "QuorvaneDLL_2027-01-01.Log"}));
  std::vector<std::string> before = Lines(ReadFile(FileOf("2026-12-31")));
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.back(), "23:59:59 0 Enter SysMsgCleanTimer");
  EXPECT_EQ(ReadFile(FileOf("2027-01-01")), "00:00:00 0 Exit SysMsgCleanTimer\n");
}

TEST_F(LogTest, LongLinesAreCutToTheLimitKeepingTheLineEnd) {
  host.ints["TraceToLogFile"] = 1;
  qv::Channel* channel = Open("COM1");
  ASSERT_NE(channel, nullptr);
  const std::string prefix = "14:03:07 0 ";
  // The limit covers the whole line. The prefix takes 11 characters and the line feed 1, so
  // kLogLineMax - 12 are left for the message.
  const size_t fullMessage = qv::kLogLineMax - prefix.size() - 1;  // just fits with its line feed
  struct Case {
    size_t messageLength;
    size_t keptLength;
  } cases[] = {{0, 0}, {fullMessage, fullMessage}, {fullMessage + 1, fullMessage}, {5000, fullMessage}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messageLength);
    // Starts from no file, so that the content read back is exactly one line.
    fs::remove(FileOf("2026-12-15"));
    const std::string message(c.messageLength, 'x');
    qv::LogTrace(channel, message.c_str());
    EXPECT_EQ(ReadFile(FileOf("2026-12-15")), prefix + std::string(c.keptLength, 'x') + "\n");
  }
}

TEST_F(LogTest, EmptyLogDirectoryMeansTheCurrentDirectory) {
  ASSERT_EQ(host.Bind(""), 0);
  host.ints["TraceToLogFile"] = 1;
  const fs::path previous = fs::current_path();
  // Changed before the open, since opening the channel already writes to the log.
  fs::current_path(dir.path);
  qv::Channel* channel = Open("COM1");
  // An ASSERT here would leave the test with the working directory still changed, so the null
  // check waits until it has been put back.
  if (channel != nullptr) {
    qv::LogTrace(channel, "Enter InitChannel");
    // Closed here, so that its closing lines too land in the temporary directory.
    Dcb close = FakeHost::MakeDcb(12, channel->ChannelNumber);
    close.completion = nullptr;
    FakeHost::Call(close);
  }
  fs::current_path(previous);
  ASSERT_NE(channel, nullptr);
  std::vector<std::string> lines = Lines(ReadFile(FileOf("2026-12-15")));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "14:03:07 0 Enter InitChannel"), lines.end());
}

TEST_F(LogTest, UnopenableFileDropsTheLine) {
  const std::string missing = dir.path + "/no/such/dir";
  ASSERT_EQ(host.Bind(missing), 0);
  host.ints["TraceToLogFile"] = 1;
  qv::Channel* channel = Open("COM1");
  // The channel still opens when its log cannot be written, and the missing directory is not
  // created.
  ASSERT_NE(channel, nullptr);
  qv::LogTrace(channel, "Enter StopUnit");
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(FilesIn(dir.path).empty());
}

// Sets the process umask for the scope and puts the previous one back.
struct UmaskScope {
  mode_t previous;
  explicit UmaskScope(mode_t mask) : previous(umask(mask)) {}
  ~UmaskScope() { umask(previous); }
};

// The mask can be read only by setting it, so a second call puts it back. It is briefly 0 for the
// whole process, so no other thread should create files meanwhile.
mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// lstat looks at the name itself, not at a link's target. The mask strips the file type bits from
// the mode.
mode_t PermissionsOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(LogTest, NewFileIsNeverWritableByOthersAndKeepsTheUmask) {
  host.ints["TraceToLogFile"] = 1;
  qv::Channel* channel = Open("COM1");
  ASSERT_NE(channel, nullptr);
  struct Case {
    mode_t mask;
    // Follows 0644 with the mask's bits removed: 027 takes read from others and gives 0640, and
    // 077 gives 0600.
    mode_t expected;
  } cases[] = {{0, 0644}, {022, 0644}, {027, 0640}, {077, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << c.mask);
    // Permissions are set only when a file is created, so the previous round's file has to go.
    fs::remove(FileOf("2026-12-15"));
    UmaskScope scope(c.mask);
    qv::LogTrace(channel, "Enter Cpu");
    EXPECT_EQ(CurrentUmask(), c.mask);
    EXPECT_EQ(PermissionsOf(FileOf("2026-12-15")), c.expected);
    EXPECT_EQ(ReadFile(FileOf("2026-12-15")), "14:03:07 0 Enter Cpu\n");
  }
}

TEST_F(LogTest, LinkAtTheFileNameIsNotFollowed) {
  host.ints["TraceToLogFile"] = 1;
  qv::Channel* channel = Open("COM1");
  ASSERT_NE(channel, nullptr);
  struct Case {
    const char* what;
    bool targetExists;
  } cases[] = {{"link to a private file", true}, {"link to a name that does not exist yet", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = dir.path + "/private";
    fs::remove(target);
    // Removes the link of the previous round, not what it points to.
    fs::remove(FileOf("2026-12-15"));
    if (c.targetExists) {
      std::ofstream(target) << "secret\n";
      fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::create_symlink(target, FileOf("2026-12-15"));
    qv::LogTrace(channel, "Enter Cpu");
    // The logger must neither replace the link nor write through it.
    EXPECT_TRUE(fs::is_symlink(FileOf("2026-12-15")));
    if (c.targetExists) {
      EXPECT_EQ(ReadFile(target), "secret\n");
      EXPECT_EQ(PermissionsOf(target), 0600u);
    } else {
      // An open that followed the dangling link and was allowed to create files would have made
      // the target.
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

TEST_F(LogTest, FifoAtTheFileNameGetsNothingAndDoesNotWait) {
  host.ints["TraceToLogFile"] = 1;
  qv::Channel* channel = Open("COM1");
  ASSERT_NE(channel, nullptr);
  fs::remove(FileOf("2026-12-15"));  // the lines of the channel's opening
  ASSERT_EQ(mkfifo(FileOf("2026-12-15").c_str(), 0600), 0);
  // First without a reader (an open for writing would wait for one), then with a reader that would
  // receive whatever is written.
  qv::LogTrace(channel, "Enter Cpu");
  // Without O_NONBLOCK this open would itself wait for a writer.
  const int reader = open(FileOf("2026-12-15").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  qv::LogTrace(channel, "Exit Cpu");
  char buffer[64];
  // An empty FIFO with no writer reads as end of file, 0. Written bytes would be returned here,
  // and a writer that was still connected would give -1.
  EXPECT_EQ(read(reader, buffer, sizeof buffer), 0);  // no writer ever came: end of file, no bytes
  close(reader);
}

TEST_F(LogTest, FileNameJoinsTheDirectoryOnce) {
  qv::LogFileName name;
  const qv::platform::LocalTime day{2028, 2, 9, 3, 1, 2, 3};
  ASSERT_TRUE(qv::FormLogFileName(day, name));
  EXPECT_STREQ(name.text, (dir.path + "/QuorvaneDLL_2028-02-09.Log").c_str());
  // A directory that already ends in a slash must give the same name as one without, and an empty
  // directory must add no slash, which would point to the root.
  ASSERT_EQ(host.Bind(dir.path + "/"), 0);
  ASSERT_TRUE(qv::FormLogFileName(day, name));
  EXPECT_STREQ(name.text, (dir.path + "/QuorvaneDLL_2028-02-09.Log").c_str());
  ASSERT_EQ(host.Bind(""), 0);
  ASSERT_TRUE(qv::FormLogFileName(day, name));
  EXPECT_STREQ(name.text, "QuorvaneDLL_2028-02-09.Log");
}

}  // namespace
