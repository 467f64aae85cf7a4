/*
 * Keeps the words a unit reports, each with flags and a time stamp, and decides from these how
 * long a word counts as fresh. StoreUnitWords and ClearUnitCache write flags and stamps,
 * WordIsFresh reads them, and the timer drops the valid flag of words grown too old.
 * CacheCleanTimer ages the units in use, then decides on a clock broadcast, which it only requests
 * through RtcSetRequest.
 */
#include "engine/cache.h"

#include <cstring>

#include "diag/log.h"
#include "host/host_ops.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/unit.h"

namespace qv {
namespace {

void AgeWords(const Channel& channel, Unit& unit) {
  for (int word = 0; word < kUnitWords; ++word) {
    // WordIsFresh accepts event-driven words at any age, so ageing must leave them valid too.
    if ((unit.WordFlags[word] & WORD_EVENT) != 0) continue;
    if (host::TimeSince(unit.WordTime[word]) > channel.CacheLiveTime) {
      // Only the valid bit goes; WORD_READ_FOR_WRITE must survive, as EncodeValueWrite uses it to
      // tell that its read was already tried.
      unit.WordFlags[word] = static_cast<uint8_t>(unit.WordFlags[word] & ~WORD_VALID);
    }
  }
}

void AgeCache(Channel& channel) {
  if (channel.Units == nullptr) return;
  for (int index = 0; index < channel.UnitCount; ++index) {
    Unit& unit = channel.Units[index];
    if (unit.InUse != 0) AgeWords(channel, unit);
  }
}

void RequestClockBroadcast(Channel& channel, unsigned weekday) {
  channel.RtcSetRequest = 1;
  channel.RtcLastWeekday = static_cast<int16_t>(weekday);
}

// Decides whether all clocks on the line are to be set: once after initialisation when asked for,
// then every RtcMinutes in interval mode, or once a day at RtcMinutes after midnight.
void DecideClockBroadcast(Channel& channel) {
  const platform::LocalTime local = platform::Now();
  const int64_t now = int64_t{local.hour} * 60 + local.minute;
  if (channel.SetRTCAtInit != 0) {
    // Also records today's weekday, so the daily branch below does not request a second broadcast
    // today.
    RequestClockBroadcast(channel, local.weekday);
    channel.SetRTCAtInit = 0;
  }
  if (channel.RtcIntervalMode != 0) {
    // Counts whole seconds per timer run: with CacheCleanTime 10000 and RtcMinutes 2, the 13th run
    // reaches 130, above 120, and requests.
    channel.RtcIntervalSeconds += channel.CacheCleanTime / 1000;
    if (int64_t{channel.RtcIntervalSeconds} > int64_t{channel.RtcMinutes} * 60) {
      RequestClockBroadcast(channel, local.weekday);
      channel.RtcIntervalSeconds = 0;
    }
  } else if (now >= channel.RtcMinutes && int64_t{local.weekday} != channel.RtcLastWeekday) {
    // The first decision after the channel opened only records the day.
    if (channel.RtcLastWeekday != -1) channel.RtcSetRequest = 1;
    channel.RtcLastWeekday = static_cast<int16_t>(local.weekday);
  }
}

}  // namespace

bool StoreUnitWords(Channel& channel, Unit& unit, int firstWord, int count, const uint8_t* bytes, bool eventReport) {
  if (firstWord < 0 || count < 0) return false;
  const uint32_t now = host::TimeNow();
  const bool markEvent = eventReport && channel.AutoEvent != 0 && channel.ForceAllPolled == 0;
  const bool fits = count <= kUnitWords - firstWord;
  // With 250 words in the table, firstWord 245 and count 10 store five words and return false.
  const int stored = fits ? count : (firstWord < kUnitWords ? kUnitWords - firstWord : 0);
  for (int i = 0; i < stored; ++i) {
    const int word = firstWord + i;
    unit.Words[word][0] = bytes[2 * i];
    unit.Words[word][1] = bytes[2 * i + 1];
    // The word's arrival settles a bit write's pending read; an earlier WORD_EVENT is kept.
    uint8_t flags = static_cast<uint8_t>((unit.WordFlags[word] | WORD_VALID) & ~WORD_READ_FOR_WRITE);
    if (markEvent) flags |= WORD_EVENT;
    unit.WordFlags[word] = flags;
    unit.WordTime[word] = now;
  }
  return fits;
}

void ClearUnitCache(Channel& channel, Unit& unit) {
  const uint32_t now = host::TimeNow();
  // Wipes event and read-for-write marks as well; the word values stay but no longer count as
  // valid.
  std::memset(unit.WordFlags, 0, sizeof unit.WordFlags);
  for (uint32_t& stamp : unit.WordTime) stamp = now;
  channel.Stats.cacheCleared = channel.Stats.cacheCleared + 1;
}

bool WordIsFresh(const Channel& channel, const Unit& unit, int word) {
  if (word < 0 || word >= kUnitWords) return false;
  const uint8_t flags = unit.WordFlags[word];
  if ((flags & WORD_VALID) == 0) return false;
  if ((flags & WORD_EVENT) != 0) return true;
  return host::TimeSince(unit.WordTime[word]) <= channel.CacheLiveTime;
}

void RaiseSysMsg(Channel& channel, Unit& unit, unsigned code) {
  const unsigned index = code < kSysMsgCodes ? code : kSysMsgCodes - 1;
  unit.SysMsgState[index] = 1;
  // Raising a code again restarts its hold at the full delay.
  unit.SysMsgHold[index] = channel.SysMsgDelay;
}

void QV_CALL CacheCleanTimer(int32_t number) {
  Channel* channel = ChannelAt(number);
  // Without a channel the timer is not restarted.
  if (channel == nullptr) return;
  LogTrace(channel, "Enter CacheCleanTimer");
  AgeCache(*channel);
  DecideClockBroadcast(*channel);
  host::TimerStart(channel->CacheCleanTimerHandle, channel->CacheCleanTime);
  LogTrace(channel, "Exit CacheCleanTimer");
}

}  // namespace qv
