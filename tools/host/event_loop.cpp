#include "event_loop.h"

#include <sys/epoll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qvhost {
namespace {

uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // 2 s and 345678901 ns give 2345: the part below a millisecond is dropped.
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace

// Events taken from epoll in one pass; more ready descriptors are taken in the next pass.
constexpr int kEventsPerPass = 64;

// The loop's waits end on time, not up to the kernel's default timer slack (50 us) late: a line's
// break and pause are a millisecond each at 115200 baud, and a paced simulator's byte is 87 us.
// The slack belongs to the thread, which is the one that runs the loop.
EventLoop::EventLoop() : start_(MonotonicMs()), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

EventLoop::~EventLoop() {
  if (epoll_ >= 0) close(epoll_);
}

uint64_t EventLoop::ClockMs() const { return clock_ ? clock_() : MonotonicMs(); }

uint64_t EventLoop::NowMs() const { return ClockMs() - start_; }

void EventLoop::UseClock(Clock clock) {
  clock_ = std::move(clock);
  // Time starts again from 0 on the new clock. Due times already stored would still be on the old
  // scale, hence the rule to call this before any timer starts.
  start_ = ClockMs();
}

void EventLoop::UseVirtualTime(uint32_t settleMs) {
  settleMs_ = settleMs > 0 ? settleMs : 1;
  UseClock([this] { return virtualNow_; });
}

int EventLoop::CreateTimer(Callback callback) {
  Timer timer;
  timer.callback = std::make_shared<Callback>(std::move(callback));
  timers_.push_back(std::move(timer));
  // The handle is the index in the table. Entries are never erased, so a handle keeps its meaning
  // and is not given out twice.
  return static_cast<int>(timers_.size() - 1);
}

void EventLoop::StartTimer(int handle, uint32_t ms) {
  if (handle < 0 || handle >= static_cast<int>(timers_.size()) || timers_[handle].deleted) return;
  Timer& timer = timers_[handle];
  timer.armed = true;
  timer.due = NowMs() + ms;
  // Starting a running timer moves its due time: the new count makes the entry from the earlier
  // start void.
  ++timer.start;
  // Void entries of timers stopped or started again before they were due stay until their time;
  // when they outnumber the timers, the queue is built again from the current ones.
  if (due_.size() >= 4 * timers_.size() + 64) {
    // With 10 timers this happens once 104 entries have piled up. The entry for the present start
    // is pushed afterwards, so the rebuild need not keep it.
    due_.erase(std::remove_if(due_.begin(), due_.end(),
                              [this](const DueEntry& entry) {
                                const Timer& owner = timers_[entry.handle];
                                return !owner.armed || owner.start != entry.start;
                              }),
               due_.end());
    std::make_heap(due_.begin(), due_.end(), Later);
  }
  due_.push_back(DueEntry{timer.due, handle, timer.start});
  std::push_heap(due_.begin(), due_.end(), Later);
}

void EventLoop::StopTimer(int handle) {
  if (handle < 0 || handle >= static_cast<int>(timers_.size())) return;
  timers_[handle].armed = false;
  ++timers_[handle].start;
}

void EventLoop::DeleteTimer(int handle) {
  if (handle < 0 || handle >= static_cast<int>(timers_.size())) return;
  StopTimer(handle);
  // The slot stays, since erasing it would shift the handles behind it; StartTimer refuses the
  // handle from now on.
  timers_[handle].deleted = true;
}

const EventLoop::DueEntry* EventLoop::Earliest() {
  while (!due_.empty()) {
    const DueEntry& top = due_.front();
    const Timer& timer = timers_[top.handle];
    if (timer.armed && timer.start == top.start) return &top;
    std::pop_heap(due_.begin(), due_.end(), Later);
    due_.pop_back();
  }
  return nullptr;
}

bool EventLoop::TimerArmed(int handle) const {
  return handle >= 0 && handle < static_cast<int>(timers_.size()) && timers_[handle].armed;
}

void EventLoop::WatchReadable(int fd, Callback callback) { AddWatch(fd, EPOLLIN, std::move(callback)); }

void EventLoop::WatchWritable(int fd, Callback callback) { AddWatch(fd, EPOLLOUT, std::move(callback)); }

void EventLoop::AddWatch(int fd, uint32_t events, Callback callback) {
  Unwatch(fd);
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  const bool alwaysReady = epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0 && errno == EPERM;
  watches_.push_back(Watch{fd, std::make_shared<Callback>(std::move(callback)), alwaysReady});
}

// A descriptor closed before it is unwatched has already left the epoll set; the removal then
// fails harmlessly.
void EventLoop::Unwatch(int fd) {
  const auto end = std::remove_if(watches_.begin(), watches_.end(), [fd](const Watch& w) { return w.fd == fd; });
  if (end == watches_.end()) return;
  watches_.erase(end, watches_.end());
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
}

bool EventLoop::Watching(int fd) const {
  return std::any_of(watches_.begin(), watches_.end(), [fd](const Watch& w) { return w.fd == fd; });
}

bool EventLoop::RunDueTimer() {
  const DueEntry* earliest = Earliest();
  if (earliest == nullptr || earliest->due > NowMs()) return false;
  const int handle = earliest->handle;
  std::pop_heap(due_.begin(), due_.end(), Later);
  due_.pop_back();
  timers_[handle].armed = false;
  const std::shared_ptr<Callback> callback = timers_[handle].callback;
  ++inTimer_;
  (*callback)();
  --inTimer_;
  return true;
}

int EventLoop::RunDueTimers() {
  int run = 0;
  while (run < kTimersPerPass && RunDueTimer()) ++run;
  return run;
}

int EventLoop::RunOnce(uint32_t waitMs) {
  int work = RunDueTimers();
  uint64_t now = NowMs();
  uint64_t wait = waitMs;
  if (const DueEntry* earliest = Earliest()) {
    wait = std::min<uint64_t>(wait, earliest->due > now ? earliest->due - now : 0);
  }
  std::vector<int> alwaysReady;
  for (const Watch& watch : watches_) {
    if (watch.alwaysReady) alwaysReady.push_back(watch.fd);
  }
  if (!alwaysReady.empty()) wait = 0;
  epoll_event events[kEventsPerPass];
  int ready = epoll_wait(epoll_, events, kEventsPerPass, static_cast<int>(wait));
  if (ready > 0) work += ready;
  for (int fd : alwaysReady) {
    if (ready < 0) ready = 0;
    if (ready < kEventsPerPass) events[ready++] = epoll_event{EPOLLIN, {.fd = fd}};
  }
  for (int i = 0; i < ready; ++i) {
    if ((events[i].events & (EPOLLIN | EPOLLOUT | EPOLLHUP | EPOLLERR)) == 0) continue;
    // An earlier callback of this pass may have unwatched the descriptor.
    const int fd = events[i].data.fd;
    auto found = std::find_if(watches_.begin(), watches_.end(), [fd](const Watch& w) { return w.fd == fd; });
    if (found == watches_.end()) continue;
    const std::shared_ptr<Callback> callback = found->callback;
    (*callback)();
  }
  return work + RunDueTimers();
}

void EventLoop::RunFor(uint32_t ms, const std::function<bool()>& stop) {
  const uint64_t end = NowMs() + ms;
  for (;;) {
    if (stop && stop()) return;
    uint64_t now = NowMs();
    if (now >= end) return;
    if (settleMs_ == 0) {
      RunOnce(static_cast<uint32_t>(std::min<uint64_t>(end - now, 50)));
      continue;
    }
    if (RunOnce(settleMs_) > 0) continue;
    // Idle for the settle time: on to the next timer, or to the end of the run.
    const DueEntry* earliest = Earliest();
    const uint64_t next = earliest != nullptr ? std::min(earliest->due, end) : end;
    if (next > now) virtualNow_ += next - now;
  }
}

}  // namespace qvhost
