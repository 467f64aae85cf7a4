// What a configuration read again changes in the one running, section by section, so that a reload
// touches only that: a channel whose settings are the same keeps its line and its units.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "tag_config.h"

namespace qvhost {

struct ConfigChanges {
  // Channels by name. A restarted channel is in both configurations with other settings (or every
  // channel, when the driver's keys changed: the driver reads them when it opens a channel).
  std::vector<std::string> channelsAdded, channelsRemoved, channelsRestarted;
  // Tags by name. A changed tag is in both with another definition.
  std::vector<std::string> tagsAdded, tagsRemoved, tagsChanged;
  bool driverKeysChanged = false;
  bool timingChanged = false;  // the scan rate or the unit retry time, which only the tag layer reads
  // Sections of a command's own that changed, by name (the gateway's "mqtt": the broker connection is
  // made again). The command compares them; the host does not know them.
  std::vector<std::string> sectionsChanged;
  bool Any() const;
  bool Restarts(const std::string& channel) const;
  bool SectionChanged(const std::string& name) const;
};

// keys are the [QUORVANE] keys of each (Host::ReadKeys); only the driver's own are compared.
ConfigChanges CompareConfigs(const Config& running, const std::map<std::string, std::string>& runningKeys,
                             const Config& fresh, const std::map<std::string, std::string>& freshKeys);
// "channels: 1 added (c), 1 restarted (b); tags: 2 added (x, y)", or "nothing changed".
std::string DescribeChanges(const ConfigChanges& changes);

}  // namespace qvhost
