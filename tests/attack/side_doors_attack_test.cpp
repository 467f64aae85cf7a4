// Hostile clients and files against the side doors: the program port, the channel control file and
// the log file. Loopback only; every attack is bounded in bytes, connections and time, so the suite
// can run after every change to the side doors (scripts/attack runs it plain and under ASan+UBSan).
// Each attack ends by showing that the door still serves an honest user and that no descriptor or
// thread was left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "diag/log.h"
#include "records/channel.h"
#include "records/driver_info.h"
#include "remote/program_port.h"
#include "remote_support.h"
#include "support/fake_host.h"

using namespace qvtest;
using namespace remotetest;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kUnit5Running[] = "005/ONL/ONL/RUN\n";

int OpenDescriptors() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

int Threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

std::string Ask(TcpClient& client, const std::string& line) {
  return client.Send(line) ? client.ReadLine() : std::string();
}

// Sends S lines without reading a byte until the sender's own sends stop going through (the
// server no longer reads), within 20 s and 256 MB.
void FloodWithoutReading(TcpClient& flooder) {
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "S005\n";
  const auto start = Clock::now();
  auto progress = start;
  size_t sent = 0;
  while (Clock::now() - progress < std::chrono::milliseconds(300) && Clock::now() - start < std::chrono::seconds(20) &&
         sent < (size_t{256} << 20)) {
    const size_t now = flooder.SendWithoutWaiting(lines);
    sent += now;
    if (now > 0) progress = Clock::now();
    WaitUntil([] { return false; }, 1);
  }
}

class SideDoorsAttack : public ::testing::Test {
 protected:
  void SetUp() override {
    port = FreePort();
    host.ints["ProgramPort"] = port;
    host.strings["ChannelControlFile"] = ControlPath();
    host.ints["TraceToLogFile"] = 1;
    ASSERT_EQ(host.Bind(logs.path()), 0);
    channel = OpenNorth();
    // The service threads are up and the server listens: what the attacks may not add to.
    ASSERT_TRUE(WaitUntil([&] { return IsListening(port); }));
    descriptorsBefore = OpenDescriptors();
    threadsBefore = Threads();
  }
  void TearDown() override {
    qv::SetProgramPortIdleTime(0);
    qv::SetProgramPortSendTime(0);
  }

  int OpenNorth() {
    Dcb dcb = host.OpenChannel("North", 4);
    EXPECT_EQ(dcb.driverError, 0);
    WithChannel(dcb.channel, [](qv::Channel& record) { std::memset(record.Units, 0, sizeof(qv::Unit) * 4); });
    ArrangeUnit(dcb.channel, 0, UnitState{});
    return dcb.channel;
  }
  void CloseNorth() {
    Dcb dcb = FakeHost::MakeDcb(12, static_cast<int16_t>(channel));
    dcb.completion = nullptr;
    Driver(&dcb);
  }
  std::string ControlPath() const { return files.File("channels.ctl"); }
  int32_t Enabled() {
    int32_t value = -1;
    WithChannel(channel, [&](qv::Channel& record) { value = qv::LoadChannelEnabled(record); });
    return value;
  }

  // An honest client is served: connected, its select line answered.
  bool HonestClientServed(int timeoutMs = 5000) {
    TcpClient client;
    return WaitUntil(
        [&] { return client.ConnectOnce(port) && client.Send("S005\n") && client.ReadLine(1000) == kUnit5Running; },
        timeoutMs);
  }
  // An honest control file is applied: the channel takes the value the file gives it.
  bool HonestFileApplied(int32_t value, int timeoutMs = 5000) {
    WriteFileAtomically(ControlPath(), "North=" + std::to_string(value) + "\n");
    return WaitUntil([&] { return !FileExists(ControlPath()) && Enabled() == value; }, timeoutMs);
  }
  // Nothing the attack opened is left: the server's and the test's sockets are all closed again.
  void ExpectNothingLeftBehind() {
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= descriptorsBefore; }, 3000))
        << OpenDescriptors() << " descriptors, " << descriptorsBefore << " before";
    // One more is a sanitizer's own background thread, which starts when it first has work.
    EXPECT_TRUE(WaitUntil([&] { return Threads() <= threadsBefore + 1; }, 3000))
        << Threads() << " threads, " << threadsBefore << " before";
  }

  TempDir files;
  TempDir logs;
  FakeHost host;
  uint16_t port = 0;
  int channel = -1;
  int descriptorsBefore = 0;
  int threadsBefore = 0;
};

