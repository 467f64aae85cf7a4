#include "history.h"

#include <algorithm>

namespace qvweb {

void TrendRing::Add(TrendPoint point) {
  if (points_.empty()) return;
  points_[next_] = point;
  next_ = (next_ + 1) % points_.size();
  size_ = std::min(size_ + 1, points_.size());
}

History::History(const Snapshot& first) {
  const size_t tags = std::max<size_t>(1, first.tags.size());
  pointsPerTag_ = std::clamp(kTagPointsBudget / tags, kLeastPointsPerTag, kPointsPerSeries);
  for (const TagSnapshot& tag : first.tags) tags_.emplace(tag.name, TrendRing(pointsPerTag_));
  for (const ChannelSnapshot& channel : first.channels) {
    exchanges_.emplace(channel.name, TrendRing(kPointsPerSeries));
    errors_.emplace(channel.name, TrendRing(kPointsPerSeries));
  }
}

void History::Add(const Snapshot& snapshot) {
  for (const TagSnapshot& tag : snapshot.tags) {
    if (!tag.numeric || tag.quality != qvhost::Quality::Good) continue;
    auto found = tags_.find(tag.name);
    if (found == tags_.end()) continue;
    const TrendPoint* last = found->second.Last();
    if (last != nullptr && last->wallMs == tag.readWallMs) continue;  // no new reading
    found->second.Add({tag.readWallMs, tag.number});
  }
  for (const ChannelSnapshot& channel : snapshot.channels) {
    auto exchanges = exchanges_.find(channel.name);
    auto errors = errors_.find(channel.name);
    if (exchanges == exchanges_.end() || errors == errors_.end()) continue;
    exchanges->second.Add({snapshot.wallMs, channel.exchangesPerSecond});
    errors->second.Add({snapshot.wallMs, channel.errorsPerSecond});
  }
}

namespace {
const TrendRing* Find(const std::unordered_map<std::string, TrendRing>& rings, const std::string& name) {
  auto found = rings.find(name);
  return found == rings.end() ? nullptr : &found->second;
}
}  // namespace

const TrendRing* History::Tag(const std::string& name) const { return Find(tags_, name); }
const TrendRing* History::Exchanges(const std::string& channel) const { return Find(exchanges_, channel); }
const TrendRing* History::Errors(const std::string& channel) const { return Find(errors_, channel); }

}  // namespace qvweb
