#include "sim_endpoint.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

namespace qvcmd {
namespace {

constexpr uint32_t kFlushPollMs = 2;

uint64_t SteadyNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

SimEndpoint::SimEndpoint(qvhost::EventLoop& loop, qvsim::Simulator& sim, bool verbose, uint32_t baud, uint32_t packing)
    : loop_(loop),
      sim_(sim),
      verbose_(verbose),
      tap_(nullptr,
           [this](const qvcap::SummaryLine& line) {
             if (!verbose_) return;
             std::fprintf(summaryOut_, "%s %s  | %s\n", qvcap::WallClockText(line.microseconds).c_str(),
                          line.text.c_str(), qvcap::HexBytes(line.bytes, line.length).c_str());
             std::fflush(summaryOut_);
           }),
      line_(sim, baud, packing),
      baud_(baud),
      originNs_(SteadyNs() - loop.NowMs() * 1000000u) {
  flushTimer_ = loop_.CreateTimer([this] { Flush(); });
}

SimEndpoint::~SimEndpoint() {
  Detach();
  loop_.DeleteTimer(flushTimer_);
}

void SimEndpoint::Attach(int fd) {
  Detach();
  fd_ = fd;
  heldBack_ = false;
  lastReadMs_ = loop_.NowMs();
  int flags = fcntl(fd_, F_GETFL, 0);
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  loop_.WatchReadable(fd_, [this] { OnReadable(); });
}

void SimEndpoint::Detach() {
  if (fd_ < 0) return;
  loop_.Unwatch(fd_);
  heldBack_ = false;
  loop_.StopTimer(flushTimer_);
  fd_ = -1;
}

// Unpaced, the simulator runs on the loop's clock; paced, on a finer clock that keeps to it.
uint64_t SimEndpoint::NowNs() const { return baud_ == 0 ? loop_.NowMs() * 1000000u : SteadyNs() - originNs_; }

// Reads only what the line has room for: a master that writes faster than the line carries waits
// in its own socket or terminal buffer, as it would behind a device server's full buffer.
void SimEndpoint::OnReadable() {
  uint8_t buffer[512];
  const size_t room = std::min(sizeof buffer, line_.RoomFromMaster());
  if (room == 0) {
    loop_.Unwatch(fd_);
    heldBack_ = true;
    return;
  }
  ssize_t got = read(fd_, buffer, room);
  if (got > 0) {
    lastReadMs_ = loop_.NowMs();
    line_.FromMaster(buffer, static_cast<size_t>(got), NowNs());
    Flush();
    return;
  }
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  Detach();
  if (onClosed) onClosed();
}

// Moves the line on: the request bytes that have arrived go to the units, the answer bytes whose
// time on the wire has passed go to the master. The timer comes back for the next byte due, or
// after kFlushPollMs for answers the units have not given yet; with neither, the line is quiet
// until the master writes again. The loop's timers count whole
// milliseconds and may fire up to one late, so a paced line takes the timer to within two
// milliseconds of a byte and waits out the rest here.
void SimEndpoint::Flush() {
  if (fd_ < 0) return;
  if (heldBack_ && line_.RoomFromMaster() > 0) {
    heldBack_ = false;
    loop_.WatchReadable(fd_, [this] { OnReadable(); });
  }
  for (;;) {
    const uint64_t now = NowNs();
    Pump(now);
    uint32_t waitMs = kFlushPollMs;
    if (const std::optional<uint64_t> due = line_.NextDueNs()) {
      const uint64_t untilNs = *due > now ? *due - now : 0;
      if (untilNs < 2000000u) {
        const timespec pause{0, static_cast<long>(untilNs)};
        nanosleep(&pause, nullptr);
        continue;
      }
      waitMs = static_cast<uint32_t>(std::min<uint64_t>(untilNs / 1000000u - 1, waitMs));
    } else if (sim_.pendingChunks() == 0) {
      return;
    }
    loop_.StartTimer(flushTimer_, waitMs);
    return;
  }
}

void SimEndpoint::Pump(uint64_t nowNs) {
  const qvsim::PacedLine::Step step = line_.Pump(nowNs);
  bytesToUnits_ += step.arrived.size();
  if (!step.arrived.empty()) tap_.Seen(0, qvcap::Direction::ToUnit, step.arrived.data(), step.arrived.size());
  if (step.sent.empty()) return;
  tap_.Seen(0, qvcap::Direction::ToMaster, step.sent.data(), step.sent.size());
  size_t written = 0;
  while (written < step.sent.size()) {
    ssize_t put = write(fd_, step.sent.data() + written, step.sent.size() - written);
    if (put <= 0) break;
    written += static_cast<size_t>(put);
  }
  bytesToMaster_ += written;
}

bool Pty::Open(std::string& error) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
    return false;
  }
  const char* name = ptsname(master_);
  if (name == nullptr) {
    error = "no name for the pseudo-terminal";
    return false;
  }
  slavePath_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY);
  if (slave_ < 0) {
    error = std::string("cannot open ") + name + ": " + std::strerror(errno);
    return false;
  }
  termios tio{};
  tcgetattr(slave_, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave_, TCSANOW, &tio);
  return true;
}

namespace {

// What a link made by an earlier run of this command looks like: a symbolic link to a
// pseudo-terminal. Nothing else found at the path is ever removed.
bool IsPseudoTerminalLink(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
  char target[256];
  const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
  if (length <= 0) return false;
  target[length] = '\0';
  return std::strncmp(target, "/dev/pts/", 9) == 0;
}

bool LinksTo(const std::string& path, const std::string& target) {
  char found[256];
  const ssize_t length = readlink(path.c_str(), found, sizeof found - 1);
  if (length <= 0) return false;
  found[length] = '\0';
  return target == found;
}

}  // namespace

bool Pty::Link(const std::string& path, std::string& error) {
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) {
    if (!IsPseudoTerminalLink(path)) {
      error = path + " exists and is not a link to a pseudo-terminal: give a path that does not exist";
      return false;
    }
    unlink(path.c_str());
  }
  if (symlink(slavePath_.c_str(), path.c_str()) != 0) {
    error = "cannot link " + path + " to " + slavePath_ + ": " + std::strerror(errno);
    return false;
  }
  link_ = path;
  return true;
}

Pty::~Pty() {
  // Removed only while it is still the link made here.
  if (!link_.empty() && LinksTo(link_, slavePath_)) unlink(link_.c_str());
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

void PopulateUnits(qvsim::Simulator& sim, const std::vector<int>& addresses) {
  for (int address : addresses) {
    qvsim::Unit* unit = sim.AddUnit(static_cast<uint8_t>(address));
    for (int word = 0; word < qvsim::kWordCount; ++word)
      unit->SetWord(word, static_cast<uint16_t>(address * 1000 + word));
    unit->DefineIntegerSet(1, 1, 30);
    for (int number = 1; number <= 30; ++number)
      unit->SetIntegerParameter(1, 1, number, static_cast<uint8_t>(number * 3));
    unit->DefineRealSet(2, 1, 5);
    for (int number = 1; number <= 5; ++number) unit->SetRealParameter(2, 1, number, 1.5f * static_cast<float>(number));
    // A counter in word 10 that the unit reports as events, once a second.
    sim.ScriptCounter(static_cast<uint8_t>(address), 1000, 1000, 10, 1, 0);
  }
}

}  // namespace qvcmd
