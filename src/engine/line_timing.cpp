#include "engine/line_timing.h"

#include "host/host_ops.h"
#include "quorvane/line_timing.h"
#include "records/channel.h"
#include "records/driver_info.h"

namespace qv {
namespace {

int64_t Given(bool given, uint32_t setting) { return given ? static_cast<int64_t>(setting) : QV_TIMING_NOT_GIVEN; }

}  // namespace

// The channel's keys as its open took them (RequestGapGiven 0, or a setting of 0, for a key not
// given), against the information block as it is now.
QvLineTiming LineTimingOf(const Channel& channel) {
  QvLineTimingKeys keys;
  keys.requestGap = Given(channel.RequestGapGiven != 0, channel.RequestGapSetting);
  keys.idlePollPeriod = Given(channel.IdlePollPeriodSetting != 0, channel.IdlePollPeriodSetting);
  keys.responseTimeout = Given(channel.ResponseTimeoutSetting != 0, channel.ResponseTimeoutSetting);
  return QvLineTimingOf(keys, Info().requestPeriod, Info().responseTimeout);
}

uint32_t RequestGap(const Channel& channel) { return LineTimingOf(channel).requestGap; }

uint32_t IdlePollPeriod(const Channel& channel) { return LineTimingOf(channel).idlePollPeriod; }

uint32_t ResponseTimeout(const Channel& channel) { return LineTimingOf(channel).responseTimeout; }

uint32_t IdleWait(const Channel& channel) { return LineTimingOf(channel).idleWait; }

void StartNextTick(Channel& channel) {
  const bool idle = channel.LastTickIdle != 0 && channel.RequestQueuedSinceTick == 0;
  channel.IdleWaiting = idle ? 1 : 0;
  if (idle) channel.IdleWaitStart = host::TimeNow();
  const QvLineTiming timing = LineTimingOf(channel);
  host::TimerStart(channel.RequestTimerHandle, QvNextTickWait(&timing, idle ? 1 : 0));
}

void NoteRequestQueued(Channel& channel) {
  channel.RequestQueuedSinceTick = 1;
  if (channel.IdleWaiting == 0) return;
  const QvLineTiming timing = LineTimingOf(channel);
  const uint32_t gap = timing.requestGap;
  if (timing.idleWait <= gap) return;
  channel.IdleWaiting = 0;
  const uint32_t waited = host::TimeSince(channel.IdleWaitStart);
  host::TimerStart(channel.RequestTimerHandle, waited < gap ? gap - waited : 0);
}

}  // namespace qv
