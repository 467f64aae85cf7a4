#include "history.h"

#include <algorithm>

namespace qvweb {

void TrendRing::Add(TrendPoint point) {
  if (points_.empty()) return;
  points_[next_] = point;
  next_ = (next_ + 1) % points_.size();
  size_ = std::min(size_ + 1, points_.size());
}

void TrendRing::Resize(size_t capacity) {
  if (capacity == points_.size()) return;
  std::vector<TrendPoint> kept(capacity);
  const size_t count = std::min(size_, capacity);
  for (size_t i = 0; i < count; ++i) kept[i] = At(size_ - count + i);
  points_ = std::move(kept);
  size_ = count;
  next_ = capacity == 0 ? 0 : count % capacity;
}

History::History(const Snapshot& first) { Shape(first); }

namespace {

// The rings for these names: a ring already there is kept (at the capacity given), a new name gets
// an empty one, a name no longer there loses its ring.
template <typename Items, typename NameOf>
void Reshape(std::unordered_map<std::string, TrendRing>& rings, const Items& items, NameOf nameOf, size_t capacity) {
  std::unordered_map<std::string, TrendRing> shaped;
  shaped.reserve(items.size());
  for (const auto& item : items) {
    const std::string& name = nameOf(item);
    auto found = rings.find(name);
    if (found != rings.end()) {
      found->second.Resize(capacity);
      shaped.emplace(name, std::move(found->second));
    } else {
      shaped.emplace(name, TrendRing(capacity));
    }
  }
  rings = std::move(shaped);
}

}  // namespace

void History::Shape(const Snapshot& snapshot) {
  layout_ = snapshot.layout;
  const size_t tags = std::max<size_t>(1, snapshot.tags.size());
  pointsPerTag_ = std::clamp(kTagPointsBudget / tags, kLeastPointsPerTag, kPointsPerSeries);
  const auto tagName = [](const TagSnapshot& tag) -> const std::string& { return tag.name; };
  const auto channelName = [](const ChannelSnapshot& channel) -> const std::string& { return channel.name; };
  Reshape(tags_, snapshot.tags, tagName, pointsPerTag_);
  Reshape(exchanges_, snapshot.channels, channelName, kPointsPerSeries);
  Reshape(errors_, snapshot.channels, channelName, kPointsPerSeries);
}

void History::Add(const Snapshot& snapshot) {
  if (snapshot.layout != layout_) Shape(snapshot);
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
