/*
 * Plays a set of units on one wire: Feed cuts incoming bytes into request packets, Dispatch has
 * the addressed unit answer, and Transmit queues the framed answer with a due time for TakeOutput
 * or TakePending to collect. Faults are drawn along the way, from one-shot orders first and then
 * from rates fed by a seeded generator, so equal seeds and equal calls give equal runs. Scripted
 * steps change units over time; they run whenever Feed or TakeOutput moves the clock, before
 * anything else is done at that time.
 */
#include "unitsim/simulator.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace qvsim {
namespace {

// Wrap-safe order of two times on the millisecond clock.
bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
// Right while the two times lie less than 2^31 ms apart. Across the wrap, a = 0xFFFFFFF0 and b =
// 0x10 differ by -32, so a still comes first.
bool NotAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }

// The alternating bit is kept per family: 0 reads (0x17 and program codes), 1 writes (0x0F, 0x23).
// Normalise, status and clock requests carry no bit of their own.
int FamilyOf(uint8_t code) {
  // The result indexes a unit's toggles, so callers must test for -1 first.
  switch (code) {
    case kCodeNormalise:
    case kCodeStatus:
    case kCodeClock:
      return -1;
    case kCodeWrite:
    case kCodeProgramWrite:
      return 1;
    default:
      return 0;
  }
}

// Reads and writes are sent with one data byte more than their type byte codes.
bool SentExtended(uint8_t code, int codedLength) {
  // Shorter requests, such as the empty read that polls events, keep their coded length.
  return (code == kCodeRead || code == kCodeWrite) && codedLength >= 2;
}

// Leading zero, address, control, type, data, check byte, trailing zero.
size_t FrameSize(int dataLength) { return static_cast<size_t>(dataLength) + 6; }

}  // namespace

void FaultSettings::SetShareOfFaultyAnswers(double share) {
  const double clamped = std::clamp(share, 0.0, 1.0);
  // Solves share = 1 - (1 - rate)^kFaultCount, as each kind is drawn on its own. With two kinds, a
  // share of 0.75 would give each a rate of 0.5, since 1 - 0.5 * 0.5 = 0.75.
  SetAllRates(clamped >= 1.0 ? 1.0 : 1.0 - std::pow(1.0 - clamped, 1.0 / static_cast<double>(kFaultCount)));
}

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::NoAnswer:
      return "no answer";
    case Fault::LateAnswer:
      return "late answer";
    case Fault::BadCheck:
      return "bad check byte";
    case Fault::Noise:
      return "noise";
    case Fault::SplitAnswer:
      return "split answer";
    case Fault::NoTrailer:
      return "no trailing zero";
    case Fault::AnswerLater:
      return "answer later";
    case Fault::Refusal:
      return "refusal";
    case Fault::WrongMode:
      return "wrong mode";
  }
  return "?";
}

Simulator::Simulator(uint64_t seed) : random_(seed) {}

Simulator::Simulator(const Simulator& other) : random_(other.random_) { *this = other; }

// Copies the units themselves, not the pointers, so the two simulators share no state. The onFault
// callback is not carried over.
Simulator& Simulator::operator=(const Simulator& other) {
  if (this == &other) return *this;
  answerDelayMs = other.answerDelayMs;
  leadingZeros = other.leadingZeros;
  faults = other.faults;
  counters = other.counters;
  // Units whose address is in both are kept and assigned in place, so pointers from AddUnit and
  // Find stay valid for them. Pointers to units erased here do not.
  for (auto it = units_.begin(); it != units_.end();) {
    it = other.units_.count(it->first) == 0 ? units_.erase(it) : std::next(it);
  }
  for (const auto& [address, unit] : other.units_) {
    std::unique_ptr<Unit>& mine = units_[address];
    if (mine) {
      *mine = *unit;
    } else {
      mine = std::make_unique<Unit>(*unit);
    }
  }
  rx_ = other.rx_;
  pending_ = other.pending_;
  script_ = other.script_;
  oneShots_ = other.oneShots_;
  program_ = other.program_;
  random_ = other.random_;
  order_ = other.order_;
  now_ = other.now_;
  clockKnown_ = other.clockKnown_;
  return *this;
}

