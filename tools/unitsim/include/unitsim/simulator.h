// A ZMRP line with any number of simulated units on it. Bytes in, bytes out, on a clock it is told:
// Feed takes request bytes as they come off the line, TakeOutput gives the answer bytes due by a time.
// No threads and no I/O; with the same seed and the same calls it produces the same bytes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "unitsim/unit.h"
#include "unitsim/wire.h"

namespace qvsim {

enum class Fault : uint8_t {
  NoAnswer,     // the request is carried out, the answer is lost
  LateAnswer,   // the answer comes lateDelayMs after it was due
  BadCheck,     // the check byte is wrong
  Noise,        // a few non-zero bytes before the answer
  SplitAnswer,  // the answer comes in two parts, splitGapMs apart
  NoTrailer,    // the trailing zero is missing
  AnswerLater,  // the unit answers 0x10 and leaves the request undone
  Refusal,      // the unit answers 0x30 and leaves the request undone
  WrongMode,    // the unit drops into wrongMode (reported) for wrongModeMs before answering
};
constexpr size_t kFaultCount = 9;
const char* FaultName(Fault fault);

struct FaultSettings {
  std::array<double, kFaultCount> rates{};  // chance per answer, 0..1
  uint32_t lateDelayMs = 2500;
  uint32_t splitGapMs = 5;
  uint8_t maxNoiseBytes = 3;
  uint8_t wrongMode = 1;
  uint32_t wrongModeMs = 5000;  // 0: the unit stays in that mode

  void SetRate(Fault fault, double rate) { rates[static_cast<size_t>(fault)] = rate; }
  void SetAllRates(double rate) { rates.fill(rate); }
  // Every kind at the one rate that makes about `share` of the answers faulty, each answer drawing
  // each kind on its own: 1 - (1 - rate)^kinds = share.
  void SetShareOfFaultyAnswers(double share);
};

// A timed part of the output.
struct Chunk {
  uint32_t dueMs;
  Bytes bytes;
};

// Behaviour over time: a step runs at atMs and, with a period, again every periodMs.
struct ScriptStep {
  enum class Action : uint8_t {
    SetWord,        // word `index` = value, reported as an event
    AddToWord,      // word `index` += value (wrapping), reported as an event
    SetMode,        // mode = value, reported as system message 17
    SystemMessage,  // system message `code`, first, second
  };
  uint8_t address = 0;
  Action action = Action::SetWord;
  uint32_t atMs = 0;
  uint32_t periodMs = 0;  // 0: once
  uint32_t repeats = 1;   // runs in all when periodic; 0: for ever
  int index = 0;
  uint16_t value = 0;
  uint8_t code = 0;
  uint8_t first = 0;
  uint8_t second = 0;
};

struct LineCounters {
  uint32_t requests = 0;  // well-framed requests, broadcasts included
  uint32_t broadcasts = 0;
  uint32_t unanswered = 0;    // requests to addresses without a unit, or to silent units
  uint32_t badFrames = 0;     // bad check byte or trailing byte
  uint32_t bytesSkipped = 0;  // bytes out of step, skipped to find a leading zero
  uint32_t answers = 0;       // answers put on the line (a split answer counts once)
  std::array<uint32_t, kFaultCount> faults{};
};

class Simulator {
 public:
  static constexpr uint32_t kDefaultAnswerDelayMs = 20;

  explicit Simulator(uint64_t seed = 1);
  // A copy has units of its own and goes on exactly as the original would from the same calls (its
  // random draws included). Assigning reuses the units already there, so a line set up once can
  // start again from a kept copy without building its units anew.
  Simulator(const Simulator& other);
  Simulator& operator=(const Simulator& other);
  Simulator(Simulator&&) = default;
  Simulator& operator=(Simulator&&) = default;

  // Units, by address 1..254. Adding an address again returns the unit already there.
  Unit* AddUnit(uint8_t address);
  Unit* Find(uint8_t address);
  const Unit* Find(uint8_t address) const;

  // Requests in: frames whatever arrives and answers each request when it is due.
  void Feed(const uint8_t* bytes, size_t length, uint32_t nowMs);
  void Feed(const Bytes& bytes, uint32_t nowMs) { Feed(bytes.data(), bytes.size(), nowMs); }
  // Answer bytes due by nowMs, in order, taken out of the line.
  Bytes TakeOutput(uint32_t nowMs);
  // Every answer part still waiting, with the time it is due, taken out of the line.
  std::vector<Chunk> TakePending();
  // The same into `chunks` (emptied first), whose storage is kept.
  void TakePending(std::vector<Chunk>& chunks);
  size_t pendingChunks() const { return pending_.size(); }
  // Runs the script up to nowMs (Feed and TakeOutput do so as well).
  void AdvanceTo(uint32_t nowMs);

  uint32_t answerDelayMs = kDefaultAnswerDelayMs;
  int leadingZeros = 2;

  FaultSettings faults;
  // Told of every fault injected, with the unit it hit (for a verbose simulator); a copy starts without.
  std::function<void(Fault, uint8_t address)> onFault;
  // The next eligible answer of the unit (0: of any unit) gets this fault.
  void InjectOnce(Fault fault, uint8_t address = 0);

  void SetProgramHandler(ProgramHandler handler) { program_ = std::move(handler); }

  // Script.
  void Schedule(const ScriptStep& step);
  void ScriptWord(uint8_t address, uint32_t atMs, int index, uint16_t value);
  void ScriptCounter(uint8_t address, uint32_t atMs, uint32_t periodMs, int index, uint16_t step, uint32_t repeats);
  void ScriptMode(uint8_t address, uint32_t atMs, uint8_t mode);
  void ScriptSystemMessage(uint8_t address, uint32_t atMs, uint8_t code, uint8_t first = 0, uint8_t second = 0);

  LineCounters counters;

 private:
  struct Scheduled {
    ScriptStep step;
    uint32_t dueMs;
    uint32_t runs;
    uint64_t order;
    bool endsWrongMode;  // the way back to mode 0 after an injected wrong mode
  };
  struct Pending {
    Chunk chunk;
    uint64_t order;
  };

  // Takes one request off the front of the receive buffer; false when it needs more bytes.
  bool FrameOne(uint32_t nowMs);
  void Dispatch(uint8_t address, uint8_t control, const Bytes& data, uint32_t nowMs);
  void Transmit(uint8_t address, const Bytes& packet, uint32_t nowMs);
  void RunStep(const ScriptStep& step, uint32_t atMs);
  void EnterWrongMode(Unit& unit, uint32_t nowMs);
  bool Draw(Fault fault, uint8_t address);
  uint64_t NextRandom();
  void Queue(uint32_t dueMs, Bytes bytes);

  std::map<uint8_t, std::unique_ptr<Unit>> units_;
  Bytes rx_;
  std::vector<Pending> pending_;
  std::vector<Scheduled> script_;
  std::vector<std::pair<Fault, uint8_t>> oneShots_;
  ProgramHandler program_;
  uint64_t random_;
  uint64_t order_ = 0;
  uint32_t now_ = 0;
  bool clockKnown_ = false;
  // Working storage of one exchange (the request's data, an answer kept in no resend memory), kept
  // from exchange to exchange; not part of the line's state.
  Bytes request_;
  Bytes answer_;
};

}  // namespace qvsim