TEST_F(SideDoorsAttack, ConnectionStormWhileOneClientIsServed) {
  TcpClient served;
  ASSERT_TRUE(served.Connect(port));
  ASSERT_EQ(Ask(served, "S005\n"), kUnit5Running);
  // Waves of connections, each about as many as the listen backlog holds, 300 in all.
  int answered = 0;
  int refused = 0;
  std::vector<std::unique_ptr<TcpClient>> storm;
  for (int wave = 0; wave < 20; ++wave) {
    storm.clear();
    for (int i = 0; i < 15; ++i) {
      storm.push_back(std::make_unique<TcpClient>());
      if (storm.back()->ConnectOnce(port)) {
        storm.back()->SendWithoutWaiting("S005\n");
      } else {
        ++refused;
      }
    }
    for (auto& client : storm) {
      if (!client->connected()) continue;
      EXPECT_TRUE(client->WaitClosed(3000));
      answered += !client->received().empty();
    }
  }
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(refused, 0);
  storm.clear();
  ASSERT_EQ(Ask(served, "S005\n"), kUnit5Running);
  EXPECT_TRUE(IsListening(port));
  served.Close();
  EXPECT_TRUE(HonestClientServed());
  ExpectNothingLeftBehind();
}

TEST_F(SideDoorsAttack, ClientThatNeverReadsThenTheLastCloseAndAnOpenAgain) {
  qv::SetProgramPortSendTime(1000);
  TcpClient flooder;
  ASSERT_TRUE(WaitUntil([&] { return flooder.ConnectOnce(port, 4096); }));
  FloodWithoutReading(flooder);
  // While the server waits for the flooder to take its answers, the last channel closes: the
  // server ends at once all the same.
  const auto start = Clock::now();
  CloseNorth();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(qv::Process().serverRunning.load(), 0);
  flooder.Close();
  channel = OpenNorth();
  EXPECT_TRUE(HonestClientServed());
  // And again with the server running on: the flooder is dropped, the next client served.
  ASSERT_TRUE(WaitUntil([&] { return flooder.ConnectOnce(port, 4096); }));
  FloodWithoutReading(flooder);
  EXPECT_TRUE(HonestClientServed());
  flooder.Close();
  ExpectNothingLeftBehind();
}

TEST_F(SideDoorsAttack, RandomJunkAndOverlongLines) {
  std::mt19937 random(15);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TcpClient attacker;
    ASSERT_TRUE(WaitUntil([&] { return attacker.ConnectOnce(port); }));
    std::string junk(1 << 19, '\0');
    for (char& c : junk) c = static_cast<char>(random());
    // Round 0 and 2: line feeds sprinkled in; 1 and 3: a megabyte-long line.
    if (round % 2 == 0) {
      for (size_t at = 0; at < junk.size(); at += 1 + random() % 600) junk[at] = '\n';
    } else {
      for (char& c : junk) c = c == '\n' ? 'x' : c;
    }
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(3) && !attacker.closedByServer()) {
      attacker.SendWithoutWaiting(junk);
      attacker.ReadFor(20);  // takes whatever answers the junk earned
    }
    attacker.Close();
    EXPECT_TRUE(HonestClientServed());
  }
  ExpectNothingLeftBehind();
}

