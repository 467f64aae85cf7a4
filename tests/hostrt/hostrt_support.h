// Helpers of the native host runtime tests: real pseudo-terminals, the unit simulator served on one,
// and requests issued through qvhost::Host and waited for on its event loop (real time, bounded).
#pragma once
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "sim_endpoint.h"
#include "support/fake_host.h"
#include "tags.h"
#include "unitsim/simulator.h"

namespace hostrt {

using qvtest::Bytes;
using qvtest::FromHex;
using qvtest::Hex;

// Unit types and commands used by the tests.
constexpr int8_t kRead = 4;
constexpr int8_t kWrite = 5;
constexpr int32_t kIntegerPolled = 4;
constexpr int32_t kRealPolled = 6;
constexpr int32_t kIntegerList = 48;
constexpr int32_t kRealList = 49;
constexpr int8_t kInteger = 1;
constexpr int8_t kReal = 2;
constexpr int8_t kText = 7;

// The real time a test's loop on virtual time gives the bytes on its pseudo-terminal to arrive
// before it moves the time on (EventLoop::UseVirtualTime).
constexpr uint32_t kSettleMs = 10;

// Runs the host's loop until done() holds or timeoutMs have passed; true when done() holds.
inline bool RunUntil(qvhost::Host& host, const std::function<bool()>& done, uint32_t timeoutMs) {
  host.Loop().RunFor(timeoutMs, done);
  return done();
}

// Waits until fd is readable; false after timeoutMs.
inline bool WaitReadable(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, timeoutMs) > 0 && (entry.revents & POLLIN) != 0;
}

inline void WriteAll(int fd, const Bytes& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t put = write(fd, bytes.data() + written, bytes.size() - written);
    if (put <= 0) break;
    written += static_cast<size_t>(put);
  }
}

