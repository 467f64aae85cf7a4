#include "event_loop.h"

#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qvhost {
namespace {

uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace

// Events taken from epoll in one pass; more ready descriptors are taken in the next pass.
constexpr int kEventsPerPass = 64;

EventLoop::EventLoop() : start_(MonotonicMs()), epoll_(epoll_create1(EPOLL_CLOEXEC)) {}

EventLoop::~EventLoop() {
  if (epoll_ >= 0) close(epoll_);
}

uint64_t EventLoop::ClockMs() const { return clock_ ? clock_() : MonotonicMs(); }

uint64_t EventLoop::NowMs() const { return ClockMs() - start_; }

void EventLoop::UseClock(Clock clock) {
  clock_ = std::move(clock);
  start_ = ClockMs();
}

int EventLoop::CreateTimer(Callback callback) {
  Timer timer;
  timer.callback = std::make_shared<Callback>(std::move(callback));
  timers_.push_back(std::move(timer));
  return static_cast<int>(timers_.size() - 1);
}

void EventLoop::StartTimer(int handle, uint32_t ms) {
  if (handle < 0 || handle >= static_cast<int>(timers_.size()) || timers_[handle].deleted) return;
  timers_[handle].armed = true;
  timers_[handle].due = NowMs() + ms;
}

void EventLoop::StopTimer(int handle) {
  if (handle >= 0 && handle < static_cast<int>(timers_.size())) timers_[handle].armed = false;
}

void EventLoop::DeleteTimer(int handle) {
  if (handle < 0 || handle >= static_cast<int>(timers_.size())) return;
  timers_[handle].armed = false;
  timers_[handle].deleted = true;
}

bool EventLoop::TimerArmed(int handle) const {
  return handle >= 0 && handle < static_cast<int>(timers_.size()) && timers_[handle].armed;
}

void EventLoop::WatchReadable(int fd, Callback callback) {
  Unwatch(fd);
  epoll_event event{};
  event.events = EPOLLIN;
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
  const uint64_t now = NowMs();
  int best = -1;
  for (int i = 0; i < static_cast<int>(timers_.size()); ++i) {
    const Timer& timer = timers_[i];
    if (timer.armed && timer.due <= now && (best < 0 || timer.due < timers_[best].due)) best = i;
  }
  if (best < 0) return false;
  timers_[best].armed = false;
  const std::shared_ptr<Callback> callback = timers_[best].callback;
  (*callback)();
  return true;
}

void EventLoop::RunDueTimers() {
  for (int run = 0; run < kTimersPerPass && RunDueTimer(); ++run) {
  }
}

void EventLoop::RunOnce(uint32_t waitMs) {
  RunDueTimers();
  uint64_t now = NowMs();
  uint64_t wait = waitMs;
  for (const Timer& timer : timers_) {
    if (timer.armed) wait = std::min<uint64_t>(wait, timer.due > now ? timer.due - now : 0);
  }
  std::vector<int> alwaysReady;
  for (const Watch& watch : watches_) {
    if (watch.alwaysReady) alwaysReady.push_back(watch.fd);
  }
  if (!alwaysReady.empty()) wait = 0;
  epoll_event events[kEventsPerPass];
  int ready = epoll_wait(epoll_, events, kEventsPerPass, static_cast<int>(wait));
  for (int fd : alwaysReady) {
    if (ready < 0) ready = 0;
    if (ready < kEventsPerPass) events[ready++] = epoll_event{EPOLLIN, {.fd = fd}};
  }
  for (int i = 0; i < ready; ++i) {
    if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) continue;
    // An earlier callback of this pass may have unwatched the descriptor.
    const int fd = events[i].data.fd;
    auto found = std::find_if(watches_.begin(), watches_.end(), [fd](const Watch& w) { return w.fd == fd; });
    if (found == watches_.end()) continue;
    const std::shared_ptr<Callback> callback = found->callback;
    (*callback)();
  }
  RunDueTimers();
}

void EventLoop::RunFor(uint32_t ms, const std::function<bool()>& stop) {
  const uint64_t end = NowMs() + ms;
  for (;;) {
    if (stop && stop()) return;
    uint64_t now = NowMs();
    if (now >= end) return;
    RunOnce(static_cast<uint32_t>(std::min<uint64_t>(end - now, 50)));
  }
}

}  // namespace qvhost
