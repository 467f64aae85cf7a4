// The tag layer above Driver, the way a SCADA host issues reads and writes: channels opened, units
// started and started again, tags polled at a scan rate and written on request, each value with its
// quality.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "host.h"
#include "quorvane/driver_codes.h"
#include "quorvane/line_timing.h"
#include "read_pacer.h"
#include "tag_config.h"

namespace qvhost {

struct ConfigChanges;  // config_diff.h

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
  // The line timing keys, read at each start: the driver reads them at channel open and keeps them,
  // and the staleness of every value shown depends on them.
  QvLineTimingKeys timingKeys_{QV_TIMING_NOT_GIVEN, QV_TIMING_NOT_GIVEN, QV_TIMING_NOT_GIVEN};
  // The line's waits by the driver's rule, from the keys and the information block as it is now.
  QvLineTiming LineTiming() const;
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

}  // namespace qvhost
