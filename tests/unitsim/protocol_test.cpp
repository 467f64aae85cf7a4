// The alternating bit, the event queue with its overflow, and the packing of event answers.
#include <gtest/gtest.h>
#include <algorithm>

#include "link/packet.h"
#include "sim_fixture.h"

namespace unitsimtest {
namespace {

TEST_F(UnitSimTest, ResentWriteIsAnsweredAgainWithoutWritingTwice) {
  const std::string write = "00 00 05 8F 1E 00 0A 01 12 34 B9 00";
  EXPECT_EQ(Ask(write), "00 00 05 00 07 02 00");
  EXPECT_EQ(unit.Word(10), 0x1234);
  unit.SetWord(10, 0x0001);  // the unit's own program changes the word meanwhile
  EXPECT_EQ(Ask(write), "00 00 05 00 07 02 00");
  EXPECT_EQ(unit.Word(10), 0x0001);
  EXPECT_EQ(unit.counters.valueWrites, 1u);
  EXPECT_EQ(unit.counters.resends, 1u);
  // The other bit value is a new write.
  EXPECT_EQ(Ask("00 00 05 0F 1E 00 0A 01 56 78 31 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(unit.Word(10), 0x5678);
  EXPECT_EQ(unit.counters.valueWrites, 2u);
}

TEST_F(UnitSimTest, ResentReadGetsThePreviousAnswer) {
  unit.SetWord(100, 0x1111);
  const std::string read = "00 00 05 97 19 00 64 01 EE 00";
  EXPECT_EQ(Ask(read), "00 00 05 0C 1E 00 64 01 11 11 72 00");
  unit.SetWord(100, 0x2222);
  EXPECT_EQ(Ask(read), "00 00 05 0C 1E 00 64 01 11 11 72 00");
  EXPECT_EQ(Ask("00 00 05 17 19 00 64 01 6E 00"), "00 00 05 0C 1E 00 64 01 22 22 72 00");
  EXPECT_EQ(unit.counters.valueReads, 2u);
}

TEST_F(UnitSimTest, ResentPollGetsTheSameEventsAgain) {
  unit.ChangeWord(3, 0x0042);
  const std::string answer = "00 00 05 0C 1E 00 03 01 00 42 57 00";
  EXPECT_EQ(Ask("00 00 05 97 07 95 00"), answer);
  EXPECT_EQ(Ask("00 00 05 97 07 95 00"), answer);
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"), "00 00 05 00 07 02 00");
}

TEST_F(UnitSimTest, ReadAndWriteFamiliesKeepTheirOwnBit) {
  unit.DefineIntegerSet(1, 1, 4);
  // Read family: value read, parameter read, poll and program codes other than 0x23 share one bit.
  EXPECT_EQ(Ask("00 00 05 17 19 00 00 01 0A 00"), "00 00 05 0C 1E 00 00 01 00 00 16 00");
  EXPECT_EQ(Ask("00 00 05 8F 1E 00 00 01 AB CD F3 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(Ask("00 00 05 97 2A 00 FD 01 01 01 01 55 10 00"), "00 00 05 0C 2A 00 FD 01 01 01 01 00 DE 00");
  EXPECT_EQ(Ask("00 00 05 0F 2A 00 FD 01 01 01 01 09 D4 00"), "00 00 05 00 07 02 00");
  // A program packet with the read family's last bit is a resend of the parameter read.
  EXPECT_EQ(Ask("00 00 05 A1 19 01 02 BE 00"), "00 00 05 0C 2A 00 FD 01 01 01 01 00 DE 00");
  EXPECT_EQ(unit.counters.programPackets, 0u);
  // Code 0x23 belongs to the writes: with the write family's last bit it is a resend too.
  EXPECT_EQ(Ask("00 00 05 23 19 01 02 3C 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(Ask("00 00 05 A3 19 01 02 BC 00"), "00 00 05 00 1E 23 02 01 02 39 00");
  EXPECT_EQ(unit.counters.programPackets, 1u);
  EXPECT_EQ(unit.counters.valueWrites, 1u);
  EXPECT_EQ(unit.counters.parameterWrites, 1u);
  EXPECT_EQ(unit.counters.resends, 2u);
  EXPECT_EQ(unit.Word(0), 0xABCD);
  EXPECT_EQ(unit.IntegerParameter(1, 1, 1), 9);
}

TEST_F(UnitSimTest, StatusClockAndNormaliseAreNeverResends) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask("00 00 05 05 07 07 00"), "00 00 05 04 19 00 00 18 00");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Ask("00 00 05 0D 1E 01 02 03 04 12 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(unit.counters.statusReads, 3u);
  EXPECT_EQ(unit.counters.clockSets, 2u);
  EXPECT_EQ(unit.counters.resends, 0u);
}

TEST_F(UnitSimTest, InitNormaliseForgetsTheLastBits) {
  EXPECT_EQ(Ask("00 00 05 0F 1E 00 0A 01 12 34 39 00"), "00 00 05 00 07 02 00");
  const size_t storage = unit.toggles[1].answer.capacity();
  EXPECT_EQ(Ask("00 00 05 03 07 01 00"), "00 00 05 00 07 02 00");
  // The resend memory is emptied, its storage kept for the next answer (a fuzz target restoring its
  // units would otherwise allocate it anew on every input).
  EXPECT_TRUE(unit.toggles[1].answer.empty());
  EXPECT_EQ(unit.toggles[1].answer.capacity(), storage);
  // After the normalise both toggles start at 0 again: the same bit is a new request.
  EXPECT_EQ(Ask("00 00 05 0F 1E 00 0A 01 56 78 31 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(unit.Word(10), 0x5678);
  EXPECT_EQ(unit.counters.valueWrites, 2u);
  EXPECT_EQ(unit.counters.resends, 0u);
}

TEST_F(UnitSimTest, EventNormaliseLeavesTheWriteBitAlone) {
  // The event-queue normalise carries the write toggle without using it up: the write after it
  // comes with the same bit and is new.
  EXPECT_EQ(Ask("00 00 05 0F 1E 00 0A 01 12 34 39 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(Ask("00 00 05 83 19 00 FA 65 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(Ask("00 00 05 8F 1E 00 0A 01 56 78 B1 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(unit.Word(10), 0x5678);
  EXPECT_EQ(Ask("00 00 05 03 19 00 FA E5 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(Ask("00 00 05 0F 1E 00 0A 01 9A BC 39 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(unit.Word(10), 0x9ABC);
  EXPECT_EQ(unit.counters.resends, 0u);
}

TEST_F(UnitSimTest, EachUnitKeepsItsOwnBits) {
  qvsim::Unit& other = *sim.AddUnit(6);
  EXPECT_EQ(Ask("00 00 05 8F 1E 00 01 01 00 01 95 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(Ask("00 00 06 8F 1E 00 01 01 00 02 95 00"), "00 00 06 00 07 01 00");
  EXPECT_EQ(unit.Word(1), 1);
  EXPECT_EQ(other.Word(1), 2);
  EXPECT_EQ(unit.counters.resends + other.counters.resends, 0u);
}

TEST_F(UnitSimTest, OverflowIsReportedUntilTheEventQueueIsNormalised) {
  unit.SetEventCapacity(2);
  unit.ChangeWord(1, 0x0101);
  unit.ChangeWord(2, 0x0202);
  unit.ChangeWord(3, 0x0303);
  EXPECT_TRUE(unit.overflowed());
  EXPECT_EQ(unit.counters.eventsDropped, 1u);
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"), "00 00 05 8C 33 00 01 01 01 01 00 02 01 02 02 00 B9 00");
  // No entries left, the overflow still shows: one data byte under type 7.
  EXPECT_EQ(Ask("00 00 05 97 07 95 00"), "00 00 05 8C 07 00 8E 00");
  unit.ChangeWord(4, 0x0404);
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"), "00 00 05 8C 1E 00 04 01 04 04 92 00");
  EXPECT_EQ(Ask("00 00 05 03 19 00 FA E5 00"), "00 00 05 00 07 02 00");
  EXPECT_FALSE(unit.overflowed());
  EXPECT_EQ(Ask("00 00 05 97 07 95 00"), "00 00 05 00 07 02 00");
  unit.ChangeWord(5, 0x0505);
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"), "00 00 05 0C 1E 00 05 01 05 05 13 00");
}

TEST_F(UnitSimTest, AWaitingEventCarriesTheLatestValueOfItsWords) {
  unit.SetNow(100);
  unit.ChangeWord(10, 0x0001);
  unit.ChangeWords(9, {0x0909, 0x0A0A});
  unit.SetNow(200);
  unit.ChangeWord(10, 0x0002);  // same word again: no second entry, both waiting entries see 2
  unit.ChangeWord(10, 0x0003);
  EXPECT_EQ(unit.queuedEvents(), 2u);
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"), "00 00 05 0C 34 00 0A 01 00 03 00 09 02 09 09 00 03 00 3D 00");
  // Once polled, a change queues again.
  unit.ChangeWord(10, 0x0004);
  EXPECT_EQ(unit.queuedEvents(), 1u);
}

TEST_F(UnitSimTest, AWaitingEventsStampIsItsWordsLastChange) {
  unit.SetEventStamps(true);
  unit.SetNow(0x0100);
  unit.ChangeWord(3, 7);
  unit.SetNow(0x0234);
  unit.ChangeWord(3, 8);
  const std::string answer = Ask("00 00 05 17 07 15 00");
  EXPECT_NE(answer.find("00 03 01 00 08 02 34"), std::string::npos) << answer;
}

TEST_F(UnitSimTest, InitNormaliseDoesNotClearTheOverflow) {
  unit.SetEventCapacity(0);
  unit.ChangeWord(1, 1);
  EXPECT_EQ(Ask("00 00 05 03 07 01 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"), "00 00 05 8C 07 00 8E 00");
}

// The receiving side's view of an answer: framing checked, then the event walk (entries start with
// 0x00 and are looked for while the position is below n - 3).
struct Walked {
  std::vector<std::string> entries;
  int strayBytes = 0;
};

Walked WalkEventAnswer(const Bytes& packet, bool stamps) {
  Walked walked;
  size_t at = 0;
  while (at < packet.size() && packet[at] == 0) ++at;
  EXPECT_GE(at, 1u);
  EXPECT_GE(packet.size(), at + 5);
  if (packet.size() < at + 5) return walked;
  const uint8_t control = packet[at + 1];
  EXPECT_EQ(control & 0x0C, 0x0C);
  EXPECT_EQ((control & 0x40) != 0, stamps);
  const int n = qvsim::DataLengthForType(packet[at + 2]) + 1;
  EXPECT_NE(qvsim::TypeForExactLength(n - 1), -1);
  EXPECT_LE(n, 35);
  EXPECT_EQ(packet.size(), at + 3 + n + 2);
  if (packet.size() != at + 3 + static_cast<size_t>(n) + 2) return walked;
  EXPECT_EQ(qvsim::XorOf(packet.data() + at, 3 + n + 1), 0);
  EXPECT_EQ(packet.back(), 0);
  const uint8_t* data = packet.data() + at + 3;
  const int extra = stamps ? 2 : 0;
  int pos = 0;
  while (pos < n - 3) {
    if (data[pos] != 0) {
      ++walked.strayBytes;
      ++pos;
      continue;
    }
    const int first = data[pos + 1];
    const int count = data[pos + 2];
    const int length = (first == 254 && count == 1) ? 6 + extra : 3 + 2 * count + extra;
    EXPECT_LE(pos + length, n);
    if (pos + length > n) break;
    walked.entries.push_back(Hex(data + pos + 1, static_cast<size_t>(length - 1 - extra)));
    pos += length;
  }
  return walked;
}

TEST_F(UnitSimTest, EventAnswersAreCodableAndWalkBackToTheQueuedEntries) {
  for (bool stamps : {false, true}) {
    SCOPED_TRACE(stamps ? "stamped" : "plain");
    qvsim::Simulator line(3);
    qvsim::Unit& u = *line.AddUnit(9);
    u.SetEventStamps(stamps);
    u.SetEventCapacity(1000);
    std::vector<std::string> expected;  // "" stands for a word entry, filled in once all changes are made
    std::vector<std::pair<int, int>> ranges;
    uint32_t state = 12345;
    auto next = [&state](uint32_t bound) {
      state = state * 1103515245u + 12345u;
      return (state >> 16) % bound;
    };
    for (int i = 0; i < 300; ++i) {
      if (next(4) == 0) {
        const uint8_t code = static_cast<uint8_t>(next(40));
        const uint8_t first = static_cast<uint8_t>(next(256));
        const uint8_t second = static_cast<uint8_t>(next(256));
        u.RaiseSystemMessage(code, first, second);
        const bool modeByte = code == 0 || code == 7 || code == 17;
        expected.push_back(Hex(Bytes{0xFE, 0x01, code, first, modeByte ? u.mode() : second}));
      } else {
        const int count = 1 + static_cast<int>(next(15));
        const int start = static_cast<int>(next(250 - count));
        std::vector<uint16_t> values;
        for (int k = 0; k < count; ++k) values.push_back(static_cast<uint16_t>(next(65536)));
        ASSERT_TRUE(u.ChangeWords(start, values));
        // One entry per word range while it waits, carrying the words' values as they are at the poll.
        const std::pair<int, int> range{start, count};
        if (std::find(ranges.begin(), ranges.end(), range) == ranges.end()) {
          ranges.push_back(range);
          expected.push_back("");
        }
      }
    }
    for (size_t i = 0, r = 0; i < expected.size(); ++i) {
      if (!expected[i].empty()) continue;
      const auto [start, count] = ranges[r++];
      Bytes body{static_cast<uint8_t>(start), static_cast<uint8_t>(count)};
      for (int word = start; word < start + count; ++word) {
        body.push_back(static_cast<uint8_t>(u.Word(word) >> 8));
        body.push_back(static_cast<uint8_t>(u.Word(word)));
      }
      expected[i] = Hex(body);
    }
    std::vector<std::string> seen;
    uint32_t t = 1000;
    uint8_t toggle = 0;
    for (int poll = 0; poll < 400 && u.queuedEvents() > 0; ++poll) {
      const uint8_t control = 0x17 | toggle;
      toggle ^= 0x80;
      const uint8_t check = static_cast<uint8_t>(9 ^ control ^ 7);
      line.Feed(Bytes{0, 0, 9, control, 7, check, 0}, t);
      t += 100;
      const Bytes answer = line.TakeOutput(t);
      const Walked walked = WalkEventAnswer(answer, stamps);
      EXPECT_EQ(walked.strayBytes, 0);
      EXPECT_FALSE(walked.entries.empty());
      seen.insert(seen.end(), walked.entries.begin(), walked.entries.end());
    }
    EXPECT_EQ(u.queuedEvents(), 0u);
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
}  // namespace unitsimtest
