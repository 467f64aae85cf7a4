// What a configuration says: channels, units and tags, and the tag layer's timing.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ports.h"
#include "tag_engineering.h"

namespace qvhost {

struct ChannelConfig {
  std::string name;  // section "channel:NAME"
  std::string port;
  PortSettings settings;
  std::vector<std::string> units;  // address texts: "1".."254" or "system"
  bool operator==(const ChannelConfig&) const = default;
};

struct TagConfig {
  std::string name;     // section "tag:NAME"
  std::string channel;  // a ChannelConfig name
  std::string unit;     // the unit's address text
  int32_t utype = 4;
  int word = 0;
  int bit = 0;   // digital tags
  int bits = 1;  // digital writes
  int8_t dataType = 1;
  uint32_t setId1 = 0, setId2 = 0, count = 0;  // parameter blocks
  bool writable = true;                        // writable = no: refused by the MQTT gateway
  TagEngineering engineering;                  // scaling, unit, decimals, deadband (tag_engineering.h)
  std::string protectedBy;  // the tag with writable = no whose word this one would write (then not writable)
  bool operator==(const TagConfig&) const = default;
};

// Tag names the gateway's topic tree holds for its own messages (a unit's `<channel>/<unit>/state`).
inline const std::vector<std::string>& ReservedTagNames() {
  static const std::vector<std::string> names{"state"};
  return names;
}

struct Config {
  std::vector<ChannelConfig> channels;
  std::vector<TagConfig> tags;
  uint32_t scanMs = 1000;
  uint32_t unitRetryMs = 30000;  // a unit whose start-up failed, or that went off line, is started again after this
  std::vector<std::string> warnings;  // "file:line: ..." of what the loader doubted but took
};

}  // namespace qvhost
