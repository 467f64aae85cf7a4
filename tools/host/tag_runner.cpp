#include "tag_runner.h"

#include <algorithm>
#include <chrono>

#include "driver_errors.h"
#include "host_line_timing.h"
#include "typed_text.h"
#include "value_format.h"
#include "write_rules.h"

namespace qvhost {
namespace {

constexpr int32_t kUtMode = QV_UT_MODE, kUtSysMsg = QV_UT_SYSMSG, kUtSysMsgFlag = QV_UT_SYSMSGD;

std::string UnitKey(int channel, const std::string& unit) { return std::to_string(channel) + "/" + unit; }

}  // namespace

// Tags are found by name for every value shown, so a site of many tags needs them indexed. Names are
// unique (the loader refuses a second tag of a name). Each scan looks at every tag, so what it asks
// of a tag is kept by the tag's place.
TagRunner::TagRunner(Host& host, Config config) : host_(host), config_(std::move(config)) {
  IndexTags();
  laterTimer_ = host_.Loop().CreateTimer([this] { RunLater(); });
}

void TagRunner::IndexTags() {
  tagIndexes_.clear();
  unitKeys_.clear();
  busy_.assign(config_.tags.size(), 0);
  readIssuedMs_.assign(config_.tags.size(), 0);
  readAllowanceMs_.assign(config_.tags.size(), 0);
  for (size_t i = 0; i < config_.tags.size(); ++i) {
    const TagConfig& tag = config_.tags[i];
    tagIndexes_.emplace(tag.name, i);
    unitKeys_.push_back(tag.channel + "/" + (ThroughSystem(tag) ? std::string("system") : tag.unit));
  }
}

TagRunner::~TagRunner() { host_.Loop().DeleteTimer(laterTimer_); }

bool TagRunner::ThroughSystem(const TagConfig& tag) const {
  if ((tag.utype != kUtMode && tag.utype != kUtSysMsg && tag.utype != kUtSysMsgFlag) || tag.unit == "system") {
    return false;
  }
  for (const ChannelConfig& channel : config_.channels) {
    if (channel.name != tag.channel) continue;
    return std::find(channel.units.begin(), channel.units.end(), "system") != channel.units.end();
  }
  return false;
}

void TagRunner::Later(std::function<void()> work) {
  later_.push_back(std::move(work));
  if (!host_.Loop().TimerArmed(laterTimer_)) host_.Loop().StartTimer(laterTimer_, 0);
}

void TagRunner::RunLater() {
  std::vector<std::function<void()>> work;
  work.swap(later_);
  for (const auto& step : work) step();
}

int TagRunner::ChannelNumber(const std::string& name) const {
  auto found = channelNumbers_.find(name);
  return found == channelNumbers_.end() ? -1 : found->second;
}

bool TagRunner::Start(std::string& error) {
  for (const ChannelConfig& channel : config_.channels) {
    if (!StartChannel(channel, error)) return false;
  }
  for (const TagConfig& tag : config_.tags) values_[tag.name] = TagValue{};
  MakePlaces();
  return true;
}

bool TagRunner::StartChannel(const ChannelConfig& channel, std::string& error) {
  host_.ConfigurePort(channel.port, channel.settings);
  int32_t driverError = 0;
  int16_t unitCount = static_cast<int16_t>(channel.units.size() + 1);
  int number = host_.OpenChannel(channel.port, unitCount, driverError);
  if (number < 0) {
    const std::string reason = host_.LastOpenError().empty() ? DriverErrorText(driverError) : host_.LastOpenError();
    error = "channel " + channel.name + ", port '" + channel.port + "': " + reason;
    return false;
  }
  channelNumbers_[channel.name] = number;
  int32_t initError = host_.InitChannel(number);
  if (initError != 0) {
    error = "channel " + channel.name + ": the driver could not start it: " + DriverErrorText(initError);
    return false;
  }
  for (const std::string& unit : channel.units) {
    const std::string key = channel.name + "/" + unit;
    units_[key] = UnitStatus{channel.name, unit};
    if (!BindUnit(number, channel.name, unit)) {
      // During the channel's start-up off-line time the driver refuses units; bind them later.
      if (unitInit_[key] == kStartupOffLine) {
        unbound_.push_back({number, channel.name, unit});
        continue;
      }
      error = "channel " + channel.name + ": unit '" + unit + "' refused";
      return false;
    }
  }
  return true;
}

void TagRunner::MakePlaces() {
  timingKeys_ = HostTimingKeys(host_);
  valueOf_.clear();
  unitOf_.clear();
  channelOf_.clear();
  for (size_t place = 0; place < config_.tags.size(); ++place) {
    const TagConfig& tag = config_.tags[place];
    valueOf_.push_back(&values_[tag.name]);
    const auto unit = units_.find(unitKeys_[place]);
    unitOf_.push_back(unit == units_.end() ? nullptr : &unit->second);
    channelOf_.push_back(ChannelNumber(tag.channel));
  }
}

// Before a start has made the places, no tag has a unit (nor a value, nor a channel).
const UnitStatus* TagRunner::UnitAt(size_t place) const { return place < unitOf_.size() ? unitOf_[place] : nullptr; }

int TagRunner::ChannelAt(size_t place) const { return place < channelOf_.size() ? channelOf_[place] : -1; }

bool TagRunner::BindUnit(int channel, const std::string& channelName, const std::string& unit) {
  const std::string key = channelName + "/" + unit;
  unitInit_[key] = -1;
  ++units_[key].starts;
  SetUnitState(key, UnitState::Starting, -1);
  int index = host_.InitUnit(channel, unit, [this, key](Request& r) {
    unitInit_[key] = r.dcb.driverError;
    SetUnitState(key, r.dcb.driverError == 0 ? UnitState::OnLine : UnitState::OffLine, r.dcb.driverError);
  });
  if (index < 0) return false;
  unitIndexes_[UnitKey(channel, unit)] = index;
  return true;
}

void TagRunner::SetUnitState(const std::string& key, UnitState state, int32_t code) {
  UnitStatus& status = units_[key];
  if (state == UnitState::OffLine) status.retryAtMs = host_.Loop().NowMs() + config_.unitRetryMs;
  const bool changed = status.state != state || status.lastError != code;
  status.state = state;
  status.lastError = code;
  if (changed && onUnitState) onUnitState(status);
  if (state != UnitState::Starting && !heldWrites_.empty()) Later([this] { ReleaseHeldWrites(); });
}

// Held writes of units whose start-up has ended go to the line, or fail as the start-up did.
void TagRunner::ReleaseHeldWrites() {
  std::vector<HeldWrite> still;
  for (HeldWrite& held : heldWrites_) {
    const UnitStatus& unit = units_[held.tag->channel + "/" + held.tag->unit];
    Bound bound;
    if (unit.state == UnitState::Starting) {
      still.push_back(std::move(held));
    } else if (unit.state != UnitState::OnLine) {
      held.done(unit.lastError > 0 ? unit.lastError : kUnitOffLine);
    } else if (!Resolve(*held.tag, bound)) {
      held.done(kUnitOffLine);
    } else {
      Submit(*held.tag, bound, held.text, std::move(held.done));
    }
  }
  heldWrites_.swap(still);
}

void TagRunner::RetryUnbound() {
  std::vector<PendingUnit> still;
  for (const PendingUnit& pending : unbound_) {
    if (!BindUnit(pending.channel, pending.channelName, pending.unit)) still.push_back(pending);
  }
  unbound_.swap(still);
}

// As the SCADA host does: a unit whose start-up failed, or that the driver took off line, is started
// again on its schedule while the other units' traffic goes on.
void TagRunner::RestartOffLineUnits() {
  const uint64_t now = host_.Loop().NowMs();
  for (auto& [key, status] : units_) {
    if (status.state != UnitState::OffLine || now < status.retryAtMs) continue;
    const auto& unit = status;  // clang before 16 does not capture structured bindings
    const bool waitingForStartup = std::any_of(unbound_.begin(), unbound_.end(), [&](const PendingUnit& pending) {
      return pending.channelName == unit.channel && pending.unit == unit.unit;
    });
    if (waitingForStartup) continue;
    const int channel = ChannelNumber(status.channel);
    if (channel < 0) continue;
    BindUnit(channel, status.channel, status.unit);
  }
}

// A line that comes back may lead to units that started again meanwhile: each is started afresh,
// from a cleared record, so no word cached before the loss is shown as read after it.
void TagRunner::OnLineState(const Host::LineEvent& event) {
  if (event.state != Host::LineState::Up) {
    lineDownReasons_[event.channel] = event.detail;
    return;
  }
  lineDownReasons_.erase(event.channel);
  for (auto& [key, status] : units_) {
    // A unit taken out of service stays so until a write brings it back.
    if (ChannelNumber(status.channel) != event.channel || status.state == UnitState::Disabled) continue;
    auto bound = unitIndexes_.find(UnitKey(event.channel, status.unit));
    if (bound != unitIndexes_.end()) host_.StopUnit(event.channel, static_cast<int16_t>(bound->second));
    BindUnit(event.channel, status.channel, status.unit);
  }
}

const TagConfig* TagRunner::FindTag(const std::string& name) const {
  const auto found = tagIndexes_.find(name);
  return found == tagIndexes_.end() ? nullptr : &config_.tags[found->second];
}

bool TagRunner::Resolve(const TagConfig& tag, Bound& bound) const {
  bound.channel = ChannelNumber(tag.channel);
  auto unit = unitIndexes_.find(UnitKey(bound.channel, ThroughSystem(tag) ? std::string("system") : tag.unit));
  if (bound.channel < 0 || unit == unitIndexes_.end()) return false;
  bound.unitIndex = unit->second;
  return true;
}

uint32_t TagAddress(const TagConfig& tag) {
  // The unit's mode and messages are looked up by unit address in the address's second byte (the
  // message code of a message flag goes there, and the unit one byte up), so such a tag addresses its
  // own unit, whichever unit record carries the request.
  const uint32_t unitAddress = tag.unit == "system" ? 0u : static_cast<uint32_t>(std::stoul(tag.unit));
  switch (tag.utype) {
    case 8:
    case 48:
    case 49:
      return (tag.setId1 << 16) | (tag.setId2 << 8) | tag.count;
    case kUtMode:
    case kUtSysMsg:
      return unitAddress << 8;
    case kUtSysMsgFlag:
      return (unitAddress << 16) | (static_cast<uint32_t>(tag.word) << 8);
    default:
      return (static_cast<uint32_t>(tag.word) << 8) | static_cast<uint32_t>(tag.bit);
  }
}

void TagRunner::Scan() {
  if (!unbound_.empty()) RetryUnbound();
  RestartOffLineUnits();
  std::fill(startingOn_.begin(), startingOn_.end(), 0);
  for (const auto& [key, status] : units_) {
    if (status.state != UnitState::Starting || status.unit == "system") continue;
    const int channel = ChannelNumber(status.channel);
    if (channel < 0) continue;
    if (static_cast<size_t>(channel) >= startingOn_.size()) startingOn_.resize(static_cast<size_t>(channel) + 1, 0);
    ++startingOn_[static_cast<size_t>(channel)];
  }
  for (const auto& [name, number] : channelNumbers_) {
    const size_t at = static_cast<size_t>(number);
    pacer_.SetStartUpUnderWay(number, at < startingOn_.size() && startingOn_[at] > 0);
  }
  for (size_t index = 0; index < config_.tags.size(); ++index) {
    const TagConfig& tag = config_.tags[index];
    if (busy_[index] || IsWriteOnly(tag)) continue;
    // Reads of a unit wait until its start-up sequence has brought it on line.
    const UnitStatus* unit = UnitAt(index);
    if (unit == nullptr || unit->state != UnitState::OnLine) continue;
    if (!host_.LineUp(ChannelAt(index))) continue;
    Bound bound;
    if (!Resolve(tag, bound)) continue;
    busy_[index] = true;
    readIssuedMs_[index] = host_.Loop().NowMs();
    readAllowanceMs_[index] = ReadAllowanceMs(bound.channel);
    ++InFlight(bound.channel);
    // A digital read's count says how many bits of the word the tag shows.
    const int16_t count = tag.dataType == 0 ? static_cast<int16_t>(tag.bits) : int16_t{1};
    const uint32_t start = unit->starts;
    pacer_.Queue(bound.channel, static_cast<int16_t>(bound.unitIndex), tag.utype, TagAddress(tag), tag.dataType, count,
                 [this, read = ReadOfTag{static_cast<uint32_t>(index), start}](Request& r) {
                   busy_[read.place] = false;
                   readIssuedMs_[read.place] = 0;
                   --InFlight(ChannelAt(read.place));
                   TagValue& value = *valueOf_[read.place];  // a read is issued only once the places are made
                   value.error = r.dcb.driverError;
                   ++value.reads;
                   value.updatedMs = host_.Loop().NowMs();
                   if (r.dcb.driverError == 0) {
                     value.raw = FormatValue(r);
                     ShowValue(config_.tags[read.place].engineering, value.raw, value.text, value.eng);
                     value.goodMs = value.updatedMs;
                     value.goodStart = read.unitStart;
                     value.goodWallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count();
                   } else if (const UnitStatus* unit = UnitAt(read.place);
                              r.dcb.driverError == kUnitOffLine && unit != nullptr && read.unitStart == unit->starts &&
                              unit->state == UnitState::OnLine) {
                     // A read of an earlier start-up says nothing of the one under way.
                     SetUnitState(unitKeys_[read.place], UnitState::OffLine, kUnitOffLine);
                   }
                 });
  }
}

bool TagRunner::Write(const std::string& name, const std::string& text, std::function<void(int32_t)> done,
                      std::string& error) {
  const TagConfig* tag = FindTag(name);
  if (tag == nullptr) {
    error = "no tag '" + name + "'";
    return false;
  }
  // An engineering value goes to the unit as the raw value it maps to, checked as raw.
  std::string raw;
  if (!RawWriteText(*tag, text, raw, error) || !CheckRawWriteValue(*tag, raw, error)) return false;
  Bound bound;
  if (!Resolve(*tag, bound)) {
    error = "tag " + name + ": its unit is not bound";
    return false;
  }
  uint8_t buffer[512] = {};
  int16_t length = 0;
  if (!EncodeValue(tag->dataType, raw, buffer, length)) {
    error = "tag " + name + ": '" + text + "' does not fit a request";
    return false;
  }
  // A start-up is a few exchanges: the write goes when it is over, not into an off-line answer.
  const UnitStatus* unit = UnitAt(PlaceOf(*tag));
  if (unit != nullptr && unit->state == UnitState::Starting && !ThroughSystem(*tag)) {
    heldWrites_.push_back({tag, raw, std::move(done)});
    return true;
  }
  Submit(*tag, bound, raw, std::move(done));
  return true;
}

void TagRunner::Submit(const TagConfig& tag, const Bound& bound, const std::string& text,
                       std::function<void(int32_t)> done) {
  uint8_t buffer[512] = {};
  int16_t length = 0;
  EncodeValue(tag.dataType, text, buffer, length);  // checked by Write
  const TagConfig* written = &tag;
  ++InFlight(bound.channel);
  host_.Submit(bound.channel, 5, static_cast<int16_t>(bound.unitIndex), tag.utype, TagAddress(tag), tag.dataType,
               static_cast<int16_t>(tag.bits), buffer, length,
               [this, written, text, channel = bound.channel, done = std::move(done)](Request& r) {
                 --InFlight(channel);
                 if (r.dcb.driverError == 0 && written->utype == kUtMode) ModeWritten(*written, text);
                 done(r.dcb.driverError);
               });
}

// A non-zero mode takes the unit out of service: it is not started again on the retry schedule. A
// mode of 0 puts it back, and its start-up brings it on line.
void TagRunner::ModeWritten(const TagConfig& tag, const std::string& text) {
  long mode = 0;
  ParseInteger(text, mode);
  const std::string key = tag.channel + "/" + tag.unit;
  if (mode != 0) {
    SetUnitState(key, UnitState::Disabled, 0);
    return;
  }
  Later([this, key] {
    const UnitStatus& unit = units_[key];
    if (unit.state != UnitState::Disabled && unit.state != UnitState::OffLine) return;
    const int channel = ChannelNumber(unit.channel);
    if (channel >= 0) BindUnit(channel, unit.channel, unit.unit);
  });
}

}  // namespace qvhost
