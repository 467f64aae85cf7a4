#include "snapshot.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "driver_errors.h"

namespace qvweb {
namespace {

int64_t WallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Indexes of the counters the rates are made of, in the statistics' order.
constexpr int kPacketsReceived = 3;
constexpr int kErrorCounters[] = {2, 7, 10, 18};  // invalid packets, resent, send errors, rejected polls

bool ParseNumber(const std::string& text, double& number) {
  if (text.empty()) return false;
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), number);
  return status == std::errc() && end == text.data() + text.size() && std::isfinite(number);
}

// The channel of that name in the last snapshot, looked for first at the same place (a reload may
// have added, removed or moved channels); null for a channel that is new.
const ChannelSnapshot* SameChannel(const std::vector<ChannelSnapshot>& last, size_t place, const std::string& name) {
  if (place < last.size() && last[place].name == name) return &last[place];
  for (const ChannelSnapshot& channel : last) {
    if (channel.name == name) return &channel;
  }
  return nullptr;
}

}  // namespace

bool IsNumericType(int32_t utype) {
  static const int32_t kNumeric[] = {
      qvhost::UnitTypeByName("integer"), qvhost::UnitTypeByName("integerevent"),
      qvhost::UnitTypeByName("digital"), qvhost::UnitTypeByName("digitalevent"),
      qvhost::UnitTypeByName("real"),    qvhost::UnitTypeByName("realevent"),
      qvhost::UnitTypeByName("isd"),     qvhost::UnitTypeByName("rsd"),
      qvhost::UnitTypeByName("mode"),    qvhost::UnitTypeByName("sysmsgd"),
      qvhost::UnitTypeByName("online"),
  };
  for (int32_t numeric : kNumeric) {
    if (numeric == utype) return true;
  }
  return false;
}

void SetRates(Snapshot& now, const Snapshot& last, double seconds) {
  for (size_t place = 0; place < now.channels.size(); ++place) {
    ChannelSnapshot& channel = now.channels[place];
    const ChannelSnapshot* before = SameChannel(last.channels, place, channel.name);
    if (before == nullptr) continue;  // new: its rates are known from the next snapshot on
    // A counter that went back (the driver's statistics were reset, the line opened again) counts
    // from zero.
    const auto rise = [&](int index) {
      const int64_t then = before->stats[index], at = channel.stats[index];
      return static_cast<double>(at >= then ? at - then : at);
    };
    channel.exchangesPerSecond = rise(kPacketsReceived) / seconds;
    double errors = 0;
    for (int index : kErrorCounters) errors += rise(index);
    channel.errorsPerSecond = errors / seconds;
  }
}

SnapshotMaker::SnapshotMaker(qvhost::Host& host, const qvhost::TagRunner& runner, bool writesEnabled)
    : host_(host), runner_(runner), writesEnabled_(writesEnabled), startWallMs_(WallNowMs()) {
  TagsChanged();
}

// What does not change while the run's configuration stands is made once, and again at a reload.
void SnapshotMaker::TagsChanged() {
  ++layout_;
  tagTemplates_.clear();
  numericType_.clear();
  for (const qvhost::TagConfig& config : runner_.GetConfig().tags) {
    TagSnapshot tag;
    tag.name = config.name;
    tag.channel = config.channel;
    tag.unit = config.unit;
    tag.type = qvhost::UnitTypeText(config.utype);
    tag.writeFormat = qvhost::WriteFormat(config);
    tag.writable = config.writable && !tag.writeFormat.empty();
    tagTemplates_.push_back(std::move(tag));
    numericType_.push_back(IsNumericType(config.utype));
  }
}

std::shared_ptr<const Snapshot> SnapshotMaker::Make() {
  auto snapshot = std::make_shared<Snapshot>();
  const uint64_t nowMs = host_.Loop().NowMs();
  snapshot->sequence = last_ ? last_->sequence + 1 : 1;
  snapshot->layout = layout_;
  snapshot->wallMs = WallNowMs();
  snapshot->startWallMs = startWallMs_;
  snapshot->writesEnabled = writesEnabled_;
  snapshot->statLabels = host_.Info()->statLabels;
  const double seconds = last_ && nowMs > lastLoopMs_ ? static_cast<double>(nowMs - lastLoopMs_) / 1000.0 : 0;
  for (const qvhost::ChannelConfig& config : runner_.GetConfig().channels) {
    ChannelSnapshot channel;
    channel.name = config.name;
    channel.port = config.port;
    channel.number = runner_.ChannelNumber(config.name);
    channel.lineUp = host_.LineUp(channel.number);
    channel.reconnects = host_.Reconnects(channel.number);
    const DriverStats stats = host_.Statistics(channel.number);
    for (int i = 0; i < kStatCounters; ++i) channel.stats[i] = qvcmd::StatCounter(stats, i);
    snapshot->channels.push_back(std::move(channel));
  }
  if (last_ && seconds > 0) SetRates(*snapshot, *last_, seconds);
  for (const auto& [key, unit] : runner_.Units()) {
    snapshot->units.push_back({unit.channel, unit.unit, unit.state, unit.lastError});
  }
  const auto& values = runner_.Values();
  snapshot->tags.reserve(tagTemplates_.size());
  for (size_t place = 0; place < tagTemplates_.size(); ++place) {
    TagSnapshot tag = tagTemplates_[place];
    tag.quality = runner_.QualityOf(tag.name, nowMs);
    auto found = values.find(tag.name);
    if (found != values.end()) {
      const qvhost::TagValue& value = found->second;
      if (tag.quality != qvhost::Quality::Pending) tag.value = value.text;
      tag.ageMs = qvhost::AgeOf(value, nowMs);
      tag.readWallMs = value.goodWallMs;
      tag.error = value.error < 0 ? 0 : value.error;
    }
    tag.numeric = numericType_[place] && ParseNumber(tag.value, tag.number);
    snapshot->tags.push_back(std::move(tag));
  }
  for (const Contributor& contributor : contributors_) contributor(*snapshot);
  lastLoopMs_ = nowMs;
  last_ = snapshot;
  return snapshot;
}

}  // namespace qvweb
