/*
 * Models one unit: its data words, parameter sets, mode, clock and queue of events. Handle sorts a
 * request by its code and returns the control byte and data of the answer, which the caller frames
 * and sends. Changes made on the unit's own side go through ChangeWords and RaiseSystemMessage,
 * which queue events that the master fetches with empty reads. The unit has no timer: the caller
 * sets its time with SetNow before anything that may stamp an event.
 */
#include "unitsim/unit.h"

#include <algorithm>
#include <bit>

namespace qvsim {
namespace {

// The 3 bytes are the zero before each entry, the first word and the count; the 2 are the stamp.
// An entry too big for an empty answer would never leave EventPoll and would block the queue
// behind it.
constexpr int kWordsPerEntry = (kMaxData - 3 - 2) / 2;  // fits an answer even with stamps
constexpr int kEntryStampBytes = 2;

// For these codes RaiseSystemMessage puts the current mode in the second byte.
bool IsModeMessage(uint8_t code) { return code == 0 || code == 7 || code == 17; }

Answer Done() { return Answer{0x00, {}}; }

}  // namespace

Unit::Unit(uint8_t address) : address_(address) {}

uint16_t Unit::Word(int index) const {
  // Outside the range a word reads as 0, which callers can't tell from a stored 0.
  if (index < 0 || index >= kWordCount) return 0;
  return static_cast<uint16_t>(words_[2 * index] << 8 | words_[2 * index + 1]);
}

// Stores the value without an event; ChangeWord is the way to have it reported.
bool Unit::SetWord(int index, uint16_t value) {
  if (index < 0 || index >= kWordCount) return false;
  words_[2 * index] = static_cast<uint8_t>(value >> 8);
  words_[2 * index + 1] = static_cast<uint8_t>(value);
  return true;
}

bool Unit::ChangeWord(int index, uint16_t value) { return ChangeWords(index, {value}); }

bool Unit::ChangeWords(int first, const std::vector<uint16_t>& values) {
  // A range that doesn't fit is refused whole, before any word is stored.
  if (first < 0 || values.empty() || first + static_cast<int>(values.size()) > kWordCount) return false;
  for (size_t i = 0; i < values.size(); ++i) SetWord(first + static_cast<int>(i), values[i]);
  const int last = first + static_cast<int>(values.size());
  // Must follow the loop that stores the words, since waiting entries are refilled from words_.
  RefreshWaitingEvents(first, last);
  for (size_t done = 0; done < values.size();) {
    const size_t count = std::min(values.size() - done, static_cast<size_t>(kWordsPerEntry));
    const int entryFirst = first + static_cast<int>(done);
    // An entry for exactly this range has just been refreshed, so a word that changes often takes
    // one place in the queue and only its latest value is reported.
    if (!WordEventWaits(entryFirst, static_cast<int>(count))) {
      Bytes body{static_cast<uint8_t>(entryFirst), static_cast<uint8_t>(count)};
      body.insert(body.end(), words_.begin() + 2 * entryFirst, words_.begin() + 2 * (entryFirst + count));
      QueueEvent(std::move(body));
    }
    done += count;
  }
  return true;
}

// A waiting entry always reports the current value of its words, stamped with their last change.
void Unit::RefreshWaitingEvents(int first, int last) {
  for (Event& event : events_) {
    // System messages hold no words to refresh.
    if (event.body[0] == kSystemMessageMark) continue;
    const int entryFirst = event.body[0];
    const int entryLast = entryFirst + event.body[1];
    const int from = std::max(first, entryFirst);
    const int to = std::min(last, entryLast);
    // Both ranges exclude their end. A change of words 4 to 6 against an entry for words 5 to 7
    // gives from = 5 and to = 7, so words 5 and 6 are refreshed; word 6 goes to body[4] and
    // body[5].
    if (from >= to) continue;
    for (int word = from; word < to; ++word) {
      event.body[2 + 2 * (word - entryFirst)] = words_[2 * word];
      event.body[3 + 2 * (word - entryFirst)] = words_[2 * word + 1];
    }
    event.timeMs = now_;
  }
}

bool Unit::WordEventWaits(int first, int count) const {
  for (const Event& event : events_) {
    if (event.body[0] == first && event.body[1] == count) return true;
  }
  return false;
}

// Protection is checked only when the master writes values; SetWord and ChangeWords pass it by.
// Parts of the range outside the words are ignored.
void Unit::ProtectWords(int first, int count, bool protect) {
  for (int i = std::max(0, first); i < first + count && i < kWordCount; ++i) protected_[i] = protect;
}

bool Unit::IsProtected(int index) const { return index >= 0 && index < kWordCount && protected_[index]; }

Unit::SetMap& Unit::SetMap::operator=(const SetMap& other) {
  if (this == &other) return *this;
  const auto sameKey = [](const value_type& a, const value_type& b) { return a.first == b.first; };
  // With the same keys on both sides only the bytes are copied, which keeps the map's nodes and
  // lets the byte buffers be reused. Both maps run in key order, so the loop below can walk them
  // side by side.
  if (size() != other.size() || !std::equal(begin(), end(), other.begin(), sameKey)) {
    std::map<SetKey, Bytes>::operator=(other);
    return *this;
  }
  auto mine = begin();
  for (const auto& [key, bytes] : other) (mine++)->second = bytes;
  return *this;
}

// Defining a set again sets its values back to zero, and a negative count gives an empty set.
void Unit::DefineIntegerSet(uint8_t id1, uint8_t id2, int count) {
  integerSets_[KeyOf(id1, id2)] = Bytes(static_cast<size_t>(std::max(0, count)), 0);
}

void Unit::DefineRealSet(uint8_t id1, uint8_t id2, int count) {
  realSets_[KeyOf(id1, id2)] = Bytes(4 * static_cast<size_t>(std::max(0, count)), 0);
}

bool Unit::SetIntegerParameter(uint8_t id1, uint8_t id2, int number, uint8_t value) {
  auto found = integerSets_.find(KeyOf(id1, id2));
  // Parameter numbers start at 1.
  if (found == integerSets_.end() || number < 1 || number > static_cast<int>(found->second.size())) return false;
  found->second[number - 1] = value;
  return true;
}

bool Unit::SetRealParameter(uint8_t id1, uint8_t id2, int number, float value) {
  auto found = realSets_.find(KeyOf(id1, id2));
  if (found == realSets_.end() || number < 1 || number > static_cast<int>(found->second.size() / 4)) return false;
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  // The float's bits are stored high byte first, as they go on the wire: 1.0 becomes 3F 80 00 00.
  for (int i = 0; i < 4; ++i) found->second[4 * (number - 1) + i] = static_cast<uint8_t>(bits >> (24 - 8 * i));
  return true;
}

std::optional<uint8_t> Unit::IntegerParameter(uint8_t id1, uint8_t id2, int number) const {
  auto found = integerSets_.find(KeyOf(id1, id2));
  if (found == integerSets_.end() || number < 1 || number > static_cast<int>(found->second.size())) return {};
  return found->second[number - 1];
}

std::optional<float> Unit::RealParameter(uint8_t id1, uint8_t id2, int number) const {
  auto found = realSets_.find(KeyOf(id1, id2));
  if (found == realSets_.end() || number < 1 || number > static_cast<int>(found->second.size() / 4)) return {};
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits = bits << 8 | found->second[4 * (number - 1) + i];
  return std::bit_cast<float>(bits);
}

void Unit::SetMode(uint8_t mode, bool report) {
  const uint8_t before = mode_;
  // Stored before the message is raised, because the message carries the new mode.
  mode_ = mode & 3;
  if (report && mode_ != before) RaiseSystemMessage(17);
}

void Unit::RaiseSystemMessage(uint8_t code, uint8_t first, uint8_t second) {
  if (IsModeMessage(code)) second = mode_;
  QueueEvent(Bytes{kSystemMessageMark, 0x01, code, first, second});
}

void Unit::QueueEvent(Bytes body) {
  // A full queue keeps its old entries and drops the new one. The overflow flag stays set, even
  // when polls empty the queue, until an event normalise clears it.
  if (events_.size() >= eventCapacity_) {
    overflow_ = true;
    ++counters.eventsDropped;
    return;
  }
  events_.push_back(Event{std::move(body), now_});
}

void Unit::SetClock(const UnitClock& clock) {
  clock_ = clock;
  ++counters.clockSets;
}

Answer Unit::Handle(uint8_t code, const Bytes& data, const ProgramHandler& program) {
  switch (code) {
    case kCodeStatus:
      ++counters.statusReads;
      return Answer{kStatusPresent, {0x00, mode_}};
    case kCodeNormalise:
      return Normalise(data);
    case kCodeClock:
      return ClockRequest(data);
    case kCodeRead:
      return Read(data);
    case kCodeWrite:
      return Write(data);
    default:
      ++counters.programPackets;
      // A program handler, if there is one, gets the unit itself and may change it.
      return program ? program(*this, code, data) : EchoProgram(code, data);
  }
}

Answer Unit::Refuse() {
  ++counters.refusals;
  return Answer{kRefused, {}};
}

Answer Unit::Normalise(const Bytes& data) {
  const bool whole = data.empty() || (data.size() == 2 && data[0] == 0xFF && data[1] == 0xFF);
  if (whole) {
    // Communication starts afresh: the next request of either family is new whatever its bit. The
    // answer's storage stays for the next answer.
    for (ToggleMemory& memory : toggles) {
      memory.toggle.reset();
      memory.answer.clear();
    }
    ++counters.normalises;
    return Done();
  }
  // This form clears only the overflow flag; waiting events and the resend memory stay.
  if (data.size() == 2 && data[0] == 0x00 && data[1] == kEventNormaliseMark) {
    overflow_ = false;
    ++counters.eventNormalises;
    return Done();
  }
  return Refuse();
}

Answer Unit::ClockRequest(const Bytes& data) {
  if (data.size() < 4) return Refuse();
  const UnitClock clock{data[0], data[1], data[2], data[3]};
  // A time out of range is refused and the old clock kept.
  if (clock.weekday < 1 || clock.weekday > 7 || clock.hour > 23 || clock.minute > 59 || clock.second > 59)
    return Refuse();
  SetClock(clock);
  return Done();
}

Answer Unit::Read(const Bytes& data) {
  if (data.empty()) return EventPoll();
  // The second byte selects the kind of read: a word index below kWordCount, or else one of the
  // parameter marks.
  if (data.size() >= 3 && data[1] < kWordCount) return ValueRead(data[1], data[2]);
  if (data.size() >= 6 && (data[1] == kIntegerParameters || data[1] == kRealParameters)) return ParameterRead(data);
  return Refuse();
}

Answer Unit::Write(const Bytes& data) {
  if (data.size() >= 3 && data[1] < kWordCount) return ValueWrite(data);
  if (data.size() >= 2 && data[1] == kSetPointMark) {
    // Whatever follows the mark is kept as it came, even if that is nothing.
    lastSetPoint_.assign(data.begin() + 2, data.end());
    ++counters.setPoints;
    return Done();
  }
  if (data.size() >= 6 && (data[1] == kIntegerParameters || data[1] == kRealParameters)) return ParameterWrite(data);
  return Refuse();
}

Answer Unit::ValueRead(int first, int count) {
  const int most = (kMaxData - 3) / 2;
  if (count < 1 || count > most || first + count > kWordCount) return Refuse();
  ++counters.valueReads;
  Answer answer{kDataPresent, {0x00, static_cast<uint8_t>(first), static_cast<uint8_t>(count)}};
  answer.data.insert(answer.data.end(), words_.begin() + 2 * first, words_.begin() + 2 * (first + count));
  return answer;
}

Answer Unit::ValueWrite(const Bytes& data) {
  const int first = data[1];
  const int count = data[2];
  // Data may be longer than the count needs but not shorter: 2 words take 7 bytes.
  if (count < 1 || 3 + 2 * static_cast<size_t>(count) > data.size() || first + count > kWordCount) return Refuse();
  // All words are checked before any is stored, so one protected word leaves the whole range
  // unchanged.
  for (int i = first; i < first + count; ++i) {
    if (protected_[i]) {
      ++counters.writeRefusals;
      return Answer{writeRefusalControl, {}};
    }
  }
  // Copied directly, without an event: the master is not told of its own writes.
  std::copy(data.begin() + 3, data.begin() + 3 + 2 * count, words_.begin() + 2 * first);
  ++counters.valueWrites;
  return Done();
}

// Returns null for an unknown set. The pointer leads into the map, so writing through it changes
// the stored set.
Bytes* Unit::ParameterSet(uint8_t kind, uint8_t id1, uint8_t id2, int& width) {
  auto& sets = kind == kRealParameters ? realSets_ : integerSets_;
  width = kind == kRealParameters ? 4 : 1;
  auto found = sets.find(KeyOf(id1, id2));
  return found == sets.end() ? nullptr : &found->second;
}

Answer Unit::ParameterRead(const Bytes& data) {
  int width = 1;
  const Bytes* set = ParameterSet(data[1], data[2], data[3], width);
  if (!set) return Refuse();
  const int available = static_cast<int>(set->size()) / width;
  const int first = data[4];
  if (first < 1 || first > available || data[5] < 1) return Refuse();
  // A block is cut to the parameters the set holds and to what one answer can carry; the count in the
  // answer says how many came.
  const int count = std::min({static_cast<int>(data[5]), available - first + 1, (kMaxData - 6) / width});
  ++counters.parameterReads;
  Answer answer{kDataPresent,
                {0x00, data[1], data[2], data[3], static_cast<uint8_t>(first), static_cast<uint8_t>(count)}};
  const auto begin = set->begin() + (first - 1) * width;
  answer.data.insert(answer.data.end(), begin, begin + count * width);
  return answer;
}

Answer Unit::ParameterWrite(const Bytes& data) {
  int width = 1;
  Bytes* set = ParameterSet(data[1], data[2], data[3], width);
  if (!set) return Refuse();
  const int available = static_cast<int>(set->size()) / width;
  const int first = data[4];
  const int count = data[5];
  // Unlike a read, a block that reaches past the set is refused, not cut. Two reals need 6 + 8 =
  // 14 bytes of data.
  if (first < 1 || count < 1 || first + count - 1 > available || 6 + static_cast<size_t>(count * width) > data.size())
    return Refuse();
  std::copy(data.begin() + 6, data.begin() + 6 + count * width, set->begin() + (first - 1) * width);
  ++counters.parameterWrites;
  return Done();
}

Answer Unit::EventPoll() {
  ++counters.eventPolls;
  const size_t stampBytes = eventStamps_ ? kEntryStampBytes : 0;
  Bytes data;
  while (!events_.empty()) {
    const Event& event = events_.front();
    // Entries are never split; one that doesn't fit waits for the next poll.
    if (data.size() + 1 + event.body.size() + stampBytes > static_cast<size_t>(kMaxData)) break;
    data.push_back(0x00);
    data.insert(data.end(), event.body.begin(), event.body.end());
    if (eventStamps_) {
      // Only the low 16 bits of the millisecond time are sent, so stamps wrap every 65536 ms:
      // 70000 goes out as 4464, bytes 11 70.
      data.push_back(static_cast<uint8_t>(event.timeMs >> 8));
      data.push_back(static_cast<uint8_t>(event.timeMs));
    }
    // An entry leaves the queue as soon as it is in an answer. If that answer is lost, the master
    // gets it again from the resend memory by repeating the request with the same toggle bit.
    events_.pop_front();
  }
  // With an overflow to report, even an empty queue is answered with kDataPresent, so that the
  // flag reaches the master.
  if (data.empty() && !overflow_) return Done();
  uint8_t control = kDataPresent;
  if (eventStamps_) control |= kEventStamps;
  if (overflow_) control |= kEventOverflow;
  return Answer{control, std::move(data)};
}

Answer Unit::EchoProgram(uint8_t code, const Bytes& data) {
  // The unit's own answer to a program packet: the code, the data count and the data echoed.
  Answer answer{0x00, {}};
  // For example, code 0x30 with data 01 02 is answered with 30 02 01 02.
  answer.data.reserve(2 + data.size());
  answer.data.push_back(code);
  answer.data.push_back(static_cast<uint8_t>(data.size()));
  answer.data.insert(answer.data.end(), data.begin(), data.end());
  return answer;
}

}  // namespace qvsim
