#include "read_pacer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "driver_key_ranges.h"
#include "host_line_timing.h"
#include "quorvane/driver_codes.h"
#include "quorvane/driver_keys.h"

namespace qvhost {
namespace {

// Reads the driver answers from its own tables, never with an exchange: selections, a unit's mode
// and messages, program answers, the count of units on line.
bool AnsweredFromTables(int32_t utype) {
  switch (utype) {
    case QV_UT_ISA:
    case QV_UT_RSA:
    case QV_UT_MODE:
    case QV_UT_SYSMSG:
    case QV_UT_SYSMSGD:
    case QV_UT_PROGRAM:
    case QV_UT_ONLINE:
      return true;
    default:
      return false;
  }
}

// Words the unit reports as events: once read, the driver keeps them current from its polls.
bool KeptByEvents(int32_t utype) {
  return utype == QV_UT_INTEGEREVENT || utype == QV_UT_DIGITALEVENT || utype == QV_UT_REALEVENT;
}

// Words read from the unit when the cached copy is older than CacheLiveTime.
bool CachedWord(int32_t utype) {
  return utype == QV_UT_INTEGERPOLLED || utype == QV_UT_DIGITALPOLLED || utype == QV_UT_REALPOLLED;
}

}  // namespace

ReadPacer::ReadPacer(Host& host) : host_(host) {
  serveTimer_ = host_.Loop().CreateTimer([this] { ServeAll(); });
}

ReadPacer::~ReadPacer() { host_.Loop().DeleteTimer(serveTimer_); }

// The driver's key as it reads it: the host's text, or the default of the key table.
int32_t ReadPacer::IntKey(const char* name) const {
  if (const std::optional<int32_t> given = GivenKey(name)) return *given;
  for (const QvDriverIntKey& key : kQvDriverIntKeys) {
    if (std::strcmp(key.name, name) == 0) return key.defaultValue;
  }
  return 0;
}

std::optional<int32_t> ReadPacer::GivenKey(const char* name) const {
  const std::string* text = host_.Param(name);
  if (text == nullptr) return std::nullopt;
  long value = 0;
  if (!ReadDriverInt(*text, value) || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

ReadPacer::Timing ReadPacer::ReadTiming() const {
  const QvLineTiming line = HostLineTiming(host_, HostTimingKeys(host_));
  Timing timing;
  timing.gapMs = line.requestGap;
  timing.responseTimeoutMs = line.responseTimeout;
  timing.pollDelayMs = QvMaxPollDelayOf(&line, static_cast<uint32_t>(std::max(IntKey("MaxPollDelay"), 0)));
  timing.cacheLiveMs = static_cast<uint64_t>(std::max(IntKey("CacheLiveTime"), 0));
  timing.forceAllPolled = IntKey("ForceAllPolled") != 0;
  return timing;
}

void ReadPacer::Queue(int channel, int16_t unitIndex, int32_t utype, uint32_t uaddr, int8_t dataType, int16_t count,
                      std::function<void(Request&)> done) {
  Line& line = lines_[channel];
  line.held.push_back(HeldRead{unitIndex, utype, uaddr, dataType, count, std::move(done)});
  line.due = true;
  line.queued = true;
  host_.Loop().StartTimer(serveTimer_, 0);
}

void ReadPacer::SetStartUpUnderWay(int channel, bool underWay) {
  Line& line = lines_[channel];
  if (line.unpaced == underWay) return;
  line.unpaced = underWay;
  line.holding = false;
  line.due = true;
  line.queued = true;
  host_.Loop().StartTimer(serveTimer_, 0);
}

void ReadPacer::Drop(int channel) { lines_.erase(channel); }

size_t ReadPacer::Held(int channel) const {
  const auto line = lines_.find(channel);
  return line == lines_.end() ? 0 : line->second.held.size();
}

// Whether the driver will take an exchange for the read, judged from what its last read showed:
// parameters always do, and a word the unit's answer last brought does once its cached copy has
// aged past CacheLiveTime (it is looked at in the next tick). A read not made yet, or that failed,
// and a word the driver last answered from a cache another read keeps fresh, go as they come. A
// wrong guess costs little: a read that needed the line after all takes a tick of its own, one
// that did not leaves its tick to an event poll.
bool ReadPacer::NeedsLine(const Line& line, const HeldRead& read, uint64_t nowMs) const {
  if (AnsweredFromTables(read.utype)) return false;
  const auto found = line.learned.find(ReadKey{read.unitIndex, read.utype, read.uaddr});
  if (found == line.learned.end() || !found->second.good) return false;
  const bool cached = CachedWord(read.utype) || (KeptByEvents(read.utype) && timing_.forceAllPolled);
  if (KeptByEvents(read.utype) && !cached) return false;
  if (!cached) return true;  // parameters: every read is an exchange
  const uint64_t fromLine = found->second.fromLineMs;
  return fromLine != 0 && nowMs + timing_.gapMs + kExchangeAllowanceMs >= fromLine + timing_.cacheLiveMs;
}

void ReadPacer::Hand(int channel, Line& line, HeldRead read, bool needsLine) {
  if (needsLine) ++line.needingLineHanded;
  const ReadKey key{read.unitIndex, read.utype, read.uaddr};
  host_.Submit(channel, QV_CTDRV_READ, read.unitIndex, read.utype, read.uaddr, read.dataType, read.count, nullptr, 0,
               [this, channel, key, needsLine, done = std::move(read.done)](Request& request) {
                 const auto found = lines_.find(channel);
                 if (found != lines_.end()) {
                   Line& line = found->second;
                   Learned& learned = line.learned[key];
                   learned.good = request.dcb.driverError == 0;
                   // The driver answers a read from its cache in its tick (a timer), and a read it
                   // took to the line when the unit's answer arrives (the port).
                   const uint64_t now = host_.Loop().NowMs();
                   if (learned.good && !host_.Loop().InTimerCallback()) {
                     learned.fromLineMs = now;
                   } else if (learned.good && now >= learned.fromLineMs + timing_.cacheLiveMs) {
                     learned.fromLineMs = 0;  // fresh from the cache long after: another read keeps it
                   }
                   if (needsLine && line.needingLineHanded > 0) --line.needingLineHanded;
                   line.due = true;
                   // Not from inside the driver's call: the next read goes from the loop, at once.
                   host_.Loop().StartTimer(serveTimer_, 0);
                 }
                 done(request);
               });
}

// The driver's polls (and the normalises that stand for them) are counted in its statistics; a
// change since the last look means a poll went out after that look.
void ReadPacer::Look(int channel, Line& line, uint64_t nowMs) {
  const DriverStats stats = host_.Statistics(channel);
  const int32_t polls = stats.eventQueuePolls + stats.eventQueueNormalise;
  if (line.polls < 0) {
    // First look: when the last poll was is not known, so it is taken as long ago.
    line.pollMs = 0;
  } else if (polls != line.polls) {
    line.pollMs = line.lookedMs;
    line.holding = false;
  }
  line.polls = polls;
  line.lookedMs = nowMs;
}

// The read handed now goes in the next tick, unless writes queued meanwhile go first. If the poll
// would be forced within kSpareTicks ticks after that one, a write queued for such a tick would
// wait behind it: so the next tick is left to the poll instead, and kSpareTicks - 1 writes may
// still take a tick each before the poll without meeting a forced one.
bool ReadPacer::PollDueSoon(const Line& line, uint64_t nowMs) const {
  const uint64_t lastSpareTick = nowMs + (kSpareTicks + 1) * timing_.gapMs + kSpareTicks * kExchangeAllowanceMs;
  return lastSpareTick > line.pollMs + timing_.pollDelayMs;
}

void ReadPacer::Serve(int channel, Line& line) {
  const uint64_t now = host_.Loop().NowMs();
  if (line.polls < 0 || now >= line.lookedMs + kLookMs) Look(channel, line, now);
  // Reads answered from the driver's tables and cache go at once, in their order: they take no tick.
  // So does every read while a start-up is under way. The reads held are looked through again when
  // more are queued, and every kLookMs (a cached copy ages, a read is learnt).
  bool waitingForLine = !line.held.empty();
  const bool walk = line.queued || now >= line.walkedMs + kLookMs;
  if (walk) {
    waitingForLine = false;
    line.queued = false;
    line.walkedMs = now;
  }
  for (auto read = line.held.begin(); walk && read != line.held.end();) {
    const bool needsLine = NeedsLine(line, *read, now);
    if (needsLine && !line.unpaced) {
      waitingForLine = true;
      ++read;
      continue;
    }
    HeldRead handed = std::move(*read);
    read = line.held.erase(read);
    Hand(channel, line, std::move(handed), needsLine);
  }
  line.watching = waitingForLine;
  if (!waitingForLine || line.needingLineHanded > 0) return;
  if (line.holding) {
    // A tick that had a write or a start-up to send instead of the poll: once an exchange and its
    // gap have passed without a poll, the reads go on.
    if (now < line.holdSinceMs + 2 * timing_.gapMs + timing_.responseTimeoutMs + kExchangeAllowanceMs) return;
    line.holding = false;
    line.pollMs = now;
  } else if (PollDueSoon(line, now)) {
    line.holding = true;
    line.holdSinceMs = now;
    return;
  }
  const auto next = std::find_if(line.held.begin(), line.held.end(),
                                 [&](const HeldRead& read) { return NeedsLine(line, read, now); });
  if (next == line.held.end()) return;  // none needs the line any more: they go at the next walk
  HeldRead handed = std::move(*next);
  line.held.erase(next);
  Hand(channel, line, std::move(handed), true);
}

void ReadPacer::ServeAll() {
  const uint64_t now = host_.Loop().NowMs();
  if (!timingRead_ || now >= timingReadMs_ + kLookMs) {
    timing_ = ReadTiming();
    timingReadMs_ = now;
    timingRead_ = true;
  }
  bool looking = false;
  for (auto& [channel, line] : lines_) {
    if (!line.due && !line.holding && !line.watching) continue;
    line.due = false;
    Serve(channel, line);
    looking = looking || line.holding || line.watching;
  }
  // A line with reads held back looks at the driver's polls often, so it knows when the last was.
  if (looking && !host_.Loop().TimerArmed(serveTimer_)) host_.Loop().StartTimer(serveTimer_, kLookMs);
}

}  // namespace qvhost
