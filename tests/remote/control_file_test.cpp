// The channel control file watcher on a real thread, with real files in a temporary directory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "records/channel.h"
#include "remote/control_file.h"
#include "remote_support.h"
#include "support/fake_host.h"

using namespace qvtest;
using namespace remotetest;

namespace {

int32_t Enabled(int channel) {
  int32_t value = -1;
  WithChannel(channel, [&](qv::Channel& record) { value = qv::LoadChannelEnabled(record); });
  return value;
}

void SetEnabled(int channel, int32_t value) {
  WithChannel(channel, [&](qv::Channel& record) { qv::StoreChannelEnabled(record, value); });
}

class ControlFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.ints["ProgramPort"] = FreePort();
    host.strings["ChannelControlFile"] = ControlPath();
    host.ints["TraceToLogFile"] = 1;
    ASSERT_EQ(host.Bind(logs.path()), 0);
  }

  std::string ControlPath() const { return dir.File("channels.ctl"); }
  // The work file name of earlier versions, deleted when the watcher starts; work files now have
  // fresh names after it.
  std::string WorkPath() const { return ControlPath() + ".$$$"; }
  bool NoWorkFile() const { return FilesNamedAfter(ControlPath(), ".$$$") == 0; }

  int Open(const std::string& name) {
    Dcb dcb = host.OpenChannel(name, 2);
    EXPECT_EQ(dcb.driverError, 0);
    // The fake host hands out unit memory uninitialised; a host gives it zeroed.
    WithChannel(dcb.channel, [](qv::Channel& record) { std::memset(record.Units, 0, sizeof(qv::Unit) * 2); });
    return dcb.channel;
  }

  // Writes the control file and waits until the watcher has taken it and deleted its work file.
  void Apply(const std::string& content, int timeoutMs = 5000) {
    WriteFileAtomically(ControlPath(), content);
    ASSERT_TRUE(WaitUntil([&] { return !FileExists(ControlPath()) && NoWorkFile(); }, timeoutMs));
  }

  TempDir dir;  // outlives the host, whose destruction stops the watcher
  TempDir logs;
  FakeHost host;
};

TEST_F(ControlFileTest, LinesSetTheChannelOfTheirName) {
  struct Case {
    const char* channel;
    int32_t before;
    const char* line;
    int32_t after;
  } cases[] = {
      {"North", 1, "north=0", 0},   // names compare ignoring case
      {"South", 1, "South =0", 1},  // the blank is part of the name: no such channel
      {"East", 1, "East= 0", 0},    // blanks after "=" are skipped
      {"West", 0, "West=-1", 1},    // any non-zero number enables
      {"Up", 0, "UP=7", 1},
      {"Down", 0, "Down=+12", 1},
      {"Left", 1, "Left=000", 0},
      {"Right", 0, "Right=x", 0},  // no number: nothing changes
      {"Front", 1, "Front=x", 1},
      {"Back", 0, "Back=", 0},
      {"Top", 1, "Top=", 1},
      {"Outer", 1, "Outer=-", 1},
      {"Centre", 0, "Centre=3x", 1},    // reading stops at the first non-digit
      {"Edge", 1, "Edge=0=1", 0},       // the name ends at the first "="
      {"Big", 1, "Big=4294967296", 1},  // non-zero however large
  };
  std::string file;
  std::vector<int> channels;
  for (const Case& c : cases) {
    channels.push_back(Open(c.channel));
    SetEnabled(channels.back(), c.before);
    file += std::string(c.line) + "\n";
  }
  Apply(file);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(Enabled(channels[i]), cases[i].after);
  }
}

