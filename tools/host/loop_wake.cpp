#include "loop_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace qvhost {

LoopWake::LoopWake(EventLoop& loop, std::function<void()> woken)
    : loop_(loop), fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (fd_ < 0) return;
  loop_.WatchReadable(fd_, [this, woken = std::move(woken)] {
    uint64_t signals = 0;
    // Reading empties the counter: the signals given so far are all answered by this call.
    if (read(fd_, &signals, sizeof signals) == static_cast<ssize_t>(sizeof signals)) woken();
  });
}

LoopWake::~LoopWake() {
  if (fd_ < 0) return;
  loop_.Unwatch(fd_);
  close(fd_);
}

void LoopWake::Signal() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // A full counter (2^64 - 2 signals not yet taken) still wakes the loop.
  [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
}

}  // namespace qvhost
