// The native host runtime on a real pseudo-terminal pair: what the driver writes comes out on the
// other side, on the host's real timers, and the host's trace sink and log directory receive it.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "hostrt_support.h"

namespace hostrt {
namespace {

// The status-word request of unit 1 (code 5, no data), as the driver frames it.
const std::string kStatusRequestUnit1 = "00 00 01 05 07 03 00";

struct Arrival {
  uint64_t atMs;
  Bytes bytes;
};

// Collects everything that arrives on the master side of a terminal, with loop time stamps.
class LineTap {
 public:
  LineTap(qvhost::Host& host, int fd) : host_(host), fd_(fd) {
    host_.Loop().WatchReadable(fd_, [this] {
      uint8_t buffer[256];
      const ssize_t got = read(fd_, buffer, sizeof buffer);
      if (got <= 0) return;
      line.insert(line.end(), buffer, buffer + got);
      arrivals.push_back(Arrival{host_.Loop().NowMs(), Bytes(buffer, buffer + got)});
    });
  }
  ~LineTap() { host_.Loop().Unwatch(fd_); }
  Bytes line;
  std::vector<Arrival> arrivals;

 private:
  qvhost::Host& host_;
  int fd_;
};

TEST(PtyLine, TheDriversRequestArrivesOnTheOtherSideAndIsSentAgainWhenUnanswered) {
  std::string error;
  qvcmd::Pty pty;
  ASSERT_TRUE(pty.Open(error)) << error;
  qvhost::Host host;
  char* traceText = nullptr;
  size_t traceSize = 0;
  FILE* trace = open_memstream(&traceText, &traceSize);
  ASSERT_NE(trace, nullptr);
  host.SetTraceOutput(trace);
  ASSERT_TRUE(host.Attach(error)) << error;
  int32_t driverError = -1;
  const int channel = host.OpenChannel(pty.slavePath(), 4, driverError);
  ASSERT_GE(channel, 0) << "driver error " << driverError;
  host.EnableTrace(channel, 0);
  ASSERT_EQ(host.InitChannel(channel), 0);
  const uint64_t initialised = host.Loop().NowMs();
  ASSERT_GE(host.InitUnit(channel, "1", nullptr), 0);

  LineTap tap(host, pty.master());
  ASSERT_TRUE(RunUntil(
      host, [&] { return tap.line.size() >= 7; }, 2500));
  EXPECT_EQ(Hex(tap.line), kStatusRequestUnit1);
  const uint64_t firstAt = tap.arrivals.front().atMs;
  // The first scheduler tick comes one request period (750 ms) after InitChannel.
  EXPECT_GE(firstAt - initialised, 700u);

  // Nobody answers: after the response time-out (2000 ms) the same packet goes out again.
  ASSERT_TRUE(RunUntil(
      host, [&] { return tap.line.size() >= 14; }, 3500));
  EXPECT_EQ(Hex(tap.line), kStatusRequestUnit1 + " " + kStatusRequestUnit1);
  EXPECT_GE(tap.arrivals.back().atMs - firstAt, 1900u);

  // The trace sink got the sent packet as a readable hex line.
  std::fflush(trace);
  const std::string traced(traceText, traceSize);
  EXPECT_NE(traced.find(kStatusRequestUnit1), std::string::npos) << traced;
  host.CloseAll();
  host.SetTraceOutput(nullptr);
  std::fclose(trace);
  std::free(traceText);
}

TEST(PtyLine, BytesWrittenOnTheOtherSideReachTheDriverAsAnAnswer) {
  std::string error;
  qvcmd::Pty pty;
  ASSERT_TRUE(pty.Open(error)) << error;
  qvhost::Host host;
  host.SetParam("SetRTCAtNormalise", "0");
  ASSERT_TRUE(host.Attach(error)) << error;
  int32_t driverError = -1;
  const int channel = host.OpenChannel(pty.slavePath(), 4, driverError);
  ASSERT_GE(channel, 0) << "driver error " << driverError;
  ASSERT_EQ(host.InitChannel(channel), 0);
  int32_t initResult = -1;
  ASSERT_GE(host.InitUnit(channel, "7", [&](qvhost::Request& r) { initResult = r.dcb.driverError; }), 0);

  // Plays unit 7 by hand: the status word (mode 0), then the normalise.
  LineTap tap(host, pty.master());
  ASSERT_TRUE(RunUntil(
      host, [&] { return tap.line.size() >= 7; }, 2500));
  EXPECT_EQ(Hex(tap.line), "00 00 07 05 07 05 00");
  WriteAll(pty.master(), FromHex("00 00 07 04 19 00 00 1A 00"));
  ASSERT_TRUE(RunUntil(
      host, [&] { return tap.line.size() >= 14; }, 2500));
  EXPECT_EQ(Hex(Bytes(tap.line.begin() + 7, tap.line.end())), "00 00 07 03 07 03 00");
  EXPECT_EQ(initResult, -1);  // the request waits for the normalise answer
  WriteAll(pty.master(), FromHex("00 00 07 00 07 00 00"));
  ASSERT_TRUE(RunUntil(
      host, [&] { return initResult != -1; }, 1500));
  EXPECT_EQ(initResult, 0);
  const DriverStats stats = host.Statistics(channel);
  const int32_t received = stats.packetsReceived;
  const int32_t invalid = stats.invalidPackets;
  EXPECT_EQ(received, 2);
  EXPECT_EQ(invalid, 0);
}

TEST(PtyLine, TheDriversDailyLogGoesToTheDirectoryTheHostChose) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string error;
  qvcmd::Pty pty;
  ASSERT_TRUE(pty.Open(error)) << error;
  {
    qvhost::Host host;
    host.SetParam("TraceToLogFile", "1");
    host.SetLogDirectory(dir.path());
    ASSERT_TRUE(host.Attach(error)) << error;
    int32_t driverError = -1;
    const int channel = host.OpenChannel(pty.slavePath(), 2, driverError);
    ASSERT_GE(channel, 0) << "driver error " << driverError;
    ASSERT_EQ(host.InitChannel(channel), 0);
  }
  std::vector<std::string> logs;
  DIR* listing = opendir(dir.path().c_str());
  ASSERT_NE(listing, nullptr);
  while (dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.rfind("QuorvaneDLL_", 0) == 0) logs.push_back(name);
  }
  closedir(listing);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], testing::MatchesRegex("QuorvaneDLL_[0-9]{4}-[0-9]{2}-[0-9]{2}\\.Log"));
  const std::string file = dir.path() + "/" + logs[0];
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  std::remove(file.c_str());
  EXPECT_NE(text.str().find("Channel Name: " + pty.slavePath()), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("Enter InitChannel"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace hostrt
