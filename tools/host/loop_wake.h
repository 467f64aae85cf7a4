// A wake-up another thread gives an event loop: Signal() from any thread, and the loop calls back
// once on its own thread for all the signals given since it last did, at its next pass. What the
// other thread hands over is then taken at once, not at the loop's next timer.
#pragma once
#include <functional>

#include "event_loop.h"

namespace qvhost {

class LoopWake {
 public:
  LoopWake(EventLoop& loop, std::function<void()> woken);
  ~LoopWake();
  LoopWake(const LoopWake&) = delete;
  LoopWake& operator=(const LoopWake&) = delete;

  // False when the system gave no descriptor; Signal() then does nothing.
  bool Ready() const { return fd_ >= 0; }
  // Safe from any thread, and cheap: a counter the kernel keeps.
  void Signal();

 private:
  EventLoop& loop_;
  int fd_;
};

}  // namespace qvhost
