// Breaks and pauses on the event loop's timers: the bytes written after a break wait for it, the
// loop keeps serving descriptors and its caller's stop check whatever its timers do, many lines in
// their breaks at once hold nothing up, and the driver's program lock is free during a pause.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "hostrt_support.h"

namespace hostrt {
namespace {

// A pipe whose read end is readable from the start.
class ReadablePipe {
 public:
  ReadablePipe() {
    if (pipe(fds_) == 0) {
      const char byte = 'x';
      (void)!write(fds_[1], &byte, 1);
    }
  }
  ~ReadablePipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int readEnd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

// A timer that starts itself again at once, `limit` times: always due while it lasts.
struct AlwaysDueTimer {
  AlwaysDueTimer(qvhost::EventLoop& loop, int limit) : loop(loop), limit(limit) {
    handle = loop.CreateTimer([this] {
      if (++runs < this->limit) this->loop.StartTimer(handle, 0);
    });
    loop.StartTimer(handle, 0);
  }
  qvhost::EventLoop& loop;
  int limit;
  int handle = -1;
  int runs = 0;
};

// Timers run in order of their due time (the lowest handle first at the same time); a timer
// started again runs once, at its last due time; a stopped or deleted one does not run; timers
// started and stopped many times over leave nothing behind that runs.
TEST(EventLoop, TimersRunInDueOrderAndOnlyForTheirLastStart) {
  qvhost::EventLoop loop;
  uint64_t now = 0;
  loop.UseClock([&now] { return now; });
  std::vector<std::pair<int, uint64_t>> runs;
  std::vector<int> handles;
  for (int i = 0; i < 6; ++i) {
    handles.push_back(loop.CreateTimer([&runs, &loop, i] { runs.emplace_back(i, loop.NowMs()); }));
  }
  loop.StartTimer(handles[0], 30);
  loop.StartTimer(handles[1], 10);
  loop.StartTimer(handles[2], 10);
  loop.StartTimer(handles[3], 5);
  loop.StartTimer(handles[3], 20);  // started again: runs at 20 only
  loop.StartTimer(handles[4], 15);
  loop.StopTimer(handles[4]);
  loop.StartTimer(handles[5], 12);
  loop.DeleteTimer(handles[5]);
  for (int i = 0; i < 10000; ++i) {  // a busy timer started and stopped again and again
    loop.StartTimer(handles[4], 1 + static_cast<uint32_t>(i % 50));
    loop.StopTimer(handles[4]);
  }
  for (now = 0; now <= 40; ++now) loop.RunOnce(0);
  const std::vector<std::pair<int, uint64_t>> expected = {{1, 10}, {2, 10}, {3, 20}, {0, 30}};
  EXPECT_EQ(runs, expected);
  EXPECT_FALSE(loop.TimerArmed(handles[0]));
  loop.StartTimer(handles[4], 0);
  loop.RunOnce(0);
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs.back(), std::make_pair(4, uint64_t{41}));
}

TEST(EventLoop, APassReachesTheDescriptorsWhileTimersAreAlwaysDue) {
  qvhost::EventLoop loop;
  AlwaysDueTimer timer(loop, 20000);
  ReadablePipe pipe;
  int runsWhenRead = -1;
  loop.WatchReadable(pipe.readEnd(), [&] {
    runsWhenRead = timer.runs;
    loop.Unwatch(pipe.readEnd());
  });
  loop.RunOnce(0);
  ASSERT_GE(runsWhenRead, 0) << "the readable descriptor was not served in the pass";
  EXPECT_LE(runsWhenRead, qvhost::EventLoop::kTimersPerPass);
  EXPECT_LE(timer.runs, 2 * qvhost::EventLoop::kTimersPerPass);
}

TEST(EventLoop, TheStopCheckIsReachedWhileTimersAreAlwaysDue) {
  qvhost::EventLoop loop;
  AlwaysDueTimer timer(loop, 20000);
  int checks = 0;
  loop.RunFor(60000, [&] { return ++checks > 1; });
  EXPECT_EQ(checks, 2);
  EXPECT_LE(timer.runs, 2 * qvhost::EventLoop::kTimersPerPass) << "one pass ran the timers without bound";
}

// The output of a pseudo-terminal's slave side on a clock the test sets.
class HeldOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop.UseClock([this] { return now; });
    std::string error;
    ASSERT_TRUE(pty.Open(error)) << error;
    ASSERT_TRUE(port.Open(pty.slavePath(), qvhost::PortSettings{}, error)) << error;
    output = std::make_unique<qvhost::LineOutput>(loop, port);
  }
  void AdvanceTo(uint64_t ms) {
    now = ms;
    loop.RunOnce(0);
  }
  // What reached the other side of the line so far (waiting briefly for bytes in flight).
  std::string Arrived() {
    std::string hex;
    while (WaitReadable(pty.master(), 50)) {
      uint8_t buffer[64];
      const ssize_t got = read(pty.master(), buffer, sizeof buffer);
      if (got <= 0) break;
      const std::string more = Hex(buffer, static_cast<size_t>(got));
      hex += hex.empty() || more.empty() ? more : " " + more;
    }
    return hex;
  }
  int Write(const std::string& hex) {
    const Bytes bytes = FromHex(hex);
    return output->Write(bytes.data(), static_cast<int>(bytes.size()));
  }
  uint64_t now = 0;  // the loop's own time, as the loop starts at 0
  qvhost::EventLoop loop;
  qvcmd::Pty pty;
  qvhost::Port port;
  std::unique_ptr<qvhost::LineOutput> output;
};

