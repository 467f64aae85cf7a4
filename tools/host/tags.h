// A tag layer above Driver, the way a SCADA host issues reads and writes: channels, units and tags
// from an INI file, tags polled at a scan rate and written on request.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host.h"

namespace qvhost {

struct ConfigChanges;  // config_diff.h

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
  bool operator==(const TagConfig&) const = default;
};

// The [mqtt] section: run publishes the tags to a broker when it is there.
struct MqttConfig {
  bool present = false;
  int line = 0;      // of the section, for messages
  bool tls = false;  // mqtts://
  std::string host = "127.0.0.1";
  int port = 1883;       // 8883 for mqtts:// unless given
  std::string clientId;  // default quorvane-<name>
  std::string user;
  std::string passwordFile;  // first line of the file
  std::string passwordEnv;   // or the value of this environment variable
  std::string caFile, certFile, keyFile;
  std::string name;    // the gateway's name; default the host name
  std::string prefix;  // default quorvane/<name>
  int qos = 1;
  int keepAliveSeconds = 30;
  bool writes = false;  // writes through .../set are refused unless turned on
  bool operator==(const MqttConfig&) const = default;
};

struct Config {
  std::vector<ChannelConfig> channels;
  std::vector<TagConfig> tags;
  uint32_t scanMs = 1000;
  uint32_t unitRetryMs = 30000;  // a unit whose start-up failed, or that went off line, is started again after this
  std::vector<std::string> warnings;  // "file:line: ..." of what the loader doubted but took
  MqttConfig mqtt;
};

// Reads [channel:NAME] and [tag:NAME] sections (and ScanRate and UnitRetryTime in [QUORVANE]); section
// kinds and keys match ignoring case. False with a "file:line: " message for a missing file, an unknown
// key, a value that does not parse, a section given twice, or a tag on a unit its channel does not
// list. An unknown [QUORVANE] key or section is a warning in config.warnings, or with strict an error.
bool LoadConfig(const std::string& path, Config& config, std::string& error, bool strict = false);

// Unit type by name ("integer", "real", "digital", "integerevent", ..., "ipar", "mode", "online") or
// number; -1 when unknown.
int32_t UnitTypeByName(const std::string& text);
// The data type a unit type is read with (0 bits, 1 integer, 2 real, 7 text).
int8_t DefaultDataType(int32_t utype);
// The unit type's name ("integer", "iparlist", ...), or its number as text when it has none.
std::string UnitTypeText(int32_t utype);

// What a value written to the tag must look like: "iparlist, 8 integers 0..255". Empty for a tag that
// cannot be written.
std::string WriteFormat(const TagConfig& tag);
// Checks a value typed for the tag before anything goes to the line. False with a message naming the
// tag, its type, the range and the bad element.
bool CheckWriteValue(const TagConfig& tag, const std::string& text, std::string& error);

struct TagValue {
  std::string text;        // formatted value, or empty
  int32_t error = -1;      // driver error of the last read; -1 before the first answer
  uint64_t updatedMs = 0;  // when the last read completed (loop milliseconds)
  uint64_t goodMs = 0;     // when the value in text was read (loop milliseconds)
  int64_t goodWallMs = 0;  // the same, as wall-clock milliseconds since 1970
  uint64_t reads = 0;
  uint32_t goodStart = 0;
};

// What a tag's value is worth now.
enum class Quality {
  Pending,  // never read
  Good,
  Stale,    // older than its scan allows, or read before its unit last started
  Bad,      // the last read failed, or the line is down
  OffLine,  // its unit is off line or starting
};
const char* QualityName(Quality quality);

enum class UnitState { Starting, OnLine, OffLine };
const char* UnitStateName(UnitState state);

struct UnitStatus {
  std::string channel;  // a ChannelConfig name
  std::string unit;     // the unit's address text
  UnitState state = UnitState::Starting;
  int32_t lastError = -1;  // of its last start-up, or the off-line code that stopped it
  uint64_t retryAtMs = 0;  // when an off-line unit is started again
  uint32_t starts = 0;     // start-ups issued
};

