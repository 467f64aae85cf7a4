// One thread's event loop: one-shot timers on a monotonic millisecond clock and file descriptors
// that call back when readable, waited for with epoll, so a pass costs the same whatever the number
// of lines watched. Everything runs on the thread that calls Run*. Each pass runs at
// most kTimersPerPass due timers before it polls the descriptors, so timers that are always due
// (many busy channels) cannot keep the loop from its descriptors or from its caller's stop check.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qvhost {

class EventLoop {
 public:
  using Callback = std::function<void()>;
  using Clock = std::function<uint64_t()>;
  static constexpr int kTimersPerPass = 32;

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Milliseconds since the loop was made.
  uint64_t NowMs() const;
  // Replaces the monotonic clock (milliseconds) with the caller's, for tests that set the time;
  // called before any timer is started.
  void UseClock(Clock clock);
  // Time that stands still while anything happens and, once a pass of RunFor has found nothing to do
  // for settleMs of real time (no descriptor ready, no timer due), jumps to the next timer: a test's
  // seconds of time-outs and retries pass in milliseconds while bytes on real pseudo-terminals and
  // sockets still come and go, each given settleMs to arrive before time moves on. Called before any
  // timer is started; RunOnce alone never moves it.
  void UseVirtualTime(uint32_t settleMs);

  int CreateTimer(Callback callback);  // returns the handle
  void StartTimer(int handle, uint32_t ms);
  void StopTimer(int handle);
  void DeleteTimer(int handle);
  bool TimerArmed(int handle) const;
  // True while a timer's callback runs (and what it calls), false in a descriptor's.
  bool InTimerCallback() const { return inTimer_ > 0; }

  void WatchReadable(int fd, Callback callback);
  // Calls back when fd can be written to, or has failed (a connection under way that is made or
  // refused); the watch replaces a readable one of fd, and Unwatch ends it.
  void WatchWritable(int fd, Callback callback);
  void Unwatch(int fd);
  bool Watching(int fd) const;

  // Runs until ms have passed, or until stop() returns true (checked after each event).
  void RunFor(uint32_t ms, const std::function<bool()>& stop = nullptr);
  // One pass: up to kTimersPerPass due timers, then the descriptors (waiting at most waitMs, and
  // not at all while a timer is still due), then due timers again up to the same bound. Returns the
  // timers run and the descriptors found ready (a regular file, always readable, not counted).
  int RunOnce(uint32_t waitMs);

 private:
  // Callbacks are shared so a pass can hold one while it runs without copying it (a callback may
  // create timers or unwatch descriptors, which moves the tables).
  struct Timer {
    std::shared_ptr<Callback> callback;
    bool armed = false;
    bool deleted = false;
    uint64_t due = 0;
    uint64_t start = 0;  // which start of the timer is current: older entries of the queue are void
  };
  // Due times in a min-heap, the earliest first and, at the same time, the lowest handle; a start
  // or stop leaves the timer's older entries behind, dropped when they come to the top.
  struct DueEntry {
    uint64_t due;
    int handle;
    uint64_t start;
  };
  static bool Later(const DueEntry& a, const DueEntry& b) {
    return a.due != b.due ? a.due > b.due : a.handle > b.handle;
  }
  // The earliest current entry, or null; drops void entries on the way.
  const DueEntry* Earliest();
  struct Watch {
    int fd;
    std::shared_ptr<Callback> callback;
    bool alwaysReady;  // a descriptor epoll does not take (a regular file): readable at every pass
  };
  void AddWatch(int fd, uint32_t events, Callback callback);
  bool RunDueTimer();
  int RunDueTimers();
  uint64_t ClockMs() const;
  std::vector<Timer> timers_;
  std::vector<DueEntry> due_;
  std::vector<Watch> watches_;
  Clock clock_;
  uint64_t start_;
  // Virtual time: its current reading, and the real wait after which an idle loop moves it (0: off).
  uint64_t virtualNow_ = 0;
  uint32_t settleMs_ = 0;
  int inTimer_ = 0;  // timer callbacks under way (a callback may run a loop pass of its own)
  int epoll_;
};

}  // namespace qvhost