Unit* Simulator::AddUnit(uint8_t address) {
  // Address 0 means any unit in a one-shot fault and the broadcast address means all of them, so
  // neither can name a single unit. An address already in use returns the unit that is there.
  if (address == 0 || address == kBroadcastAddress) return nullptr;
  std::unique_ptr<Unit>& slot = units_[address];
  if (!slot) {
    slot = std::make_unique<Unit>(address);
    slot->SetNow(now_);
  }
  return slot.get();
}

Unit* Simulator::Find(uint8_t address) {
  auto found = units_.find(address);
  return found == units_.end() ? nullptr : found->second.get();
}

const Unit* Simulator::Find(uint8_t address) const {
  auto found = units_.find(address);
  return found == units_.end() ? nullptr : found->second.get();
}

void Simulator::Feed(const uint8_t* bytes, size_t length, uint32_t nowMs) {
  // Scripted changes due by now must be in place before a request is answered from them.
  AdvanceTo(nowMs);
  rx_.insert(rx_.end(), bytes, bytes + length);
  // FrameOne returns true as long as it used up bytes; an unfinished packet stays in rx_ for the
  // next Feed.
  while (FrameOne(nowMs)) {
  }
}

bool Simulator::FrameOne(uint32_t nowMs) {
  // Out of step: skip to the next zero byte.
  size_t skip = 0;
  while (skip < rx_.size() && rx_[skip] != 0x00) ++skip;
  if (skip > 0) {
    counters.bytesSkipped += static_cast<uint32_t>(skip);
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(skip));
  }
  size_t zeros = 0;
  while (zeros < rx_.size() && rx_[zeros] == 0x00) ++zeros;
  if (zeros == 0) return false;
  // A run of leading zeros counts as one.
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(zeros - 1));
  // The type byte, which gives the length, is not here yet.
  if (rx_.size() < 4) return false;

  const uint8_t control = rx_[2];
  const int coded = DataLengthForType(rx_[3]);
  // The XOR runs from the address through the check byte and must come to zero. For n = 2 the
  // frame has 8 bytes: indexes 1 to 6 are summed and index 7 must be the trailing zero. The caller
  // makes sure that rx_ holds FrameSize(n) bytes.
  auto good = [this](int n) {
    return XorOf(rx_.data() + 1, static_cast<size_t>(n) + 4) == 0 && rx_[FrameSize(n) - 1] == 0x00;
  };
  int n = -1;
  if (SentExtended(control & 0x7F, coded)) {
    // The longer form is tried first. With a coded length of 2 it needs 9 bytes; if exactly 8 are
    // here and already make a good frame they are taken at once, otherwise the ninth is awaited.
    if (rx_.size() >= FrameSize(coded + 1)) {
      if (good(coded + 1)) {
        n = coded + 1;
      } else if (good(coded)) {
        n = coded;
      }
    } else if (rx_.size() == FrameSize(coded) && good(coded)) {
      // The bytes end with a whole packet framed by its type byte alone: a program packet that
      // happens to use a read or write code.
      n = coded;
    } else {
      return false;
    }
  } else {
    if (rx_.size() < FrameSize(coded)) return false;
    if (good(coded)) n = coded;
  }
  if (n < 0) {
    ++counters.badFrames;
    // Only the leading zero goes, so a real packet that starts inside the rejected bytes can still
    // be found.
    rx_.erase(rx_.begin());
    return true;
  }
  const uint8_t address = rx_[1];
  // The data must be copied out before the erase below removes it from rx_.
  request_.assign(rx_.begin() + 4, rx_.begin() + 4 + n);
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(FrameSize(n)));
  Dispatch(address, control, request_, nowMs);
  return true;
}