TEST_F(ControlFileTest, LaterLineWinsAndLineEndsMayBeCrLfOrMissing) {
  int north = Open("North");
  int south = Open("SOUTH");
  int east = Open("East");
  Apply("North=0\r\nSouth=0\r\nnorth=1\r\nEast=0");
  EXPECT_EQ(Enabled(north), 1);
  EXPECT_EQ(Enabled(south), 0);
  EXPECT_EQ(Enabled(east), 0);
  // Each file is applied once; the next one is picked up as well.
  Apply("SOUTH=1\nNorth=0\n");
  EXPECT_EQ(Enabled(north), 0);
  EXPECT_EQ(Enabled(south), 1);
  EXPECT_EQ(Enabled(east), 0);
}

TEST_F(ControlFileTest, LineLongerThan255CharactersIsDroppedWhole) {
  int north = Open("North");
  int south = Open("South");
  int east = Open("East");
  int west = Open("West");
  // 255 characters: the longest line applied ("=" and blanks before the value), with or without a
  // carriage return before its line feed.
  const std::string longestNorth = "North=" + std::string(248, ' ') + "0";
  const std::string longestWest = "West=" + std::string(249, ' ') + "0";
  ASSERT_EQ(longestNorth.size(), 255u);
  ASSERT_EQ(longestWest.size(), 255u);
  // A comment of 255 characters whose tail past them reads as a command.
  const std::string commentWithTail = std::string(255, ';') + "South=0";
  Apply(longestNorth + "\n" + commentWithTail + "\n" + longestWest + "\r\n" + "East=0\n");
  EXPECT_EQ(Enabled(north), 0);
  EXPECT_EQ(Enabled(south), 1);
  EXPECT_EQ(Enabled(west), 0);
  EXPECT_EQ(Enabled(east), 0);
  EXPECT_EQ(LogCount(logs.path(), "line 2 is longer than 255 characters and is dropped"), 1);
  // 256 characters, the last a blank: dropped as well.
  Apply("North=1" + std::string(249, ' ') + "\n");
  EXPECT_EQ(Enabled(north), 0);
}

TEST_F(ControlFileTest, EachLineTakesTenMilliseconds) {
  int north = Open("North");
  std::string file;
  for (int i = 0; i < 100; ++i) file += i % 2 == 0 ? "North=1\n" : "North=0\n";
  WriteFileAtomically(ControlPath(), file);
  ASSERT_TRUE(WaitUntil([&] { return !FileExists(ControlPath()); }));
  const auto taken = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return NoWorkFile(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - taken, std::chrono::milliseconds(900));
  EXPECT_EQ(Enabled(north), 0);
}

