// One thread's event loop: one-shot timers on a monotonic millisecond clock and file descriptors
// that call back when readable. Everything runs on the thread that calls Run*.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace qvhost {

class EventLoop {
 public:
  using Callback = std::function<void()>;

  EventLoop();

  // Milliseconds since the loop was made.
  uint64_t NowMs() const;

  int CreateTimer(Callback callback);  // returns the handle
  void StartTimer(int handle, uint32_t ms);
  void StopTimer(int handle);
  void DeleteTimer(int handle);
  bool TimerArmed(int handle) const;

  void WatchReadable(int fd, Callback callback);
  void Unwatch(int fd);
  bool Watching(int fd) const;

  // Runs until ms have passed, or until stop() returns true (checked after each event).
  void RunFor(uint32_t ms, const std::function<bool()>& stop = nullptr);
  // Runs the events that are due now, waiting at most waitMs for one.
  void RunOnce(uint32_t waitMs);

 private:
  struct Timer {
    Callback callback;
    bool armed = false;
    bool deleted = false;
    uint64_t due = 0;
  };
  struct Watch {
    int fd;
    Callback callback;
  };
  bool RunDueTimer();
  std::vector<Timer> timers_;
  std::vector<Watch> watches_;
  uint64_t start_;
};

}  // namespace qvhost
