// A configuration read again, applied to the running tag layer: only the channels that changed are
// closed and opened, and a tag keeps its value unless it, or its channel, changed.
#include <algorithm>
#include <set>

#include "config_diff.h"
#include "tags.h"

namespace qvhost {

size_t TagRunner::ReadsOut() const { return static_cast<size_t>(std::count(busy_.begin(), busy_.end(), 1)); }

void TagRunner::StopChannel(const std::string& name) {
  const auto found = channelNumbers_.find(name);
  if (found == channelNumbers_.end()) return;
  const int number = found->second;
  host_.CloseChannel(number);
  pacer_.Drop(number);
  channelNumbers_.erase(found);
  const std::string prefix = std::to_string(number) + "/";
  for (auto bound = unitIndexes_.begin(); bound != unitIndexes_.end();) {
    bound = bound->first.compare(0, prefix.size(), prefix) == 0 ? unitIndexes_.erase(bound) : std::next(bound);
  }
  for (auto unit = units_.begin(); unit != units_.end();) {
    if (unit->second.channel == name) {
      unitInit_.erase(unit->first);
      unit = units_.erase(unit);
    } else {
      ++unit;
    }
  }
  unbound_.erase(std::remove_if(unbound_.begin(), unbound_.end(),
                                [&name](const PendingUnit& pending) { return pending.channelName == name; }),
                 unbound_.end());
}

bool TagRunner::Reconfigure(Config fresh, const ConfigChanges& changes, std::string& error) {
  // Every channel that goes is closed before any is opened: a port can move from one channel to
  // another, and when all close the driver's process-wide start-up runs again with the new keys.
  for (const std::string& name : changes.channelsRemoved) StopChannel(name);
  for (const std::string& name : changes.channelsRestarted) StopChannel(name);
  const std::set<std::string> untouched = [&] {
    std::set<std::string> names;
    for (const auto& [name, number] : channelNumbers_) names.insert(name);
    return names;
  }();
  config_ = std::move(fresh);
  error.clear();
  for (const ChannelConfig& channel : config_.channels) {
    if (untouched.count(channel.name) != 0) continue;
    std::string why;
    if (!StartChannel(channel, why)) error += (error.empty() ? "" : "; ") + why;
  }
  // Values: kept for an unchanged tag on an untouched channel, made anew for every other.
  std::map<std::string, TagValue> values;
  for (const TagConfig& tag : config_.tags) {
    const bool changed =
        std::find(changes.tagsChanged.begin(), changes.tagsChanged.end(), tag.name) != changes.tagsChanged.end();
    const auto kept = values_.find(tag.name);
    const bool keep = kept != values_.end() && !changed && untouched.count(tag.channel) != 0;
    values[tag.name] = keep ? kept->second : TagValue{};
  }
  values_.swap(values);
  IndexTags();
  MakePlaces();
  return error.empty();
}

}  // namespace qvhost
