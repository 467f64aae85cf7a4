// How good each value of the tag layer is, and the line's schedule it is judged by.
#include <algorithm>

#include "driver_errors.h"
#include "host_line_timing.h"
#include "tag_runner.h"
#include "typed_text.h"
#include "write_rules.h"

namespace qvhost {

// The driver's information block is live, and read at every call; the keys were taken at the start.
QvLineTiming TagRunner::LineTiming() const { return HostLineTiming(host_, timingKeys_); }

// The longest one exchange can take: the first try and each retry time out, then the idle wait.
// With 2 retries, a timeout of 500 and an idle wait of 50 that is 3 * 500 + 50 = 1550 ms. Without
// an information block 2 retries are assumed.
uint64_t TagRunner::WorstExchangeMs() const {
  const DriverInfo* info = host_.Info();
  const uint64_t retries = info ? static_cast<uint64_t>(info->retryCount) : 2;
  const QvLineTiming timing = LineTiming();
  return (retries + 1) * timing.responseTimeout + timing.idleWait;
}

// One try without retries, 550 ms with the same timing: the ordinary share of a request waiting in
// the queue.
uint64_t TagRunner::ExchangeMs() const {
  const QvLineTiming timing = LineTiming();
  return uint64_t{timing.responseTimeout} + timing.idleWait;
}

// Two scans and one worst exchange: at a scan of 1000 ms and a worst exchange of 1550 ms, 3550 ms.
uint64_t TagRunner::StaleAfterMs() const { return 2 * uint64_t{config_.scanMs} + WorstExchangeMs(); }

// Grows the counters on demand and takes a negative channel as 0. The reference is good only until
// the next call, which may resize the vector.
uint32_t& TagRunner::InFlight(int channel) {
  const size_t at = channel < 0 ? 0 : static_cast<size_t>(channel);
  if (at >= inFlight_.size()) inFlight_.resize(at + 1, 0);
  return inFlight_[at];
}

// Scan calls this before counting the new read in, hence the + 1 for the read itself. With 3
// requests ahead and one unit starting it is 4 * 550 + 1550 = 3750 ms. It reads past-the-end
// channels as 0 rather than growing the vectors, being const.
uint64_t TagRunner::ReadAllowanceMs(int channel) const {
  const size_t at = channel < 0 ? 0 : static_cast<size_t>(channel);
  const uint64_t ahead = at < inFlight_.size() ? inFlight_[at] : 0;
  const uint64_t starting = at < startingOn_.size() ? startingOn_[at] : 0;
  return (ahead + 1) * ExchangeMs() + starting * WorstExchangeMs();
}

// The order of the tests is the rule: the first that holds decides, so a line that is down
// outranks the unit's state, and that outranks the last read's error.
Quality TagRunner::QualityOf(const std::string& name, uint64_t nowMs) const {
  const TagConfig* tag = FindTag(name);
  if (tag == nullptr) return Quality::Pending;
  const size_t place = PlaceOf(*tag);
  if (place >= valueOf_.size()) return Quality::Pending;  // not started
  const TagValue* value = valueOf_[place];
  const UnitStatus* unit = UnitAt(place);
  // A tag without a unit counts as Starting, so it returns before the unit->starts test below,
  // which would otherwise follow a null pointer.
  const UnitState state = unit == nullptr ? UnitState::Starting : unit->state;
  if (!host_.LineUp(ChannelAt(place))) return Quality::Bad;
  if (IsWriteOnly(*tag)) return Quality::WriteOnly;
  if (state == UnitState::OffLine || state == UnitState::Disabled) return Quality::OffLine;
  // Tested before Starting, so a tag not yet read is pending during a start-up, while one with
  // earlier reads shows off line.
  if (value->reads == 0) return Quality::Pending;
  if (state == UnitState::Starting) return Quality::OffLine;
  if (value->error != 0) return Quality::Bad;
  // A value read before the unit last started (the line went, or the unit was off line) is not
  // vouched for until it is read again.
  if (value->goodStart != unit->starts) return Quality::Stale;
  if (nowMs > value->goodMs + StaleAfterMs()) {
    // Its next read may be waiting its turn on a busy line, or behind another unit's start-up: the
    // value is stale once that read has waited longer than the line's schedule gives it.
    const uint64_t issued = readIssuedMs_[place];
    // An issued time of 0 means no read is under way, so nothing excuses the age. A read issued at
    // 13000 with an allowance of 3750 and a worst exchange of 1550 keeps the value good up to
    // 18300.
    if (issued == 0 || nowMs > issued + readAllowanceMs_[place] + WorstExchangeMs()) return Quality::Stale;
  }
  return Quality::Good;
}

// Takes the verdict from QualityOf and then looks for its cause, so the tests in each case must
// follow the order used there.
std::string TagRunner::ReasonOf(const std::string& name, uint64_t nowMs) const {
  const TagConfig* tag = FindTag(name);
  if (tag == nullptr || PlaceOf(*tag) >= valueOf_.size()) return "";
  const size_t place = PlaceOf(*tag);
  const TagValue& value = *valueOf_[place];
  const UnitStatus* unit = UnitAt(place);
  switch (QualityOf(name, nowMs)) {
    case Quality::Pending:
    case Quality::Good:
    case Quality::WriteOnly:
      return "";
    case Quality::OffLine:
      if (unit != nullptr && unit->state == UnitState::Disabled) return "unit disabled (a mode write)";
      if (unit != nullptr && unit->state == UnitState::Starting) return "unit starting";
      // Only a positive code has its text added; the -1 set at the beginning of a start-up is no
      // driver error.
      return "unit off line" +
             (unit != nullptr && unit->lastError > 0 ? ": " + DriverErrorText(unit->lastError) : std::string());
    case Quality::Bad: {
      // Bad has two causes, and the line comes first as in QualityOf: the error left by the last
      // read may be 0 or out of date by then.
      if (!host_.LineUp(ChannelAt(place))) {
        const auto reason = lineDownReasons_.find(ChannelAt(place));
        return "line down" + (reason == lineDownReasons_.end() ? std::string() : ": " + reason->second);
      }
      return DriverErrorText(value.error);
    }
    case Quality::Stale:
      if (unit != nullptr && value.goodStart != unit->starts) return "read before its unit last started";
      return "not read again in time";
  }
  return "";
}

// While the line is down this gives kLineDownCode in place of the last read's error. Negative
// codes come back as 0, the same as no error, an unknown tag or a runner not started.
int32_t TagRunner::ErrorOf(const std::string& name, uint64_t nowMs) const {
  const TagConfig* tag = FindTag(name);
  if (tag == nullptr || PlaceOf(*tag) >= valueOf_.size()) return 0;
  const size_t place = PlaceOf(*tag);
  if (!host_.LineUp(ChannelAt(place)) && QualityOf(name, nowMs) == Quality::Bad) return kLineDownCode;
  return std::max(valueOf_[place]->error, 0);
}

// An unknown name gives 0, as does a value without a good read, so 0 alone does not mean fresh.
uint64_t TagRunner::AgeMs(const std::string& name, uint64_t nowMs) const {
  auto value = values_.find(name);
  return value == values_.end() ? 0 : AgeOf(value->second, nowMs);
}

// A goodMs of 0 stands for no good read yet. A nowMs earlier than the read gives 0, since the
// unsigned subtraction would wrap to a huge age.
uint64_t AgeOf(const TagValue& value, uint64_t nowMs) {
  if (value.goodMs == 0 || nowMs < value.goodMs) return 0;
  return nowMs - value.goodMs;
}

// The texts are fixed literals, so the pointer stays valid; "?" answers a value outside the enum.
const char* QualityName(Quality quality) {
  switch (quality) {
    case Quality::Pending:
      return "pending";
    case Quality::Good:
      return "good";
    case Quality::Stale:
      return "stale";
    case Quality::Bad:
      return "bad";
    case Quality::OffLine:
      return "off line";
    case Quality::WriteOnly:
      return "write-only";
  }
  return "?";
}

// ReasonOf words these states itself, so a change here does not reach its messages.
const char* UnitStateName(UnitState state) {
  switch (state) {
    case UnitState::Starting:
      return "starting";
    case UnitState::OnLine:
      return "on line";
    case UnitState::OffLine:
      return "off line";
    case UnitState::Disabled:
      return "disabled";
  }
  return "?";
}

}  // namespace qvhost