class TagRunner {
 public:
  TagRunner(Host& host, Config config);
  // Opens the channels, initialises them and their units. False with a message on failure.
  bool Start(std::string& error);
  // Takes a configuration read again, changing only what changes says (tags_reload.cpp): removed and
  // restarted channels are closed, added and restarted ones opened, the tags made anew with the
  // values of those unchanged on untouched channels kept. Only while no read is out. False with a
  // message for each channel that could not be opened (the rest is applied).
  bool Reconfigure(Config fresh, const ConfigChanges& changes, std::string& error);
  // Reads issued and not yet completed.
  size_t ReadsOut() const;
  // Issues one scan: a read for every tag whose previous read has finished.
  void Scan();
  // Writes a value (text as typed: "12", "1.5", "1;2;3") to a tag; done gets the driver error.
  bool Write(const std::string& tag, const std::string& value, std::function<void(int32_t)> done, std::string& error);
  const std::map<std::string, TagValue>& Values() const { return values_; }
  const Config& GetConfig() const { return config_; }
  // Units on line by channel (from UT_ONLINE reads is host-side knowledge; here: init results).
  const std::map<std::string, int32_t>& UnitInitResults() const { return unitInit_; }
  // Every configured unit by "channel/unit", with its state.
  const std::map<std::string, UnitStatus>& Units() const { return units_; }
  int ChannelNumber(const std::string& name) const;
  // The quality of a tag's value at loop time nowMs, and the value's age.
  Quality QualityOf(const std::string& tag, uint64_t nowMs) const;
  uint64_t AgeMs(const std::string& tag, uint64_t nowMs) const;
  // A good value older than this is stale: two scans plus the longest exchange the driver retries.
  uint64_t StaleAfterMs() const;
  // The host's word on a line: once it is up again, the units on it are started again.
  void OnLineState(const Host::LineEvent& event);
  // Called with every change of a unit's state (for messages).
  std::function<void(const UnitStatus&)> onUnitState;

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
  static constexpr int32_t kUnitOffLine = 23;
  bool Resolve(const TagConfig& tag, Bound& bound) const;
  bool StartChannel(const ChannelConfig& channel, std::string& error);
  void StopChannel(const std::string& name);
  void IndexTags();
  void MakePlaces();
  bool BindUnit(int channel, const std::string& channelName, const std::string& unit);
  void RetryUnbound();
  void RestartOffLineUnits();
  void SetUnitState(const std::string& key, UnitState state, int32_t code);
  const TagConfig* FindTag(const std::string& name) const;
  // The key as the driver takes it; none when it is not set or out of the driver's range.
  std::optional<uint64_t> TimingKey(const char* key) const;
  // The line timing keys, read at each start: the driver reads them at channel open and keeps them,
  // and the staleness of every value shown depends on them.
  struct TimingKeys {
    std::optional<uint64_t> responseTimeout;
    std::optional<uint64_t> requestGap;
    std::optional<uint64_t> idlePollPeriod;
  };
  TimingKeys timingKeys_;
  std::vector<PendingUnit> unbound_;
  Host& host_;
  Config config_;
  std::map<std::string, int> channelNumbers_;
  std::map<std::string, int> unitIndexes_;              // "channel/unit" -> index
  std::unordered_map<std::string, size_t> tagIndexes_;  // tag name -> its place in config_.tags
  std::map<std::string, TagValue> values_;
  std::vector<char> busy_;             // by tag place: its read is with the driver
  std::vector<std::string> unitKeys_;  // by tag place: "channel name/unit" of its unit
  // By tag place, once Start has made them (the maps keep their entries where they are): the tag's
  // value, its unit's status (null: not configured) and its channel's number.
  std::vector<TagValue*> valueOf_;
  std::vector<const UnitStatus*> unitOf_;
  std::vector<int> channelOf_;
  // What a read's completion needs to know of its tag, small enough that the completion is kept
  // inside its std::function instead of on the heap (one allocation less a read).
  struct ReadOfTag {
    uint32_t place;
    uint32_t unitStart;  // the unit's start-up the read was issued under
  };
  size_t PlaceOf(const TagConfig& tag) const { return static_cast<size_t>(&tag - config_.tags.data()); }
  const UnitStatus* UnitAt(size_t place) const;
  int ChannelAt(size_t place) const;
  std::map<std::string, int32_t> unitInit_;
  std::map<std::string, UnitStatus> units_;  // "channel name/unit"
};

// How long ago a value was last read good, at loop time nowMs (0: never, or not before nowMs).
uint64_t AgeOf(const TagValue& value, uint64_t nowMs);
// Formats what a completed read left in the host buffer.
std::string FormatValue(const Request& request);
// Fills the request buffer from a typed value; false when it does not parse for the data type.
bool EncodeValue(int8_t dataType, const std::string& text, uint8_t* buffer, int16_t& length);

}  // namespace qvhost
