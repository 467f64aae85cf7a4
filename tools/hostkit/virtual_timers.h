// The host's service function on a virtual clock: timers that fire only when the clock is moved on,
// and the millisecond time base. Nothing reads the real clock.
#pragma once
#include <cstdint>
#include <vector>

#include "quorvane/driver_abi.h"

namespace qvkit {

struct VirtualTimer {
  int32_t channel = -1;
  QvChannelCallback callback = nullptr;
  bool armed = false;
  uint64_t due = 0;
  uint32_t lastStartMs = 0;
  bool deleted = false;
  int starts = 0;
  int stops = 0;
};

class VirtualTimers {
 public:
  static constexpr uint64_t kStartMs = 1000;

  // The service codes (QV_SERVICE_...): a timer's handle is its place in timers.
  intptr_t Service(int32_t code, intptr_t a, intptr_t b);

  uint32_t Now() const { return static_cast<uint32_t>(now_); }
  void SetNow(uint64_t ms) { now_ = ms; }
  const VirtualTimer* TimerOf(int16_t handle) const;
  // The armed timer due first, at target at the latest (null: none).
  VirtualTimer* NextDue(uint64_t target);
  // Moves the clock to the timer's due time (never back), disarms it and runs its callback.
  void Fire(VirtualTimer& timer);

  std::vector<VirtualTimer> timers;
  int failTimerCreateAt = -1;  // the n-th create (from 0) returns -1
  int timerCreates = 0;
  uint64_t now_ = kStartMs;

 private:
  VirtualTimer* TimerAt(intptr_t handle);
};

}  // namespace qvkit