void Simulator::Dispatch(uint8_t address, uint8_t control, const Bytes& data, uint32_t nowMs) {
  ++counters.requests;
  const uint8_t code = control & 0x7F;
  // Broadcasts are never answered, and only a clock request reaches the units; what Handle returns
  // is dropped.
  if (address == kBroadcastAddress) {
    ++counters.broadcasts;
    if (code == kCodeClock) {
      for (auto& [unitAddress, unit] : units_) {
        if (!unit->silent()) unit->Handle(code, data, program_);
      }
    }
    return;
  }
  Unit* unit = Find(address);
  if (!unit || unit->silent()) {
    ++counters.unanswered;
    return;
  }
  unit->SetNow(nowMs);
  ++unit->counters.requests;

  const int family = FamilyOf(code);
  const uint8_t toggle = control & kToggleBit;
  // After a normalise the stored toggle is empty and equals neither bit, so the next request
  // counts as new.
  if (family >= 0 && unit->toggles[family].toggle == toggle) {
    // A resend: the last answer went astray. Answer it again, do nothing twice.
    ++unit->counters.resends;
    // The stored packet is the undamaged one, and sending it draws the transmission faults afresh.
    Transmit(address, unit->toggles[family].answer, nowMs);
    return;
  }

  // Drawn before the request is handled, so a status answer to this very request already shows the
  // wrong mode.
  if (Draw(Fault::WrongMode, address)) EnterWrongMode(*unit, nowMs);
  Answer answer;
  // With either of these faults the unit never sees the request. The answer is still stored under
  // the toggle bit, so repeating the request with the same bit brings the same answer; it takes
  // the other bit to have it carried out.
  if (Draw(Fault::AnswerLater, address)) {
    answer = Answer{kAnswerLater, {}};
  } else if (Draw(Fault::Refusal, address)) {
    answer = Answer{kRefused, {}};
  } else {
    answer = unit->Handle(code, data, program_);
  }
  // A family's answer is framed straight into its resend memory.
  Bytes& packet = family >= 0 ? unit->toggles[family].answer : answer_;
  FrameAnswer(address, answer, leadingZeros, packet);
  if (family >= 0) unit->toggles[family].toggle = toggle;
  Transmit(address, packet, nowMs);
}

void Simulator::EnterWrongMode(Unit& unit, uint32_t nowMs) {
  unit.SetMode(faults.wrongMode, true);
  // A second hit while the first lasts starts the period again.
  std::erase_if(script_, [&unit](const Scheduled& s) { return s.endsWrongMode && s.step.address == unit.address(); });
  // Without a duration the mode stays until something else changes it.
  if (faults.wrongModeMs == 0) return;
  ScriptStep back;
  back.address = unit.address();
  back.action = ScriptStep::Action::SetMode;
  back.atMs = nowMs + faults.wrongModeMs;
  back.value = 0;
  // The closing true marks this step as the end of a wrong mode, which is how the erase above
  // finds it. With wrongModeMs = 500, hits at 1000 and 1200 leave one return to mode 0, at 1700.
  script_.push_back(Scheduled{back, back.atMs, 0, order_++, true});
}

