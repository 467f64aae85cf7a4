// The line's timing: the waits between exchanges and the response time-out, from the channel's
// keys or, when a key is not set, from the driver information block, by the rule the hosts reckon
// with too (quorvane/line_timing.h).
#pragma once
#include <cstdint>

#include "quorvane/line_timing.h"

namespace qv {

struct Channel;

// All of the line's waits at once.
QvLineTiming LineTimingOf(const Channel& channel);

// The wait from an answer taken, or an exchange given up, to the next tick.
uint32_t RequestGap(const Channel& channel);
// The wait after a tick that asked the line nothing but an event poll, or nothing at all.
uint32_t IdlePollPeriod(const Channel& channel);
// How long an exchange waits for its answer.
uint32_t ResponseTimeout(const Channel& channel);
// What an idle line waits: the idle poll period, and never less than the request gap (a line that
// needs a long gap needs it after a poll too).
uint32_t IdleWait(const Channel& channel);
// Arms the request timer for the tick after the exchange just ended, or after a tick that sent
// nothing: IdleWait() after an idle tick when no request has been queued since, else the request
// gap.
void StartNextTick(Channel& channel);
// A request was queued: the exchange under way is followed by the request gap, and a tick waiting
// out the idle poll period comes once the request gap has passed instead.
void NoteRequestQueued(Channel& channel);

}  // namespace qv
