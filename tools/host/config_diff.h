// What a configuration read again changes in the one running, section by section, so that a reload
// touches only that: a channel whose settings are the same keeps its line and its units.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "tags.h"

namespace qvhost {

struct ConfigChanges {
  // Channels by name. A restarted channel is in both configurations with other settings (or every
  // channel, when the driver's keys changed: the driver reads them when it opens a channel).
  std::vector<std::string> channelsAdded, channelsRemoved, channelsRestarted;
  // Tags by name. A changed tag is in both with another definition.
  std::vector<std::string> tagsAdded, tagsRemoved, tagsChanged;
  bool driverKeysChanged = false;
  bool mqttChanged = false;    // the [mqtt] section: the broker connection is made again
  bool timingChanged = false;  // the scan rate or the unit retry time, which only the tag layer reads
  bool Any() const;
  bool Restarts(const std::string& channel) const;
};

// keys are the [QUORVANE] keys of each (Host::ReadKeys); only the driver's own are compared.
ConfigChanges CompareConfigs(const Config& running, const std::map<std::string, std::string>& runningKeys,
                             const Config& fresh, const std::map<std::string, std::string>& freshKeys);
// "channels: 1 added (c), 1 restarted (b); tags: 2 added (x, y)", or "nothing changed".
std::string DescribeChanges(const ConfigChanges& changes);

}  // namespace qvhost