void Simulator::Transmit(uint8_t address, const Bytes& packet, uint32_t nowMs) {
  if (Draw(Fault::NoAnswer, address)) return;
  // Faults damage a copy, because packet may be the unit's resend memory.
  Bytes bytes = packet;
  // XOR with 1 to 255 always changes the check byte. It is found from the end, so this must come
  // before the trailing zero is dropped.
  if (Draw(Fault::BadCheck, address)) bytes[bytes.size() - 2] ^= static_cast<uint8_t>(1 + NextRandom() % 255);
  if (Draw(Fault::NoTrailer, address)) bytes.pop_back();
  if (Draw(Fault::Noise, address)) {
    const size_t count = 1 + NextRandom() % std::max<uint8_t>(1, faults.maxNoiseBytes);
    Bytes noise;
    // Noise bytes are never zero, so they can't pass for the leading zero of a packet.
    for (size_t i = 0; i < count; ++i) noise.push_back(static_cast<uint8_t>(1 + NextRandom() % 255));
    bytes.insert(bytes.begin(), noise.begin(), noise.end());
  }
  uint32_t due = nowMs + answerDelayMs;
  if (Draw(Fault::LateAnswer, address)) due += faults.lateDelayMs;
  ++counters.answers;
  if (bytes.size() >= 2 && Draw(Fault::SplitAnswer, address)) {
    // Both parts get at least one byte: for 8 bytes the cut falls between 1 and 7.
    const size_t cut = 1 + NextRandom() % (bytes.size() - 1);
    Queue(due, Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
    Queue(due + faults.splitGapMs, Bytes(bytes.begin() + static_cast<long>(cut), bytes.end()));
  } else {
    Queue(due, std::move(bytes));
  }
}

void Simulator::Queue(uint32_t dueMs, Bytes bytes) {
  pending_.push_back(Pending{Chunk{dueMs, std::move(bytes)}, order_++});
}

Bytes Simulator::TakeOutput(uint32_t nowMs) {
  AdvanceTo(nowMs);
  std::vector<Pending> due;
  std::vector<Pending> later;
  for (Pending& pending : pending_) {
    (NotAfter(pending.chunk.dueMs, nowMs) ? due : later).push_back(std::move(pending));
  }
  pending_ = std::move(later);
  // Sorting by due time lets a prompt answer overtake a late one; equal times keep the order in
  // which they were queued.
  std::stable_sort(due.begin(), due.end(),
                   [](const Pending& a, const Pending& b) { return Before(a.chunk.dueMs, b.chunk.dueMs); });
  Bytes out;
  for (const Pending& pending : due) out.insert(out.end(), pending.chunk.bytes.begin(), pending.chunk.bytes.end());
  return out;
}

std::vector<Chunk> Simulator::TakePending() {
  std::vector<Chunk> chunks;
  TakePending(chunks);
  return chunks;
}

// Hands over all chunks, due or not, with their due times, and leaves the clock and the script
// alone.
void Simulator::TakePending(std::vector<Chunk>& chunks) {
  // (stable_sort takes a buffer even for one element.)
  if (pending_.size() > 1)
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Pending& a, const Pending& b) { return Before(a.chunk.dueMs, b.chunk.dueMs); });
  chunks.clear();
  chunks.reserve(pending_.size());
  for (Pending& pending : pending_) chunks.push_back(std::move(pending.chunk));
  pending_.clear();
}

void Simulator::InjectOnce(Fault fault, uint8_t address) { oneShots_.emplace_back(fault, address); }

bool Simulator::Draw(Fault fault, uint8_t address) {
  const size_t index = static_cast<size_t>(fault);
  // The oldest matching order is used up by one hit and takes no random number.
  for (auto it = oneShots_.begin(); it != oneShots_.end(); ++it) {
    if (it->first == fault && (it->second == 0 || it->second == address)) {
      oneShots_.erase(it);
      ++counters.faults[index];
      if (onFault) onFault(fault, address);
      return true;
    }
  }
  const double rate = faults.rates[index];
  if (rate <= 0.0) return false;
  // The top 53 bits are scaled to a value from 0 up to but not including 1. Rates of 0 and 1 draw
  // no number, so changing a rate to or from these shifts the random sequence for later draws.
  const bool hit = rate >= 1.0 || static_cast<double>(NextRandom() >> 11) * 0x1.0p-53 < rate;
  if (!hit) return false;
  ++counters.faults[index];
  if (onFault) onFault(fault, address);
  return true;
}