TEST_F(ControlFileTest, ReadingStopsAtTheBoundsOfLinesAndBytes) {
  int north = Open("North");
  struct Case {
    const char* what;
    std::string content;
    const char* logged;
  } cases[] = {
      // 256 lines are handled; the command on line 257 is not.
      {"257 lines", std::string(256 * 8, '\n').replace(0, 8, "Spare=1\n") + "North=0\n",
       "more than 256 lines, the rest is dropped"},
      {"100,000 empty lines", std::string(100000, '\n') + "North=0\n", "more than 256 lines, the rest is dropped"},
      // One line of a megabyte: not read past the bound, so neither its end nor the command after it.
      {"1 MB without a line feed", "Spare=" + std::string(1 << 20, 'x') + "\nNorth=0\n",
       "not read past 65792 bytes, the rest is dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int loggedBefore = LogCount(logs.path(), c.logged);
    const auto start = std::chrono::steady_clock::now();
    Apply(c.content, 8000);
    // 256 lines at 10 ms each, one watcher cycle and the time to notice.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
    EXPECT_EQ(Enabled(north), 1);
    EXPECT_EQ(LogCount(logs.path(), c.logged), loggedBefore + 1);
  }
  // The size bound still reads a file that ends exactly there, last line and all.
  const std::string fill = "Spare=" + std::string(65792 - 8 - 6 - 1, ';') + "\n";
  Apply(fill + "North=0\n");
  EXPECT_EQ(Enabled(north), 0);
}

TEST_F(ControlFileTest, AnythingButARegularFileIsLeftAloneAndLogged) {
  int north = Open("North");
  const std::string regular = dir.File("elsewhere.ctl");
  WriteFileAtomically(regular, "North=0\n");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"directory", [](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0700), 0); }},
      {"FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
      {"link to a regular file", [&](const std::string& at) { ASSERT_EQ(symlink(regular.c_str(), at.c_str()), 0); }},
      {"link to /dev/zero", [](const std::string& at) { ASSERT_EQ(symlink("/dev/zero", at.c_str()), 0); }},
  };
  const std::string logged =
      "Error: channel control file " + ControlPath() + " is not a regular file; it is left alone";
  int32_t state = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat before {};
    // Counted before the thing is made: the watcher may log it at once.
    const int loggedBefore = LogCount(logs.path(), logged);
    c.make(ControlPath());
    ASSERT_EQ(lstat(ControlPath().c_str(), &before), 0);
    EXPECT_TRUE(WaitUntil([&] { return LogCount(logs.path(), logged) == loggedBefore + 1; }, 3000));
    // Logged once, however many looks the watcher takes.
    EXPECT_TRUE(HoldsFor(
        [&] {
          struct stat now {};
          return lstat(ControlPath().c_str(), &now) == 0 && now.st_ino == before.st_ino && NoWorkFile() &&
                 Enabled(north) == state;
        },
        1200));
    EXPECT_EQ(LogCount(logs.path(), logged), loggedBefore + 1);
    ASSERT_EQ(remove(ControlPath().c_str()), 0);
    // The watcher is not held: the next regular file is applied.
    state = 1 - state;
    Apply("North=" + std::to_string(state) + "\n");
    EXPECT_EQ(Enabled(north), state);
  }
  EXPECT_EQ(LogCount(logs.path(), logged), static_cast<int>(std::size(cases)));
}

// Nothing placed at a work file's name stops the control file: the work file has a fresh name.
TEST_F(ControlFileTest, DirectoryAtTheWorkFileNameDoesNotStopTheFile) {
  ASSERT_EQ(mkdir(WorkPath().c_str(), 0700), 0);
  for (const char* tail : {"XXXXXX", "000000", "aaaaaa"}) {
    ASSERT_EQ(mkdir((WorkPath() + tail).c_str(), 0700), 0);
  }
  WriteFileAtomically(ControlPath(), "North=0\n");
  int north = Open("North");
  // The file goes from its name before its lines are applied, each in its own 10 ms.
  ASSERT_TRUE(WaitUntil([&] { return !FileExists(ControlPath()) && Enabled(north) == 0; }));
  EXPECT_EQ(LogCount(logs.path(),
                     "Error: channel control work file " + WorkPath() + " is not a regular file; it is left alone"),
            1);
  EXPECT_EQ(LogCount(logs.path(), "cannot be renamed"), 0);
  // The directories stay, and nothing else is left beside them.
  struct stat info {};
  ASSERT_EQ(lstat(WorkPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_TRUE(WaitUntil([&] { return FilesNamedAfter(ControlPath(), ".$$$") == 4; }));
  // And the next file is taken as well.
  WriteFileAtomically(ControlPath(), "North=1\n");
  ASSERT_TRUE(WaitUntil([&] { return !FileExists(ControlPath()) && Enabled(north) == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return FilesNamedAfter(ControlPath(), ".$$$") == 4; }));
}

// A file that holds anything but control lines is some other file named by mistake (the
// configuration itself, say): it is left where it is, unread, and logged once.
TEST_F(ControlFileTest, FileOfOtherLinesIsLeftAloneAndLogged) {
  int north = Open("North");
  int inner = Open("Inner");
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"a line without \"=\"", "Inner=0\nBottom 1\n"},
      {"a name alone", "Inner\nNorth=0\n"},
      {"a configuration", "[QUORVANE]\nProgramPort = 4000\nChannelControlFile = channels.ctl\n[channel:North]\n"},
      {"a comment", "; switches North off\nNorth=0\n"},
      {"a NUL byte", std::string("North=0\n\0\n", 10)},
      {"binary bytes", std::string("\x7f"
                                   "ELF\x02\x01\x01",
                                   7)},
  };
  const std::string logged = "Error: channel control file " + ControlPath() +
                             " holds lines that are not control lines (name=value); it is left alone";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int loggedBefore = LogCount(logs.path(), logged);
    WriteFileAtomically(ControlPath(), c.content);
    EXPECT_TRUE(WaitUntil([&] { return LogCount(logs.path(), logged) == loggedBefore + 1; }, 3000));
    EXPECT_TRUE(HoldsFor([&] { return FileExists(ControlPath()) && NoWorkFile(); }, 1200));
    EXPECT_EQ(LogCount(logs.path(), logged), loggedBefore + 1);
    std::ifstream kept(ControlPath(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), c.content);
    EXPECT_EQ(Enabled(north), 1);
    EXPECT_EQ(Enabled(inner), 1);
    // Once an operator writes a control file in its place, it is applied.
    Apply("Inner=0\nInner=1\n");
  }
}