TEST_F(SideDoorsAttack, ClientsThatTrickleBytesOfALine) {
  qv::SetProgramPortIdleTime(800);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TcpClient trickler;
    ASSERT_TRUE(WaitUntil([&] { return trickler.ConnectOnce(port); }));
    const auto start = Clock::now();
    while (!trickler.closedByServer() && Clock::now() - start < std::chrono::seconds(4)) {
      trickler.SendWithoutWaiting("W");
      trickler.WaitClosed(100);
    }
    EXPECT_TRUE(trickler.closedByServer());
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  }
  EXPECT_TRUE(HonestClientServed());
  ExpectNothingLeftBehind();
}

TEST_F(SideDoorsAttack, HostileThingsAtTheControlFileName) {
  const std::string elsewhere = files.File("elsewhere");
  WriteFileAtomically(elsewhere, "North=0\n");
  struct Attack {
    const char* what;
    std::function<void()> plant;  // puts the attack at the control file's name
    bool taken;                   // the watcher takes it (and deletes it) rather than leaving it
  } attacks[] = {
      // Not control lines: some other file, left where it is.
      {"1 MB of junk", [&] { WriteFileAtomically(ControlPath(), std::string(1 << 20, 'j')); }, false},
      {"100,000 empty lines", [&] { WriteFileAtomically(ControlPath(), std::string(100000, '\n')); }, true},
      {"a comment whose tail reads as a command",
       [&] { WriteFileAtomically(ControlPath(), std::string(300, ';') + "North=0\n"); }, true},
      {"NUL bytes and carriage returns",
       [&] { WriteFileAtomically(ControlPath(), std::string(5000, '\0') + "\r\r\n"); }, false},
      {"link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", ControlPath().c_str()), 0); }, false},
      {"link to a regular file", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), ControlPath().c_str()), 0); }, false},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(ControlPath().c_str(), 0600), 0); }, false},
      {"directory", [&] { ASSERT_EQ(mkdir(ControlPath().c_str(), 0700), 0); }, false},
  };
  int32_t expected = 1;
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.what);
    attack.plant();
    if (attack.taken) {
      // Taken within the bounds: at most 256 lines of 10 ms and the watcher's cycle.
      EXPECT_TRUE(WaitUntil([&] { return !FileExists(ControlPath()); }, 5000));
    } else {
      EXPECT_TRUE(HoldsFor([&] { return FileExists(ControlPath()) || fs::is_symlink(ControlPath()); }, 1500));
      fs::remove(ControlPath());
    }
    EXPECT_EQ(Enabled(), expected);
    EXPECT_TRUE(WaitUntil([&] { return FilesNamedAfter(ControlPath(), ".$$$") == 0; }, 5000));
    expected = 1 - expected;
    EXPECT_TRUE(HonestFileApplied(expected));
  }
  EXPECT_EQ(std::ifstream(elsewhere).get(), 'N');
  // A FIFO waiting at the name does not hold the last close.
  ASSERT_EQ(mkfifo(ControlPath().c_str(), 0600), 0);
  WaitUntil([] { return false; }, 1200);
  const auto start = Clock::now();
  CloseNorth();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(qv::Process().watcherRunning.load(), 0);
  fs::remove(ControlPath());
  channel = OpenNorth();
  ExpectNothingLeftBehind();
}

