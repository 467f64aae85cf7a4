// A tag layer above Driver, the way a SCADA host issues reads and writes: channels, units and tags
// from an INI file, tags polled at a scan rate and written on request.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host.h"

namespace qvhost {

struct ChannelConfig {
  std::string name;  // section "channel:NAME"
  std::string port;
  PortSettings settings;
  std::vector<std::string> units;  // address texts: "1".."254" or "system"
};

struct TagConfig {
  std::string name;     // section "tag:NAME"
  std::string channel;  // a ChannelConfig name
  std::string unit;     // the unit's address text
  int32_t utype = 4;
  int word = 0;
  int bit = 0;      // digital tags
  int bits = 1;     // digital writes
  int8_t dataType = 1;
  uint32_t setId1 = 0, setId2 = 0, count = 0;  // parameter blocks
};

struct Config {
  std::vector<ChannelConfig> channels;
  std::vector<TagConfig> tags;
  uint32_t scanMs = 1000;
};

// Reads [channel:NAME] and [tag:NAME] sections (and ScanRate in [QUORVANE]). False with a message for
// a missing file, a bad key or a value that does not parse.
bool LoadConfig(const std::string& path, Config& config, std::string& error);

// Unit type by name ("integer", "real", "digital", "integerevent", ..., "ipar", "mode", "online") or
// number; -1 when unknown.
int32_t UnitTypeByName(const std::string& text);
// The data type a unit type is read with (0 bits, 1 integer, 2 real, 7 text).
int8_t DefaultDataType(int32_t utype);

struct TagValue {
  std::string text;      // formatted value, or empty
  int32_t error = -1;    // driver error of the last read; -1 before the first answer
  uint64_t updatedMs = 0;
  uint64_t reads = 0;
};

class TagRunner {
 public:
  TagRunner(Host& host, Config config);
  // Opens the channels, initialises them and their units. False with a message on failure.
  bool Start(std::string& error);
  // Issues one scan: a read for every tag whose previous read has finished.
  void Scan();
  // Writes a value (text as typed: "12", "1.5", "1;2;3") to a tag; done gets the driver error.
  bool Write(const std::string& tag, const std::string& value, std::function<void(int32_t)> done, std::string& error);
  const std::map<std::string, TagValue>& Values() const { return values_; }
  const Config& GetConfig() const { return config_; }
  // Units on line by channel (from UT_ONLINE reads is host-side knowledge; here: init results).
  const std::map<std::string, int32_t>& UnitInitResults() const { return unitInit_; }
  int ChannelNumber(const std::string& name) const;

 private:
  struct Bound {
    int channel = -1;
    int unitIndex = -1;
  };
  struct PendingUnit {
    int channel;
    std::string channelName;
    std::string unit;
  };
  static constexpr int32_t kStartupOffLine = 23;
  bool Resolve(const TagConfig& tag, Bound& bound) const;
  bool BindUnit(int channel, const std::string& channelName, const std::string& unit);
  void RetryUnbound();
  std::vector<PendingUnit> unbound_;
  Host& host_;
  Config config_;
  std::map<std::string, int> channelNumbers_;
  std::map<std::string, int> unitIndexes_;  // "channel/unit" -> index
  std::map<std::string, TagValue> values_;
  std::map<std::string, bool> busy_;
  std::map<std::string, int32_t> unitInit_;
};

// Formats what a completed read left in the host buffer.
std::string FormatValue(const Request& request);
// Fills the request buffer from a typed value; false when it does not parse for the data type.
bool EncodeValue(int8_t dataType, const std::string& text, uint8_t* buffer, int16_t& length);

}  // namespace qvhost