TEST_F(ControlFileTest, WorkFileLeftFromBeforeIsDeletedUnread) {
  WriteFileAtomically(WorkPath(), "North=0\n");
  int north = Open("North");
  ASSERT_TRUE(WaitUntil([&] { return !FileExists(WorkPath()); }));
  EXPECT_EQ(Enabled(north), 1);
  // The watcher goes on to look for the control file itself.
  Apply("North=0\n");
  EXPECT_EQ(Enabled(north), 0);
}

TEST_F(ControlFileTest, NothingIsWatchedWithAnEmptyPath) {
  host.strings["ChannelControlFile"] = "";
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // With no path the work file name would be ".$$$" in the current directory: it is not touched.
  WriteFileAtomically(dir.File(".$$$"), "North=0\n");
  int north = Open("North");
  EXPECT_TRUE(WaitUntil([] { return qv::Process().watcherRunning.load() == 0; }));
  EXPECT_EQ(qv::Process().serverRunning.load(), 1);
  EXPECT_TRUE(FileExists(dir.File(".$$$")));
  EXPECT_EQ(Enabled(north), 1);
  ASSERT_EQ(chdir(previous), 0);
}

TEST_F(ControlFileTest, NothingIsReadWithProgramPortZero) {
  host.ints["ProgramPort"] = 0;
  WriteFileAtomically(ControlPath(), "North=0\n");
  WriteFileAtomically(WorkPath(), "North=0\n");
  int north = Open("North");
  EXPECT_EQ(qv::Process().watcherRunning.load(), 0);
  EXPECT_EQ(qv::Process().serverRunning.load(), 0);
  // Longer than one watcher cycle: both files stay and the channel stays enabled.
  EXPECT_TRUE(
      HoldsFor([&] { return FileExists(ControlPath()) && FileExists(WorkPath()) && Enabled(north) == 1; }, 1500));
}

TEST_F(ControlFileTest, WatcherEndsAtTheLastClose) {
  int north = Open("North");
  EXPECT_EQ(qv::Process().watcherRunning.load(), 1);
  Dcb dcb = FakeHost::MakeDcb(12, static_cast<int16_t>(north));
  dcb.completion = nullptr;
  const auto start = std::chrono::steady_clock::now();
  FakeHost::Call(dcb);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(qv::Process().watcherRunning.load(), 0);
  WriteFileAtomically(ControlPath(), "North=0\n");
  EXPECT_TRUE(HoldsFor([&] { return FileExists(ControlPath()); }, 1500));
}

