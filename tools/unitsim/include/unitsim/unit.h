// One simulated field unit: its words, parameter sets, mode, clock and event queue, and what it answers
// to each request.
#pragma once
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>

#include "unitsim/wire.h"

namespace qvsim {

class Unit;

// Makes the answer to a program packet (any command code the unit has no meaning of its own for).
using ProgramHandler = std::function<Answer(Unit& unit, uint8_t code, const Bytes& data)>;

struct UnitClock {
  uint8_t weekday = 0;  // 1 Monday .. 7 Sunday; 0 until first set
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
};

struct UnitCounters {
  uint32_t requests = 0;  // requests addressed to this unit, resends included
  uint32_t resends = 0;   // requests answered again from the previous answer
  uint32_t valueReads = 0;
  uint32_t valueWrites = 0;  // writes carried out (a resend is not carried out again)
  uint32_t parameterReads = 0;
  uint32_t parameterWrites = 0;
  uint32_t setPoints = 0;
  uint32_t eventPolls = 0;
  uint32_t normalises = 0;
  uint32_t eventNormalises = 0;
  uint32_t clockSets = 0;  // per-unit and broadcast
  uint32_t statusReads = 0;
  uint32_t programPackets = 0;
  uint32_t refusals = 0;       // requests refused as malformed or out of range
  uint32_t writeRefusals = 0;  // writes to protected words
  uint32_t eventsDropped = 0;  // events lost to a full queue
};

class Unit {
 public:
  static constexpr size_t kDefaultEventCapacity = 32;
  static constexpr uint8_t kDefaultWriteRefusal = 0x01;

  explicit Unit(uint8_t address);

  uint8_t address() const { return address_; }

  // Words, 16 bit each, kept big-endian as they travel.
  uint16_t Word(int index) const;
  // Sets a word without telling anyone. False for an index outside 0..249.
  bool SetWord(int index, uint16_t value);
  // Sets words and reports the change as event entries (cut into entries an answer can carry). An
  // entry still waiting for a poll is brought up to date instead of queueing another for the same
  // words, so the queue never holds an older value of a word than the word itself.
  bool ChangeWord(int index, uint16_t value);
  bool ChangeWords(int first, const std::vector<uint16_t>& values);
  // Writes from the line to protected words are refused with writeRefusalControl.
  void ProtectWords(int first, int count, bool protect = true);
  bool IsProtected(int index) const;
  uint8_t writeRefusalControl = kDefaultWriteRefusal;

  // Parameter sets, addressed by (set id 1, set id 2) and numbered from 1. Defining a set again
  // replaces it with zeros.
  void DefineIntegerSet(uint8_t id1, uint8_t id2, int count);
  void DefineRealSet(uint8_t id1, uint8_t id2, int count);
  bool SetIntegerParameter(uint8_t id1, uint8_t id2, int number, uint8_t value);
  bool SetRealParameter(uint8_t id1, uint8_t id2, int number, float value);
  std::optional<uint8_t> IntegerParameter(uint8_t id1, uint8_t id2, int number) const;
  std::optional<float> RealParameter(uint8_t id1, uint8_t id2, int number) const;

  // Mode 0..3 (0 is the working mode). With report, a change is queued as system message 17.
  uint8_t mode() const { return mode_; }
  void SetMode(uint8_t mode, bool report);

  const UnitClock& clock() const { return clock_; }
  // The data bytes of the last set-point request (after its marker byte).
  const Bytes& lastSetPoint() const { return lastSetPoint_; }

  // Event queue: entries waiting for a poll. When it is full a new event is lost and the next poll
  // answers carry 0x80 until an event-queue normalise.
  void SetEventCapacity(size_t capacity) { eventCapacity_ = capacity; }
  size_t eventCapacity() const { return eventCapacity_; }
  size_t queuedEvents() const { return events_.size(); }
  bool overflowed() const { return overflow_; }
  // With stamps, every entry carries two more bytes (the low 16 bits of its time in ms) and poll
  // answers have 0x40.
  void SetEventStamps(bool stamps) { eventStamps_ = stamps; }
  // System message: code and two bytes. For codes 0, 7 and 17 the second byte is the unit's mode.
  void RaiseSystemMessage(uint8_t code, uint8_t first = 0, uint8_t second = 0);

  // A silent unit hears nothing and answers nothing.
  void SetSilent(bool silent) { silent_ = silent; }
  bool silent() const { return silent_; }

  // The clock the unit was last told by its line (stamps of events).
  void SetNow(uint32_t nowMs) { now_ = nowMs; }

  UnitCounters counters;

  // The answer to one request; carries the request out. Program packets go to `program` when set.
  Answer Handle(uint8_t code, const Bytes& data, const ProgramHandler& program);
  void SetClock(const UnitClock& clock);

  // Resend memory of the alternating bit, per family (0 read, 1 write).
  struct ToggleMemory {
    std::optional<uint8_t> toggle;
    Bytes answer;
  };
  std::array<ToggleMemory, 2> toggles;

 private:
  struct Event {
    Bytes body;  // from the word number (or 0xFE) on, without the leading 0x00 and the stamp
    uint32_t timeMs;
  };
  using SetKey = uint16_t;
  static SetKey KeyOf(uint8_t id1, uint8_t id2) { return static_cast<SetKey>(id1 << 8 | id2); }
  // Parameter sets by key. Assigning sets with the same keys copies their bytes into the storage
  // already there, so that a kept line starts again from a copy without allocating.
  class SetMap : public std::map<SetKey, Bytes> {
   public:
    SetMap() = default;
    SetMap(const SetMap&) = default;
    SetMap(SetMap&&) = default;
    SetMap& operator=(const SetMap& other);
    SetMap& operator=(SetMap&&) = default;
  };

  void QueueEvent(Bytes body);
  void RefreshWaitingEvents(int first, int last);
  bool WordEventWaits(int first, int count) const;
  Answer Read(const Bytes& data);
  Answer Write(const Bytes& data);
  Answer Normalise(const Bytes& data);
  Answer ClockRequest(const Bytes& data);
  Answer EventPoll();
  Answer ValueRead(int first, int count);
  Answer ValueWrite(const Bytes& data);
  Answer ParameterRead(const Bytes& data);
  Answer ParameterWrite(const Bytes& data);
  Answer Refuse();
  static Answer EchoProgram(uint8_t code, const Bytes& data);
  // The bytes of a parameter set and the width of one parameter, or null.
  Bytes* ParameterSet(uint8_t kind, uint8_t id1, uint8_t id2, int& width);

  uint8_t address_;
  std::array<uint8_t, 2 * kWordCount> words_{};
  std::bitset<kWordCount> protected_;
  SetMap integerSets_;
  SetMap realSets_;  // four bytes per parameter, big-endian IEEE single
  uint8_t mode_ = 0;
  UnitClock clock_;
  Bytes lastSetPoint_;
  std::deque<Event> events_;
  size_t eventCapacity_ = kDefaultEventCapacity;
  bool overflow_ = false;
  bool eventStamps_ = false;
  bool silent_ = false;
  uint32_t now_ = 0;
};

}  // namespace qvsim