TEST_F(HeldOutputTest, BytesAfterABreakGoOutWhenTheBreakAndThePauseHavePassed) {
  struct Case {
    int breakMs;
    int pauseMs;
  };
  for (const Case c : {Case{30, 20}, Case{0, 25}, Case{40, 0}, Case{1000, 1000}}) {
    SCOPED_TRACE(std::to_string(c.breakMs) + " + " + std::to_string(c.pauseMs));
    const uint64_t start = now;
    const uint64_t release = start + static_cast<uint64_t>(c.breakMs + c.pauseMs);
    output->Break(c.breakMs, c.pauseMs);
    EXPECT_EQ(Write("00 00 01 05 07 03 00"), 7) << "the driver is told the whole packet was taken";
    EXPECT_TRUE(output->Holding());
    EXPECT_EQ(output->ReleaseAtMs(), release);
    // The loop comes late to the end of the break: the pause still ends where it should.
    if (c.pauseMs > 1) AdvanceTo(start + static_cast<uint64_t>(c.breakMs) + 1);
    AdvanceTo(release - 1);
    EXPECT_EQ(Arrived(), "");
    AdvanceTo(release);
    EXPECT_EQ(Arrived(), "00 00 01 05 07 03 00");
    EXPECT_FALSE(output->Holding());
  }
}

TEST_F(HeldOutputTest, NothingHeldWritesAtOnceAndBreaksQueueInOrder) {
  EXPECT_EQ(Write("AA BB"), 2);
  EXPECT_EQ(Arrived(), "AA BB");
  output->Break(10, 10);
  EXPECT_EQ(Write("01"), 1);
  output->Break(10, 10);
  EXPECT_EQ(Write("02 03"), 2);
  EXPECT_EQ(output->ReleaseAtMs(), now + 40);
  AdvanceTo(10);
  AdvanceTo(20);
  EXPECT_EQ(Arrived(), "01");
  AdvanceTo(30);
  AdvanceTo(39);
  EXPECT_EQ(Arrived(), "");
  AdvanceTo(40);
  EXPECT_EQ(Arrived(), "02 03");
}

TEST_F(HeldOutputTest, TheQueueIsBoundedAndAClosedLineTakesNothing) {
  output->Break(10, 10);
  const std::vector<uint8_t> block(qvhost::LineOutput::kHeldBytesLimit, 0x55);
  EXPECT_EQ(output->Write(block.data(), static_cast<int>(block.size())), static_cast<int>(block.size()));
  EXPECT_EQ(Write("01"), 0) << "a byte beyond the held bound is refused, not queued";
  port.Close();
  EXPECT_EQ(Write("01"), 0);
}

