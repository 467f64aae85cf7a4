// The line's timing rule: which wait the driver takes when, from the line timing keys
// ("RequestGap", "IdlePollPeriod", "ResponseTimeout") and the driver information block's request
// period and response time-out. The driver times its line with it; a host that reckons how long an
// exchange may take (how soon a value is stale) reckons with the same.
#ifndef QUORVANE_LINE_TIMING_H
#define QUORVANE_LINE_TIMING_H

#include <stdint.h>

#include "quorvane/driver_abi.h"

// A key that is not set, or is set outside its range: the information block's figure applies.
#define QV_TIMING_NOT_GIVEN (-1)

// The lowest value the keys take (the highest is QV_LINE_TIMING_MAX_MS): the gap may be 0, the next
// request following at once (the break and pause still go before it); an idle poll period or a
// response time-out of 0 would poll without pause or give every exchange up at once.
#define QV_GAP_MIN_MS 0
#define QV_WAIT_MIN_MS 1

// The keys as taken: each a value in its range, or QV_TIMING_NOT_GIVEN.
typedef struct QvLineTimingKeys {
  int64_t requestGap;
  int64_t idlePollPeriod;
  int64_t responseTimeout;
} QvLineTimingKeys;

// The waits, in ms.
typedef struct QvLineTiming {
  uint32_t requestGap;       // from an answer taken, or an exchange given up, to the next tick
  uint32_t idlePollPeriod;   // after a tick that asked the line nothing but an event poll, or nothing
  uint32_t responseTimeout;  // how long an exchange waits for its answer
  uint32_t idleWait;         // what an idle line waits: the idle poll period, never less than the gap
} QvLineTiming;

// A configured value as the driver takes it: the value when it is from low to high, else not given.
static inline int64_t QvTimingKeyTaken(int64_t configured, int64_t low, int64_t high) {
  return configured < low || configured > high ? QV_TIMING_NOT_GIVEN : configured;
}

// The waits from the keys as taken and the information block's figures. A line that needs a long
// gap needs it after a poll too, so the idle wait is never shorter than the gap.
static inline QvLineTiming QvLineTimingOf(QvLineTimingKeys keys, uint32_t requestPeriod, uint32_t responseTimeout) {
  QvLineTiming timing;
  timing.requestGap = keys.requestGap != QV_TIMING_NOT_GIVEN ? (uint32_t)keys.requestGap : requestPeriod;
  timing.idlePollPeriod = keys.idlePollPeriod != QV_TIMING_NOT_GIVEN ? (uint32_t)keys.idlePollPeriod : requestPeriod;
  timing.responseTimeout =
      keys.responseTimeout != QV_TIMING_NOT_GIVEN ? (uint32_t)keys.responseTimeout : responseTimeout;
  timing.idleWait = timing.idlePollPeriod > timing.requestGap ? timing.idlePollPeriod : timing.requestGap;
  return timing;
}

// An event poll that is overdue is forced past queued requests only once a whole idle wait and this
// much more have passed: the driver holds MaxPollDelay to at least this floor.
#define QV_POLL_FLOOR_MARGIN_MS 1000u

// The longest an event poll waits behind queued requests, from the configured MaxPollDelay.
static inline uint32_t QvMaxPollDelayOf(const QvLineTiming* timing, uint32_t configured) {
  const uint32_t floor = timing->idleWait + QV_POLL_FLOOR_MARGIN_MS;
  return configured > floor ? configured : floor;
}

// The wait before the next tick: the idle wait after a tick that sent nothing (or only an event poll)
// when no request has been queued since, else the gap.
static inline uint32_t QvNextTickWait(const QvLineTiming* timing, int idleTick) {
  return idleTick ? timing->idleWait : timing->requestGap;
}

#endif