// A directory of its own under /tmp, removed with its files at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qvhostrt.XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
  }
  ~TempDir() {
    for (const std::string& file : files_) std::remove(file.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file of that name and returns its path.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << text;
    files_.push_back(file);
    return file;
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// What a completed request left behind.
struct Outcome {
  bool done = false;
  int32_t driverError = -1;
  int16_t hostError = -1;
  std::string value;  // the host buffer as the tag layer formats it
  uint64_t atMs = 0;  // loop time of the completion
};

// Submits a request and runs the loop until it completes or timeoutMs have passed.
inline Outcome Exchange(qvhost::Host& host, int channel, int unitIndex, int8_t cmd, int32_t utype, uint32_t uaddr,
                        int8_t dataType, const std::string& hostData, uint32_t timeoutMs, int16_t count = 1) {
  auto outcome = std::make_shared<Outcome>();
  uint8_t data[512] = {};
  int16_t length = 0;
  if (!hostData.empty()) {
    if (dataType == kText) {
      length = static_cast<int16_t>(hostData.size() + 1);
      std::copy(hostData.begin(), hostData.end(), data);
    } else if (!qvhost::EncodeValue(dataType, hostData, data, length)) {
      return *outcome;
    }
  }
  host.Submit(channel, cmd, static_cast<int16_t>(unitIndex), utype, uaddr, dataType, count, length ? data : nullptr,
              length, [outcome, &host](qvhost::Request& request) {
                outcome->done = true;
                outcome->driverError = request.dcb.driverError;
                outcome->hostError = request.dcb.hostError;
                outcome->value = qvhost::FormatValue(request);
                outcome->atMs = host.Loop().NowMs();
              });
  RunUntil(
      host, [&] { return outcome->done; }, timeoutMs);
  return *outcome;
}

// uaddr of a word (and bit) of unit types 0 to 6.
constexpr uint32_t WordAddress(int word, int bit = 0) { return static_cast<uint32_t>(word << 8 | bit); }
// uaddr of a parameter block.
constexpr uint32_t BlockAddress(int set1, int set2, int count) {
  return static_cast<uint32_t>(set1 << 16 | set2 << 8 | count);
}

// A half-duplex adapter that hears its own transmissions: every byte the master sends comes back
// to it at once, before the unit's answer.
class EchoingAdapter {
 public:
  EchoingAdapter(qvhost::EventLoop& loop, qvsim::Simulator& sim, int fd) : loop_(loop), sim_(sim), fd_(fd) {
    loop_.WatchReadable(fd_, [this] { OnReadable(); });
    flushTimer_ = loop_.CreateTimer([this] { Flush(); });
    loop_.StartTimer(flushTimer_, 2);
  }
  ~EchoingAdapter() {
    loop_.Unwatch(fd_);
    loop_.DeleteTimer(flushTimer_);
  }
  EchoingAdapter(const EchoingAdapter&) = delete;
  EchoingAdapter& operator=(const EchoingAdapter&) = delete;
  size_t echoedBytes = 0;

 private:
  uint32_t Now() const { return static_cast<uint32_t>(loop_.NowMs()); }
  void OnReadable() {
    uint8_t buffer[512];
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got <= 0) return;
    WriteAll(fd_, Bytes(buffer, buffer + got));
    echoedBytes += static_cast<size_t>(got);
    sim_.Feed(buffer, static_cast<size_t>(got), Now());
  }
  void Flush() {
    sim_.AdvanceTo(Now());
    const qvsim::Bytes out = sim_.TakeOutput(Now());
    if (!out.empty()) WriteAll(fd_, out);
    loop_.StartTimer(flushTimer_, 2);
  }
  qvhost::EventLoop& loop_;
  qvsim::Simulator& sim_;
  int fd_;
  int flushTimer_ = -1;
};

// A unit simulator served on a pseudo-terminal, with the driver attached to the terminal's other
// side through qvhost::Host: the same arrangement as `quorvane demo`.
class SimulatedLine {
 public:
  SimulatedLine() : sim(11) {}

  struct Options {
    uint32_t baud = 19200;
    bool echoingAdapter = false;  // the simulator sits behind an EchoingAdapter
    bool dropEcho = false;        // the port option that drops that echo
  };

  // Makes the terminal, attaches the driver and opens the channel (nothing is initialised yet).
  bool Open(std::string& error) { return Open(error, Options{}); }
  bool Open(std::string& error, const Options& options) {
    if (!pty.Open(error)) return false;
    // The echoing adapter wakes every 2 ms whatever the line does, which would leave virtual time no
    // quiet moment to move on: that line runs in real time.
    if (!options.echoingAdapter) host.Loop().UseVirtualTime(kSettleMs);
    if (options.echoingAdapter) {
      echoing = std::make_unique<EchoingAdapter>(host.Loop(), sim, pty.master());
    } else {
      endpoint = std::make_unique<qvcmd::SimEndpoint>(host.Loop(), sim, false);
      endpoint->Attach(pty.master());
    }
    qvhost::PortSettings settings;
    settings.baud = options.baud;
    settings.dropEcho = options.dropEcho;
    host.ConfigurePort(pty.slavePath(), settings);
    if (!host.Attach(error)) return false;
    int32_t driverError = 0;
    channel = host.OpenChannel(pty.slavePath(), 8, driverError);
    if (channel < 0) {
      error = "OpenChannel failed with " + std::to_string(driverError);
      return false;
    }
    const int32_t initError = host.InitChannel(channel);
    if (initError != 0) error = "InitChannel failed with " + std::to_string(initError);
    return initError == 0;
  }

  // Binds a unit and runs the loop until its init request completes; returns its driver error, or
  // -1 when it did not complete in time. The unit's index is left in `index`.
  int32_t BringOnLine(const std::string& address, int& index, uint32_t timeoutMs = 4000) {
    auto result = std::make_shared<int32_t>(-1);
    auto done = std::make_shared<bool>(false);
    index = host.InitUnit(channel, address, [result, done](qvhost::Request& request) {
      *result = request.dcb.driverError;
      *done = true;
    });
    if (index < 0) return -2;
    RunUntil(
        host, [&] { return *done; }, timeoutMs);
    return *result;
  }

  qvhost::Host host;
  qvsim::Simulator sim;
  qvcmd::Pty pty;
  std::unique_ptr<qvcmd::SimEndpoint> endpoint;
  std::unique_ptr<EchoingAdapter> echoing;
  int channel = -1;
};

}  // namespace hostrt
