/*
 * Chooses the wait before a channel's next tick and arms its request timer; StartNextTick records
 * an idle wait and its start, which NoteRequestQueued uses to shorten it.
 */
#include "engine/line_timing.h"

#include "host/host_ops.h"
#include "records/channel.h"
#include "records/driver_info.h"

namespace qv {

uint32_t RequestGap(const Channel& channel) {
  // A separate flag marks this key as given, so a gap of 0 can be set; for the other two settings
  // 0 means not set.
  return channel.RequestGapGiven != 0 ? channel.RequestGapSetting : Info().requestPeriod;
}

uint32_t IdlePollPeriod(const Channel& channel) {
  return channel.IdlePollPeriodSetting != 0 ? channel.IdlePollPeriodSetting : Info().requestPeriod;
}

uint32_t ResponseTimeout(const Channel& channel) {
  return channel.ResponseTimeoutSetting != 0 ? channel.ResponseTimeoutSetting : Info().responseTimeout;
}

uint32_t IdleWait(const Channel& channel) {
  const uint32_t period = IdlePollPeriod(channel);
  const uint32_t gap = RequestGap(channel);
  return period > gap ? period : gap;
}

void StartNextTick(Channel& channel) {
  const bool idle = channel.LastTickIdle != 0 && channel.RequestQueuedSinceTick == 0;
  channel.IdleWaiting = idle ? 1 : 0;
  if (idle) channel.IdleWaitStart = host::TimeNow();
  host::TimerStart(channel.RequestTimerHandle, idle ? IdleWait(channel) : RequestGap(channel));
}

void NoteRequestQueued(Channel& channel) {
  // Set before the early return, so a request queued mid-exchange still rules out the idle wait.
  channel.RequestQueuedSinceTick = 1;
  if (channel.IdleWaiting == 0) return;
  const uint32_t gap = RequestGap(channel);
  if (IdleWait(channel) <= gap) return;
  channel.IdleWaiting = 0;
  const uint32_t waited = host::TimeSince(channel.IdleWaitStart);
  // With a gap of 50, 20 waited leaves 30; 80 waited gives 0, where the unsigned subtraction would
  // wrap.
  host::TimerStart(channel.RequestTimerHandle, waited < gap ? gap - waited : 0);
}

}  // namespace qv