uint64_t Simulator::NextRandom() {
  // SplitMix64.
  uint64_t z = (random_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void Simulator::Schedule(const ScriptStep& step) { script_.push_back(Scheduled{step, step.atMs, 0, order_++, false}); }

void Simulator::ScriptWord(uint8_t address, uint32_t atMs, int index, uint16_t value) {
  ScriptStep step;
  step.address = address;
  step.action = ScriptStep::Action::SetWord;
  step.atMs = atMs;
  step.index = index;
  step.value = value;
  Schedule(step);
}

// With atMs = 100, periodMs = 50 and repeats = 3 the word changes at 100, 150 and 200. Zero
// repeats go on without end, and a zero period runs once. The sum wraps at 16 bits, so a step of
// 0xFFFF counts down by one.
void Simulator::ScriptCounter(uint8_t address, uint32_t atMs, uint32_t periodMs, int index, uint16_t step,
                              uint32_t repeats) {
  ScriptStep s;
  s.address = address;
  s.action = ScriptStep::Action::AddToWord;
  s.atMs = atMs;
  s.periodMs = periodMs;
  s.repeats = repeats;
  s.index = index;
  s.value = step;
  Schedule(s);
}

void Simulator::ScriptMode(uint8_t address, uint32_t atMs, uint8_t mode) {
  ScriptStep step;
  step.address = address;
  step.action = ScriptStep::Action::SetMode;
  step.atMs = atMs;
  step.value = mode;
  Schedule(step);
}

void Simulator::ScriptSystemMessage(uint8_t address, uint32_t atMs, uint8_t code, uint8_t first, uint8_t second) {
  ScriptStep step;
  step.address = address;
  step.action = ScriptStep::Action::SystemMessage;
  step.atMs = atMs;
  step.code = code;
  step.first = first;
  step.second = second;
  Schedule(step);
}

void Simulator::AdvanceTo(uint32_t nowMs) {
  // The first call sets the clock to any value; later ones only move it forward, and an earlier
  // time leaves it as it is.
  if (!clockKnown_ || Before(now_, nowMs)) now_ = nowMs;
  clockKnown_ = true;
  for (;;) {
    // Each pass runs the earliest step due, with order deciding ties. After a long jump a periodic
    // step therefore runs once for each period missed, in its proper place among the others.
    Scheduled* next = nullptr;
    for (Scheduled& candidate : script_) {
      if (!NotAfter(candidate.dueMs, now_)) continue;
      if (!next || Before(candidate.dueMs, next->dueMs) ||
          (candidate.dueMs == next->dueMs && candidate.order < next->order))
        next = &candidate;
    }
    if (!next) return;
    // Copied because the erase below removes the entry that next points to.
    const ScriptStep step = next->step;
    const uint32_t dueMs = next->dueMs;
    ++next->runs;
    const bool again = step.periodMs > 0 && (step.repeats == 0 || next->runs < step.repeats);
    if (again) {
      next->dueMs += step.periodMs;
    } else {
      script_.erase(script_.begin() + (next - script_.data()));
    }
    RunStep(step, dueMs);
  }
}

void Simulator::RunStep(const ScriptStep& step, uint32_t atMs) {
  Unit* unit = Find(step.address);
  if (!unit) return;
  // Events raised by the step are stamped with the time it was due, not the time of the call that
  // caught up with it.
  unit->SetNow(atMs);
  switch (step.action) {
    case ScriptStep::Action::SetWord:
      unit->ChangeWord(step.index, step.value);
      break;
    case ScriptStep::Action::AddToWord:
      unit->ChangeWord(step.index, static_cast<uint16_t>(unit->Word(step.index) + step.value));
      break;
    case ScriptStep::Action::SetMode:
      unit->SetMode(static_cast<uint8_t>(step.value), true);
      break;
    case ScriptStep::Action::SystemMessage:
      unit->RaiseSystemMessage(step.code, step.first, step.second);
      break;
  }
  unit->SetNow(now_);
}

}  // namespace qvsim
