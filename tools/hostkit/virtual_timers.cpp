/*
 * Answers the driver's timer and time calls from a clock that moves only when told to. Timers live
 * in a vector and are named by index; NextDue picks one and Fire runs it.
 */
#include "virtual_timers.h"

namespace qvkit {

VirtualTimer* VirtualTimers::TimerAt(intptr_t handle) {
  if (handle < 0 || static_cast<size_t>(handle) >= timers.size()) return nullptr;
  return &timers[static_cast<size_t>(handle)];
}

const VirtualTimer* VirtualTimers::TimerOf(int16_t handle) const {
  if (handle < 0 || static_cast<size_t>(handle) >= timers.size()) return nullptr;
  return &timers[static_cast<size_t>(handle)];
}

intptr_t VirtualTimers::Service(int32_t code, intptr_t a, intptr_t b) {
  switch (code) {
    case QV_SERVICE_TIMER_CREATE: {
      const int index = timerCreates++;
      // A refused create still counts but adds no timer: with failTimerCreateAt 1, the second
      // create returns -1 and the third gets handle 1.
      if (index == failTimerCreateAt) return -1;
      VirtualTimer timer;
      timer.channel = static_cast<int32_t>(a);
      timer.callback = reinterpret_cast<QvChannelCallback>(reinterpret_cast<void (*)()>(b));
      timers.push_back(timer);
      return static_cast<intptr_t>(timers.size() - 1);
    }
    case QV_SERVICE_TIMER_START:
      if (VirtualTimer* timer = TimerAt(a)) {
        timer->armed = true;
        timer->due = now_ + static_cast<uint32_t>(b);
        timer->lastStartMs = static_cast<uint32_t>(b);
        ++timer->starts;
      }
      return 0;
    case QV_SERVICE_TIMER_STOP:
      if (VirtualTimer* timer = TimerAt(a)) {
        timer->armed = false;
        ++timer->stops;
      }
      return 0;
    case QV_SERVICE_TIMER_DELETE:
      // The entry stays in the vector, so the other timers keep their handles.
      if (VirtualTimer* timer = TimerAt(a)) {
        timer->armed = false;
        timer->deleted = true;
      }
      return 0;
    case QV_SERVICE_TIME_NOW:
      return static_cast<intptr_t>(Now());
    case QV_SERVICE_TIME_SINCE:
      // The 32-bit subtraction stays right across a wrap: from 0xFFFFFFF0 to 0x10 gives 32.
      return static_cast<intptr_t>(static_cast<uint32_t>(Now() - static_cast<uint32_t>(b)));
    default:
      return 0;
  }
}

VirtualTimer* VirtualTimers::NextDue(uint64_t target) {
  VirtualTimer* first = nullptr;
  for (VirtualTimer& candidate : timers) {
    // On equal due times the lower handle goes first.
    if (candidate.armed && candidate.due <= target && (!first || candidate.due < first->due)) first = &candidate;
  }
  return first;
}

void VirtualTimers::Fire(VirtualTimer& timer) {
  if (timer.due > now_) now_ = timer.due;
  // Disarmed before the callback so that the callback can start the timer again; the timer is not
  // touched afterwards, as a create in there may reallocate the vector.
  timer.armed = false;
  timer.callback(timer.channel);
}

}  // namespace qvkit
