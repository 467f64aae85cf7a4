// The driver's configuration keys (section "QUORVANE"): each with its kind, default, the range a
// host accepts and whether it is read per channel (at each open) or per process (at the first
// open). The driver reads its keys with these defaults; the native host checks a configuration
// against these ranges and offers these names when a key is misspelt.
#ifndef QUORVANE_DRIVER_KEYS_H
#define QUORVANE_DRIVER_KEYS_H

#include <stdint.h>

#include "quorvane/driver_abi.h"
#include "quorvane/line_timing.h"

// Kinds: QV_KEY_INTEGER is read as it stands; QV_KEY_FLAG is 0 or 1, any non-zero value reading
// as 1; QV_KEY_LINE_TIME is a break or pause in ms whose default follows the line speed
// (40000 / speed + 1, 33 without a speed), so its default here is only a stand-in for that rule;
// QV_KEY_LINE_TIMING is optional, a value outside its range counting as not given.
#define QV_KEY_INTEGER 0
#define QV_KEY_FLAG 1
#define QV_KEY_LINE_TIME 2
#define QV_KEY_LINE_TIMING 3

#define QV_KEY_PER_CHANNEL 0
#define QV_KEY_PER_PROCESS 1

#define QV_KEY_INT32_LOW (-2147483647 - 1)
#define QV_KEY_INT32_HIGH 2147483647

// The keys with numbers: X(NAME, KIND, DEFAULT, LOW, HIGH, SCOPE), in the order a channel's open
// reads them (the process-wide ones first).
#define QV_DRIVER_INT_KEY_LIST(X)                                                                        \
  X(TraceToLogFile, QV_KEY_FLAG, 0, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_PROCESS)             \
  X(ProgramPort, QV_KEY_INTEGER, 0, 0, 65535, QV_KEY_PER_PROCESS)                                        \
  X(DebugOnlyThisDevice, QV_KEY_INTEGER, 0, 0, 255, QV_KEY_PER_CHANNEL)                                  \
  X(CacheLiveTime, QV_KEY_INTEGER, 30000, 0, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)                      \
  X(CacheCleanTime, QV_KEY_INTEGER, 300000, 0, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)                    \
  X(MaxPollDelay, QV_KEY_INTEGER, 4000, 0, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)                        \
  X(TurnOffPoll, QV_KEY_FLAG, 0, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)                \
  X(ForceAllPolled, QV_KEY_FLAG, 0, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)             \
  X(ClearCacheAtInit, QV_KEY_FLAG, 1, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)           \
  X(ClearCacheAtModeChange, QV_KEY_FLAG, 1, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)     \
  X(ClearRxBufferOnSend, QV_KEY_FLAG, 1, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)        \
  X(ClearCacheAtEventFull, QV_KEY_FLAG, 1, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)      \
  X(AutoEvent, QV_KEY_FLAG, 1, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)                  \
  X(AlignBlockReads, QV_KEY_FLAG, 0, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)            \
  X(RejectedPollsBeforeOffLine, QV_KEY_INTEGER, 6, -32768, 32767, QV_KEY_PER_CHANNEL)                    \
  X(ShowTraceInHex, QV_KEY_FLAG, 0, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)             \
  X(ShowTraceDataOnly, QV_KEY_FLAG, 0, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)          \
  X(ShowTraceExtended, QV_KEY_FLAG, 0, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)          \
  X(NormaliseAllChannels, QV_KEY_FLAG, 0, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)       \
  X(SetRTCAtNormalise, QV_KEY_FLAG, 1, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)          \
  X(AllowSystemPollDisable, QV_KEY_FLAG, 0, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)     \
  X(StartupOffLineTime, QV_KEY_INTEGER, 0, 0, 32767999, QV_KEY_PER_CHANNEL)                              \
  X(SetPDelayTime, QV_KEY_INTEGER, 0, 0, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)                          \
  X(ReturnEventVariablesAtOnce, QV_KEY_FLAG, 0, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL) \
  X(SysMsgDelay, QV_KEY_INTEGER, 5000, 0, 32767999, QV_KEY_PER_CHANNEL)                                  \
  X(BreakTime, QV_KEY_LINE_TIME, 33, 0, QV_LINE_TIME_MAX_MS, QV_KEY_PER_CHANNEL)                         \
  X(PauseTime, QV_KEY_LINE_TIME, 33, 0, QV_LINE_TIME_MAX_MS, QV_KEY_PER_CHANNEL)                         \
  X(SetRTCAtInit, QV_KEY_FLAG, 0, QV_KEY_INT32_LOW, QV_KEY_INT32_HIGH, QV_KEY_PER_CHANNEL)               \
  X(RequestGap, QV_KEY_LINE_TIMING, 0, QV_GAP_MIN_MS, QV_LINE_TIMING_MAX_MS, QV_KEY_PER_CHANNEL)         \
  X(IdlePollPeriod, QV_KEY_LINE_TIMING, 0, QV_WAIT_MIN_MS, QV_LINE_TIMING_MAX_MS, QV_KEY_PER_CHANNEL)    \
  X(ResponseTimeout, QV_KEY_LINE_TIMING, 0, QV_WAIT_MIN_MS, QV_LINE_TIMING_MAX_MS, QV_KEY_PER_CHANNEL)

// The keys with texts: X(NAME, "DEFAULT", SCOPE).
#define QV_DRIVER_TEXT_KEY_LIST(X)                       \
  X(ChannelControlFile, "", QV_KEY_PER_PROCESS)          \
  X(ProgramPortAddress, "127.0.0.1", QV_KEY_PER_PROCESS) \
  X(GlobalRTCSet, "02:30:00", QV_KEY_PER_CHANNEL)

typedef struct QvDriverIntKey {
  const char* name;
  int kind;
  int32_t defaultValue;
  int32_t low;
  int32_t high;
  int scope;
} QvDriverIntKey;

typedef struct QvDriverTextKey {
  const char* name;
  const char* defaultText;
  int scope;
} QvDriverTextKey;

#define QV_INT_KEY_ENTRY_(name, kind, defaultValue, low, high, scope) {#name, kind, defaultValue, low, high, scope},
#define QV_TEXT_KEY_ENTRY_(name, defaultText, scope) {#name, defaultText, scope},

// The tables, for a host that walks them (a C++ host may also build its own from the lists).
static const QvDriverIntKey kQvDriverIntKeys[] = {QV_DRIVER_INT_KEY_LIST(QV_INT_KEY_ENTRY_)};
static const QvDriverTextKey kQvDriverTextKeys[] = {QV_DRIVER_TEXT_KEY_LIST(QV_TEXT_KEY_ENTRY_)};

#undef QV_INT_KEY_ENTRY_
#undef QV_TEXT_KEY_ENTRY_

#endif
