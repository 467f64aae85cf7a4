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
#include "http_config.h"
#include "quorvane/driver_codes.h"
#include "read_pacer.h"
#include "tag_engineering.h"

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
  TagEngineering engineering;                  // scaling, unit, decimals, deadband (tag_engineering.h)
  std::string protectedBy;  // the tag with writable = no whose word this one would write (then not writable)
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
  std::string name;            // the gateway's name; default the host name
  std::string prefix;          // default quorvane/<name>
  std::string responsePrefix;  // response topics a site allows beside .../set/result; empty for none
  int qos = 1;
  int keepAliveSeconds = 30;
  bool writes = false;    // writes through .../set are refused unless turned on
  bool required = false;  // run ends when the broker cannot be reached or is lost (run --mqtt-required)
  // The store of changes the broker has not acknowledged (store = yes): its file (empty: the
  // default in the state directory), how many changes it holds, what goes when it is full, and how
  // many stored changes a second go to the broker once it is back.
  bool store = false;
  std::string storeFile;
  uint64_t storeLimit = 100000;
  bool storeDropOldest = true;
  int storeReplayRate = 200;
  bool operator==(const MqttConfig&) const = default;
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
  MqttConfig mqtt;
  HttpConfig http;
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
// On a tag with scaling or decimals the text is an engineering value: mapped back to raw first (the
// nearest raw value, a half step away from zero), and refused outside the raw range with both ranges
// in the message.
bool CheckWriteValue(const TagConfig& tag, const std::string& text, std::string& error);
// The raw text a value typed for the tag is written as: the text itself on a tag without scaling or
// decimals.
bool RawWriteText(const TagConfig& tag, const std::string& text, std::string& raw, std::string& error);
// Yes or no as a user writes it (yes/no, true/false, on/off, 1/0, any case).
bool ReadYesNo(const std::string& text, bool& value);
// A value that passed CheckWriteValue as a read of the tag shows it: "012" is 12, "0xFFFF" on a signed
// word is -1, a real in its shortest exact form.
std::string WrittenText(const TagConfig& tag, const std::string& text);

struct TagValue {
  std::string text;        // the value as shown (engineering, see ShownValue), or empty
  std::string raw;         // the value as the unit holds it
  double eng = 0;          // the engineering value as a number (nan when the value is not one)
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
  Stale,      // older than its scan allows, or read before its unit last started
  Bad,        // the last read failed, or the line is down
  OffLine,    // its unit is off line or starting
  WriteOnly,  // a set point: written, never read
};
const char* QualityName(Quality quality);