TEST_F(ControlFileTest, DisabledChannelShowsOffLineOnTheProgramPort) {
  int north = Open("North");
  ArrangeUnit(north, 0, UnitState{});
  TcpClient client;
  ASSERT_TRUE(client.Connect(static_cast<uint16_t>(host.ints["ProgramPort"])));
  ASSERT_TRUE(client.Send("S005\n"));
  EXPECT_EQ(client.ReadLine(), "005/ONL/ONL/RUN\n");
  Apply("North=0\n");
  ASSERT_TRUE(client.Send("S005\n"));
  EXPECT_EQ(client.ReadLine(), "005/OFL/ONL/RUN\n");
  Apply("North=1\n");
  ASSERT_TRUE(client.Send("S005\n"));
  EXPECT_EQ(client.ReadLine(), "005/ONL/ONL/RUN\n");
}

class ControlLineTest : public ::testing::Test {
 protected:
  void SetUp() override { host.ints["ProgramPort"] = 0; }  // no threads: lines applied directly
  int Open(const std::string& name) {
    Dcb dcb = host.OpenChannel(name, 1);
    EXPECT_EQ(dcb.driverError, 0);
    return dcb.channel;
  }
  FakeHost host;
};

TEST_F(ControlLineTest, FirstOpenChannelInTableOrderIsSet) {
  int first = Open("North");
  int second = Open("NORTH");
  EXPECT_TRUE(qv::ApplyControlLine("nOrTh=0"));
  EXPECT_EQ(Enabled(first), 0);
  EXPECT_EQ(Enabled(second), 1);
  // Once the first is closed, the same line finds the second.
  Dcb close = FakeHost::MakeDcb(12, static_cast<int16_t>(first));
  close.completion = nullptr;
  FakeHost::Call(close);
  EXPECT_TRUE(qv::ApplyControlLine("North=0"));
  EXPECT_EQ(Enabled(second), 0);
}

TEST_F(ControlLineTest, ReportsWhetherALineSetAChannel) {
  Open("North");
  Open("A Name With Blanks ");
  struct Case {
    const char* line;
    bool applied;
  } cases[] = {
      {"North=1", true},
      {"North=0", true},
      {"North=x", false},
      {"Nowhere=0", false},
      {"=0", false},
      {"North", false},
      {"", false},
      {"Nort=0", false},
      {"NorthX=0", false},
      {"a name with blanks =0", true},
      {"A Name With Blanks=0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(qv::ApplyControlLine(c.line), c.applied);
  }
}

TEST_F(ControlLineTest, NameLongerThanAnyChannelNameMatchesNothing) {
  std::string name(255, 'N');
  int channel = Open(name);  // the longest name a channel keeps
  SetEnabled(channel, 1);
  EXPECT_TRUE(qv::ApplyControlLine((name + "=0").c_str()));
  EXPECT_EQ(Enabled(channel), 0);
  EXPECT_FALSE(qv::ApplyControlLine((name + "N=1").c_str()));
  EXPECT_EQ(Enabled(channel), 0);
}

TEST_F(ControlLineTest, OneLookTakesTheFileAppliesItsLinesAndLeavesOtherThingsAlone) {
  TempDir dir;
  const std::string path = dir.File("channels.ctl");
  int north = Open("North");
  int south = Open("South");
  qv::SetControlLinePause(0);
  WriteFileAtomically(path, "north=0\r\nnowhere=1\nSouth=0\nSOUTH=7");
  EXPECT_TRUE(qv::TakeControlFileOnce(path.c_str()));
  EXPECT_EQ(Enabled(north), 0);
  EXPECT_EQ(Enabled(south), 1);
  EXPECT_FALSE(FileExists(path));
  EXPECT_EQ(FilesNamedAfter(path, ".$$$"), 0);

  // No file is nothing in the way; a directory at the path is left where it is.
  EXPECT_TRUE(qv::TakeControlFileOnce(path.c_str()));
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(qv::TakeControlFileOnce(path.c_str()));
  EXPECT_TRUE(FileExists(path));
  rmdir(path.c_str());
  EXPECT_FALSE(qv::TakeControlFileOnce(""));
  qv::SetControlLinePause(-1);
}

}  // namespace
