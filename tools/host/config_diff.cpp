/*
 * Works out what a freshly read configuration changes against the running one, and puts it into
 * words. Channels and tags are matched by name, so a renamed one counts as one removed and one
 * added. The driver keys are compared first, because a difference there restarts every channel
 * found in both. CompareConfigs leaves sectionsChanged empty; a caller with sections of its own
 * fills it before asking Any or DescribeChanges.
 */
#include "config_diff.h"

#include <algorithm>

#include "driver_key_ranges.h"
#include "typed_text.h"

namespace qvhost {
namespace {

// The first item of that name, or null. The pointer leads into the vector and holds only while
// that is unchanged.
template <typename Item>
const Item* Named(const std::vector<Item>& items, const std::string& name) {
  for (const Item& item : items) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

// Both maps must be keyed in lower case, as the lookup is. A key given on one side only is a
// difference, even if its value is empty; keys outside DriverKeyNames are ignored.
bool SameDriverKeys(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  for (const std::string& name : DriverKeyNames()) {
    const std::string key = LowerCase(name);
    const auto inA = a.find(key);
    const auto inB = b.find(key);
    const bool hasA = inA != a.end(), hasB = inB != b.end();
    if (hasA != hasB || (hasA && inA->second != inB->second)) return false;
  }
  return true;
}

void AppendList(std::string& text, const char* what, const std::vector<std::string>& names) {
  if (names.empty()) return;
  // The comma goes in only between lists: added {c} and restarted {b} give "1 added (c), 1
  // restarted (b)", and an empty list leaves no trace.
  if (!text.empty() && text.back() != ' ') text += ", ";
  text += std::to_string(names.size()) + " " + what + " (";
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
  text += ")";
}

}  // namespace

bool ConfigChanges::Any() const {
  return !channelsAdded.empty() || !channelsRemoved.empty() || !channelsRestarted.empty() || !tagsAdded.empty() ||
         !tagsRemoved.empty() || !tagsChanged.empty() || driverKeysChanged || timingChanged || !sectionsChanged.empty();
}

bool ConfigChanges::SectionChanged(const std::string& name) const {
  return std::find(sectionsChanged.begin(), sectionsChanged.end(), name) != sectionsChanged.end();
}

bool ConfigChanges::Restarts(const std::string& channel) const {
  return std::find(channelsRestarted.begin(), channelsRestarted.end(), channel) != channelsRestarted.end();
}

ConfigChanges CompareConfigs(const Config& running, const std::map<std::string, std::string>& runningKeys,
                             const Config& fresh, const std::map<std::string, std::string>& freshKeys) {
  ConfigChanges changes;
  changes.driverKeysChanged = !SameDriverKeys(runningKeys, freshKeys);
  for (const ChannelConfig& channel : running.channels) {
    const ChannelConfig* again = Named(fresh.channels, channel.name);
    if (again == nullptr) {
      changes.channelsRemoved.push_back(channel.name);
    } else if (changes.driverKeysChanged || !(*again == channel)) {
      changes.channelsRestarted.push_back(channel.name);
    }
  }
  for (const ChannelConfig& channel : fresh.channels) {
    // The second pass finds only additions; channels in both were settled by the first.
    if (Named(running.channels, channel.name) == nullptr) changes.channelsAdded.push_back(channel.name);
  }
  for (const TagConfig& tag : running.tags) {
    const TagConfig* again = Named(fresh.tags, tag.name);
    if (again == nullptr) {
      changes.tagsRemoved.push_back(tag.name);
    } else if (!(*again == tag)) {
      changes.tagsChanged.push_back(tag.name);
    }
  }
  for (const TagConfig& tag : fresh.tags) {
    if (Named(running.tags, tag.name) == nullptr) changes.tagsAdded.push_back(tag.name);
  }
  changes.timingChanged = running.scanMs != fresh.scanMs || running.unitRetryMs != fresh.unitRetryMs;
  return changes;
}

std::string DescribeChanges(const ConfigChanges& changes) {
  // Without this the text would come out empty, since each part below is skipped when it has
  // nothing to say.
  if (!changes.Any()) return "nothing changed";
  std::string channels, tags, text;
  AppendList(channels, "added", changes.channelsAdded);
  AppendList(channels, "removed", changes.channelsRemoved);
  AppendList(channels, "restarted", changes.channelsRestarted);
  AppendList(tags, "added", changes.tagsAdded);
  AppendList(tags, "removed", changes.tagsRemoved);
  AppendList(tags, "changed", changes.tagsChanged);
  // Puts "; " before every part but the first one that is not empty.
  const auto part = [&text](const std::string& piece) {
    if (piece.empty()) return;
    text += (text.empty() ? "" : "; ") + piece;
  };
  part(channels.empty() ? "" : "channels: " + channels);
  part(tags.empty() ? "" : "tags: " + tags);
  part(changes.driverKeysChanged ? "driver keys changed" : "");
  part(changes.timingChanged ? "scan timing changed" : "");
  for (const std::string& section : changes.sectionsChanged) part("[" + section + "] changed");
  return text;
}

}  // namespace qvhost
