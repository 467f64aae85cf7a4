#include "event_loop.h"

#include <poll.h>
#include <time.h>

#include <algorithm>

namespace qvhost {
namespace {

uint64_t MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace

EventLoop::EventLoop() : start_(MonotonicMs()) {}

uint64_t EventLoop::ClockMs() const { return clock_ ? clock_() : MonotonicMs(); }

uint64_t EventLoop::NowMs() const { return ClockMs() - start_; }

void EventLoop::UseClock(Clock clock) {
  clock_ = std::move(clock);
  start_ = ClockMs();
}

int EventLoop::CreateTimer(Callback callback) {
  Timer timer;
  timer.callback = std::move(callback);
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
  watches_.push_back(Watch{fd, std::move(callback)});
}

void EventLoop::Unwatch(int fd) {
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [fd](const Watch& w) { return w.fd == fd; }),
                 watches_.end());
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
  Callback callback = timers_[best].callback;  // the callback may create timers
  callback();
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
  std::vector<pollfd> fds;
  fds.reserve(watches_.size());
  for (const Watch& watch : watches_) fds.push_back(pollfd{watch.fd, POLLIN, 0});
  int ready = poll(fds.data(), fds.size(), static_cast<int>(wait));
  if (ready > 0) {
    for (const pollfd& entry : fds) {
      if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      auto found = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) { return w.fd == entry.fd; });
      if (found == watches_.end()) continue;
      Callback callback = found->callback;
      callback();
    }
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