// Disabled: taken out of service by a write of a non-zero mode; a write of 0 brings it back.
enum class UnitState { Starting, OnLine, OffLine, Disabled };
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
  ~TagRunner();
  TagRunner(const TagRunner&) = delete;
  TagRunner& operator=(const TagRunner&) = delete;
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
  // Writes a value (text as typed: "12", "1.5", "1;2;3") to a tag; done gets the driver error. A
  // write to a unit that is starting is held until its start-up ends (and fails with its code).
  bool Write(const std::string& tag, const std::string& value, std::function<void(int32_t)> done, std::string& error);
  const std::map<std::string, TagValue>& Values() const { return values_; }
  // The configuration of a tag by its name; null when there is no such tag.
  const TagConfig* TagNamed(const std::string& name) const { return FindTag(name); }
  const Config& GetConfig() const { return config_; }
  // Units on line by channel (from UT_ONLINE reads is host-side knowledge; here: init results).
  const std::map<std::string, int32_t>& UnitInitResults() const { return unitInit_; }
  // Every configured unit by "channel/unit", with its state.
  const std::map<std::string, UnitStatus>& Units() const { return units_; }
  int ChannelNumber(const std::string& name) const;
  // The quality of a tag's value at loop time nowMs, and the value's age.
  Quality QualityOf(const std::string& tag, uint64_t nowMs) const;
  uint64_t AgeMs(const std::string& tag, uint64_t nowMs) const;
  // Why the value is not good at nowMs, in words ("line down: ...", "unit off line: 21 no answer");
  // empty while it is good or pending.
  std::string ReasonOf(const std::string& tag, uint64_t nowMs) const;
  // The driver code a tag stands for at nowMs: that of its last read, or kLineDownCode while its line
  // is down (what the driver answers every request on a line whose port takes no writes).
  int32_t ErrorOf(const std::string& tag, uint64_t nowMs) const;
  static constexpr int32_t kLineDownCode = 10;
  // A good value older than this is stale: two scans plus the longest exchange the driver retries,
  // unless its next read is still within what the line's schedule gives it (see ReadAllowanceMs).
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
  static constexpr int32_t kStartupOffLine = QV_DRIVER_UNIT_OFFLINE;
  static constexpr int32_t kUnitOffLine = QV_DRIVER_UNIT_OFFLINE;
  bool Resolve(const TagConfig& tag, Bound& bound) const;
  bool StartChannel(const ChannelConfig& channel, std::string& error);
  void StopChannel(const std::string& name);
  void IndexTags();
  void MakePlaces();
  bool BindUnit(int channel, const std::string& channelName, const std::string& unit);
  void RetryUnbound();
  void RestartOffLineUnits();
  void SetUnitState(const std::string& key, UnitState state, int32_t code);
  // Mode and message tags of a unit on a channel that binds system go through system's record,
  // which is on line whatever the unit is (the unit's own record answers 23 while it is off line).
  bool ThroughSystem(const TagConfig& tag) const;
  void Submit(const TagConfig& tag, const Bound& bound, const std::string& text, std::function<void(int32_t)> done);
  void ModeWritten(const TagConfig& tag, const std::string& text);
  // Work that must not run inside a completion (it calls the driver again): run from the loop.
  void Later(std::function<void()> work);
  void RunLater();
  void ReleaseHeldWrites();
  struct HeldWrite {
    const TagConfig* tag;
    std::string text;
    std::function<void(int32_t)> done;
  };
  std::vector<HeldWrite> heldWrites_;
  std::vector<std::function<void()>> later_;
  int laterTimer_ = -1;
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
  // One exchange with its wait, and the longest the driver retries: the line's schedule is made of them.
  uint64_t ExchangeMs() const;
  uint64_t WorstExchangeMs() const;
  // How long a read issued now may take on its line: an exchange for each request of this layer
  // ahead of it there (and itself), and the longest exchange for each other unit starting on the
  // line, whose start-up may hold the line through all its retries.
  uint64_t ReadAllowanceMs(int channel) const;
  uint32_t& InFlight(int channel);
  std::vector<uint32_t> inFlight_;              // by channel number: this layer's requests with the driver
  std::vector<uint32_t> startingOn_;            // by channel number: units starting, counted at each scan
  std::vector<uint64_t> readIssuedMs_;          // by tag place: when its read in flight was issued (0: none)
  std::vector<uint64_t> readAllowanceMs_;       // by tag place: what the line's schedule gives that read
  std::map<int, std::string> lineDownReasons_;  // by channel number: why its line went
  std::vector<PendingUnit> unbound_;
  Host& host_;
  Config config_;
  std::map<std::string, int> channelNumbers_;
  std::map<std::string, int> unitIndexes_;              // "channel/unit" -> index
  std::unordered_map<std::string, size_t> tagIndexes_;  // tag name -> its place in config_.tags
  std::map<std::string, TagValue> values_;
  std::vector<char> busy_;             // by tag place: its read is with the driver
  std::vector<std::string> unitKeys_;  // by tag place: "channel name/unit" of the unit whose record carries it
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
  ReadPacer pacer_{host_};                   // how the reads of the scan reach each line's queue
};

// How long ago a value was last read good, at loop time nowMs (0: never, or not before nowMs).
uint64_t AgeOf(const TagValue& value, uint64_t nowMs);
// Formats what a completed read left in the host buffer.
std::string FormatValue(const Request& request);
// Fills the request buffer from a typed value; false when it does not parse for the data type.
bool EncodeValue(int8_t dataType, const std::string& text, uint8_t* buffer, int16_t& length);

}  // namespace qvhost