std::vector<std::pair<int32_t, uint64_t>> g_timerRuns;  // channel, loop time
qvhost::Host* g_timedHost = nullptr;
void QV_CALL RecordTimerRun(int32_t channel) { g_timerRuns.emplace_back(channel, g_timedHost->Loop().NowMs()); }
void QV_CALL IgnoreReceive(int32_t) {}

TEST(HeldOutput, AChannelsTimersCountFromWhenItsHeldBytesGoOut) {
  qvhost::Host host;
  uint64_t now = 0;
  host.Loop().UseClock([&now] { return now; });
  g_timedHost = &host;
  g_timerRuns.clear();
  std::string error;
  qvcmd::Pty pty;
  ASSERT_TRUE(pty.Open(error)) << error;
  uint8_t portBlock[QV_PORT_BLOCK_SIZE] = {};
  ASSERT_EQ(host.OpenPort(pty.slavePath().c_str(), portBlock), 0);
  int16_t handle = -1;
  std::memcpy(&handle, portBlock, sizeof handle);
  ASSERT_EQ(host.SetReceiveHandler(handle, IgnoreReceive, 3), 0);
  const auto create = [&](int32_t channel) {
    return static_cast<int>(host.Service(QV_SERVICE_TIMER_CREATE, channel,
                                         reinterpret_cast<intptr_t>(reinterpret_cast<void (*)()>(RecordTimerRun))));
  };
  const int timeOut = create(3);
  const int otherChannel = create(4);
  // The request goes out after a 40 ms break and a 30 ms pause; the time-out is started right
  // after the write, as the driver does.
  host.OutputByHandle(handle)->Break(40, 30);
  const uint8_t request[] = {0x00, 0x00, 0x01, 0x05, 0x07, 0x03, 0x00};
  ASSERT_EQ(host.OutputByHandle(handle)->Write(request, sizeof request), 7);
  host.Service(QV_SERVICE_TIMER_START, timeOut, 100);
  host.Service(QV_SERVICE_TIMER_START, otherChannel, 100);
  for (now = 0; now <= 200; now += 5) host.Loop().RunOnce(0);
  const std::vector<std::pair<int32_t, uint64_t>> expected = {{4, 100}, {3, 170}};
  EXPECT_EQ(g_timerRuns, expected);
  // Nothing held: a timer counts from its start.
  host.Service(QV_SERVICE_TIMER_START, timeOut, 100);
  for (; now <= 400; now += 5) host.Loop().RunOnce(0);
  ASSERT_EQ(g_timerRuns.size(), 3u);
  EXPECT_EQ(g_timerRuns[2].second, 305u);
  host.CloseAll();
  g_timedHost = nullptr;
}

// Channels on pseudo-terminals, each with a simulated unit 1, under one host.
struct SimulatedLines {
  struct Line {
    Line() : sim(11) { unit = sim.AddUnit(1); }
    qvsim::Simulator sim;
    qvsim::Unit* unit = nullptr;
    qvcmd::Pty pty;
    std::unique_ptr<qvcmd::SimEndpoint> endpoint;
    int channel = -1;
    int32_t initResult = -1;
  };
  bool Open(int count, std::string& error) {
    for (int i = 0; i < count; ++i) {
      auto line = std::make_unique<Line>();
      if (!line->pty.Open(error)) return false;
      line->endpoint = std::make_unique<qvcmd::SimEndpoint>(host.Loop(), line->sim, false);
      line->endpoint->Attach(line->pty.master());
      qvhost::PortSettings settings;
      settings.baud = 19200;
      host.ConfigurePort(line->pty.slavePath(), settings);
      lines.push_back(std::move(line));
    }
    if (!host.Attach(error)) return false;
    for (auto& line : lines) {
      int32_t driverError = 0;
      line->channel = host.OpenChannel(line->pty.slavePath(), 4, driverError);
      if (line->channel < 0 || host.InitChannel(line->channel) != 0) {
        error = "cannot open " + line->pty.slavePath();
        return false;
      }
    }
    return true;
  }
  // Binds unit 1 on every line; its init result lands in initResult.
  bool BindUnits() {
    for (auto& line : lines) {
      Line* raw = line.get();
      if (host.InitUnit(line->channel, "1", [raw](qvhost::Request& r) { raw->initResult = r.dcb.driverError; }) < 0)
        return false;
    }
    return true;
  }
  bool AllInitsDone() const {
    return std::all_of(lines.begin(), lines.end(), [](const auto& line) { return line->initResult != -1; });
  }
  qvhost::Host host;
  std::vector<std::unique_ptr<Line>> lines;
};