// A client that only keeps the one client slot, with empty and unknown lines, is dropped after the
// idle time; the honest clients turned away meanwhile are served after it.
TEST_F(SideDoorsAttack, ClientThatKeepsThePortWithLinesThatAreNoCommands) {
  qv::SetProgramPortIdleTime(1000);
  TcpClient holder;
  ASSERT_TRUE(holder.Connect(port));
  const auto start = Clock::now();
  const char* lines[] = {"\n", "\r\n", "junk\n", "W\n", "s005\n", "W005000099\n"};
  bool closed = false;
  for (int i = 0; !closed && Clock::now() - start < std::chrono::seconds(5); ++i) {
    holder.SendWithoutWaiting(lines[i % std::size(lines)]);
    TcpClient other;
    const std::string answer = other.ConnectOnce(port) && other.Send("S005\n") ? other.ReadLine(200) : "";
    closed = holder.WaitClosed(50);
    // Turned away while the slot is held.
    if (!closed) {
      EXPECT_EQ(answer, "");
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
  holder.Close();
  EXPECT_TRUE(HonestClientServed());
  ExpectNothingLeftBehind();
}

// Names planted beside the control file (directories at the old work name and at guesses of fresh
// ones, links, FIFOs) stop nothing, survive nothing of the driver's, and are never followed.
TEST_F(SideDoorsAttack, ThingsPlantedAtWorkFileNames) {
  const std::string work = ControlPath() + ".$$$";
  const std::string elsewhere = files.File("elsewhere");
  WriteFileAtomically(elsewhere, "keep\n");
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (work + "XXXXXX").c_str()), 0);
  ASSERT_EQ(mkfifo((work + "000000").c_str(), 0600), 0);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(mkdir((work + std::to_string(100000 + i)).c_str(), 0700), 0);
  const int planted = FilesNamedAfter(ControlPath(), ".$$$");
  for (int32_t value : {0, 1, 0, 1}) EXPECT_TRUE(HonestFileApplied(value));
  EXPECT_TRUE(WaitUntil([&] { return FilesNamedAfter(ControlPath(), ".$$$") == planted; }, 2000));
  EXPECT_EQ(std::ifstream(elsewhere).get(), 'k');
  ExpectNothingLeftBehind();
}

// The control file named as a file of another kind (the host's configuration, say) is left whole.
TEST_F(SideDoorsAttack, ControlFileNamedAsAnotherFile) {
  const std::string configuration =
      "[QUORVANE]\nProgramPort = " + std::to_string(port) + "\nChannelControlFile = " + ControlPath() + "\n";
  WriteFileAtomically(ControlPath(), configuration);
  EXPECT_TRUE(HoldsFor([&] { return FileExists(ControlPath()); }, 2500));
  {
    std::ifstream kept(ControlPath(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), configuration);
  }
  EXPECT_EQ(Enabled(), 1);
  EXPECT_EQ(FilesNamedAfter(ControlPath(), ".$$$"), 0);
  fs::remove(ControlPath());
  EXPECT_TRUE(HonestFileApplied(0));
  ExpectNothingLeftBehind();
}

TEST_F(SideDoorsAttack, TrapsAtTheLogFileName) {
  // Today's log name, with the lines of the channel's opening moved out of the way.
  qv::LogFileName name;
  ASSERT_TRUE(qv::FormLogFileName(qv::platform::Now(), name));
  const std::string victim = files.File("victim");
  WriteFileAtomically(victim, "private\n");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  struct Trap {
    const char* what;
    std::function<void()> plant;
  } traps[] = {
      {"link to a private file", [&] { ASSERT_EQ(symlink(victim.c_str(), name.text), 0); }},
      {"link to a name not there yet", [&] { ASSERT_EQ(symlink(files.File("new").c_str(), name.text), 0); }},
      {"FIFO without a reader", [&] { ASSERT_EQ(mkfifo(name.text, 0600), 0); }},
      {"directory", [&] { ASSERT_EQ(mkdir(name.text, 0700), 0); }},
  };
  for (const Trap& trap : traps) {
    SCOPED_TRACE(trap.what);
    fs::remove_all(name.text);
    trap.plant();
    const auto start = Clock::now();
    for (int i = 0; i < 100; ++i) qv::LogTraceFormat(nullptr, "attack line %d", i);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
  fs::remove_all(name.text);
  {
    std::ifstream check(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(check), std::istreambuf_iterator<char>()), "private\n");
  }
  EXPECT_FALSE(fs::exists(files.File("new")));
  struct stat info {};
  ASSERT_EQ(stat(victim.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // With the traps gone the log is written again, and is not writable by others.
  qv::LogTraceFormat(nullptr, "after the traps");
  ASSERT_EQ(stat(name.text, &info), 0);
  EXPECT_EQ(info.st_mode & 0022, 0u);
  EXPECT_EQ(LogCount(logs.path(), "after the traps"), 1);
  ExpectNothingLeftBehind();
}

}  // namespace