// Every request is preceded by a one-second break and a one-second pause: on one event-loop
// thread, spending them inside the driver's call would stop everything else for their length.
void SetLongestBreaks(qvhost::Host& host) {
  host.SetParam("BreakTime", "1000");
  host.SetParam("PauseTime", "1000");
  host.SetParam("SetRTCAtNormalise", "0");
}

TEST(ManyLines, LinesInLongBreaksLeaveTheLoopFreeAndTheirUnitsComeOnLine) {
  SimulatedLines lines;
  SetLongestBreaks(lines.host);
  std::string error;
  ASSERT_TRUE(lines.Open(4, error)) << error;
  ASSERT_TRUE(lines.BindUnits());
  qvhost::EventLoop& loop = lines.host.Loop();
  uint64_t lastCheck = loop.NowMs();
  uint64_t longestGap = 0;
  loop.RunFor(20000, [&] {
    const uint64_t at = loop.NowMs();
    longestGap = std::max(longestGap, at - lastCheck);
    lastCheck = at;
    return lines.AllInitsDone();
  });
  // The loop reached its stop check at least every pass (50 ms at most, with room for a slow run).
  EXPECT_LT(longestGap, 400u);
  // The response time-out counts from when the request went out after its break and pause, so each
  // unit answered in time and came on line.
  for (const auto& line : lines.lines) {
    EXPECT_EQ(line->initResult, 0) << line->pty.slavePath();
    EXPECT_GE(line->unit->counters.statusReads, 1u);
  }
}

// A free loopback TCP port (free when asked; nothing else here takes ports).
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// A program-port client that asks for unit 1's status line again and again and keeps the longest
// time an answer took. Every answer is formed under the driver's program lock.
class StatusLineClient {
 public:
  explicit StatusLineClient(int port) : thread_([this, port] { Run(port); }) {}
  ~StatusLineClient() {
    stop_.store(true);
    thread_.join();
  }
  void Stop() { stop_.store(true); }
  std::atomic<int> answers{0};
  std::atomic<int64_t> longestMs{0};
  std::atomic<bool> connected{false};

 private:
  void Run(int port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int fd = -1;
    while (!stop_.load() && std::chrono::steady_clock::now() < deadline) {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
      close(fd);
      fd = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd < 0) return;
    connected.store(true);
    timeval limit{4, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    while (!stop_.load()) {
      const auto asked = std::chrono::steady_clock::now();
      if (send(fd, "S001\n", 5, MSG_NOSIGNAL) != 5) break;
      char byte = 0;
      while (byte != '\n') {
        if (recv(fd, &byte, 1, 0) != 1) {
          close(fd);
          return;
        }
      }
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
      longestMs.store(std::max<int64_t>(longestMs.load(), took));
      answers.fetch_add(1);
    }
    close(fd);
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ManyLines, TheProgramLockIsFreeWhileALineIsInItsBreakAndPause) {
  SimulatedLines lines;
  SetLongestBreaks(lines.host);
  const int programPort = FreeLoopbackPort();
  ASSERT_GT(programPort, 0);
  lines.host.SetParam("ProgramPort", std::to_string(programPort));
  std::string error;
  ASSERT_TRUE(lines.Open(1, error)) << error;
  StatusLineClient client(programPort);
  ASSERT_TRUE(lines.BindUnits());
  // The first request goes out within one request period and is then held for two seconds; the
  // client asks all through.
  lines.host.Loop().RunFor(3500);
  client.Stop();
  ASSERT_TRUE(client.connected.load());
  EXPECT_GE(lines.lines[0]->unit->counters.statusReads, 1u) << "no request went out";
  EXPECT_GE(client.answers.load(), 10);
  EXPECT_LT(client.longestMs.load(), 700) << "a status line waited for the program lock";
}

}  // namespace
}  // namespace hostrt
