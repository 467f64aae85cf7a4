// Each request kind and the answer the unit gives, bytes in and out.
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace unitsimtest {
namespace {

// The frames read as leading zeros, address, control, type, data, check byte and a closing 00,
// where the check is the XOR of everything from the address on: 05 ^ 05 ^ 07 = 07 in the request.
// The mode is the second of the answer's two data bytes, so mode 2 changes that byte to 02 and the
// check from 18 to 1A.
TEST_F(UnitSimTest, StatusWordCarriesTheModeUnderControl04) {
  EXPECT_EQ(Ask("00 00 05 05 07 07 00"), "00 00 05 04 19 00 00 18 00");
  unit.SetMode(2, false);
  EXPECT_EQ(Ask("00 00 05 05 07 07 00"), "00 00 05 04 19 00 02 1A 00");
  EXPECT_EQ(unit.counters.statusReads, 2u);
}

// The answer is withheld one millisecond before the delay ends and released exactly at it. Taking
// output also consumes it, so the last call finds nothing however late it comes.
TEST_F(UnitSimTest, AnswerIsDueAfterTheAnswerDelay) {
  sim.answerDelayMs = 35;
  sim.Feed(FromHex("00 00 05 05 07 07 00"), now);
  EXPECT_EQ(Hex(sim.TakeOutput(now + 34)), "");
  EXPECT_EQ(Hex(sim.TakeOutput(now + 35)), "00 00 05 04 19 00 00 18 00");
  EXPECT_EQ(Hex(sim.TakeOutput(now + 1000)), "");
}

TEST_F(UnitSimTest, NormalisesAndClockAreConfirmedWithoutData) {
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"init normalise", "00 00 05 03 07 01 00", "00 00 05 00 07 02 00"},
      {"normalise of all channels", "00 00 05 03 19 FF FF 1F 00", "00 00 05 00 07 02 00"},
      {"event-queue normalise", "00 00 05 83 19 00 FA 65 00", "00 00 05 00 07 02 00"},
      {"normalise with other data", "00 00 05 03 19 00 12 0D 00", "00 00 05 30 07 32 00"},
      {"clock", "00 00 05 0D 1E 07 0E 05 09 13 00", "00 00 05 00 07 02 00"},
      {"clock with weekday 8", "00 00 05 0D 1E 08 0E 05 09 1C 00", "00 00 05 30 07 32 00"},
      {"clock at hour 24", "00 00 05 0D 1E 01 18 00 00 0F 00", "00 00 05 30 07 32 00"},
      {"clock at second 60", "00 00 05 0D 1E 01 00 00 3C 2B 00", "00 00 05 30 07 32 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unit.toggles = {};  // each case is a new request whatever its alternating bit
    EXPECT_EQ(Ask(c.request), c.answer);
  }
  // Emptying the toggles leaves the counters alone, so these totals cover all the cases. The four
  // refusals are the unknown normalise data and the three clock values out of range.
  EXPECT_EQ(unit.counters.normalises, 2u);
  EXPECT_EQ(unit.counters.eventNormalises, 1u);
  EXPECT_EQ(unit.counters.clockSets, 1u);
  EXPECT_EQ(unit.counters.refusals, 4u);
  // The valid clock case, 07 0E 05 09, runs before the three refused ones, so these values also
  // show that a refused clock request changes nothing.
  EXPECT_EQ(unit.clock().weekday, 7);
  EXPECT_EQ(unit.clock().hour, 14);
  EXPECT_EQ(unit.clock().minute, 5);
  EXPECT_EQ(unit.clock().second, 9);
}

// Address FF reaches the units that are not silent, and none of them answers, since their replies
// would collide on one line. The reference to unit 6 is still used after unit 7 is added, so
// adding a unit must not move the existing ones.
TEST_F(UnitSimTest, ClockBroadcastSetsEveryUnitAndIsNotAnswered) {
  qvsim::Unit& other = *sim.AddUnit(6);
  qvsim::Unit& silent = *sim.AddUnit(7);
  silent.SetSilent(true);
  EXPECT_EQ(Ask("00 00 FF 0D 1E 03 0A 14 1E EF 00"), "");
  EXPECT_EQ(sim.pendingChunks(), 0u);
  for (qvsim::Unit* u : {&unit, &other}) {
    EXPECT_EQ(u->clock().weekday, 3);
    EXPECT_EQ(u->clock().hour, 10);
    EXPECT_EQ(u->clock().minute, 20);
    EXPECT_EQ(u->clock().second, 30);
  }
  // Weekday 0 is the untouched starting value; the broadcast carried 3, so a silent unit ignores
  // the setting as well as the answer.
  EXPECT_EQ(silent.clock().weekday, 0);
  EXPECT_EQ(sim.counters.broadcasts, 1u);
}

TEST_F(UnitSimTest, UnitsAreFoundByAddressAndOthersStayQuiet) {
  // Addresses 0 and 255 cannot be given to a unit; 255 is the broadcast address. Adding an address
  // already in use returns the existing unit instead of replacing it.
  EXPECT_EQ(sim.AddUnit(0), nullptr);
  EXPECT_EQ(sim.AddUnit(255), nullptr);
  EXPECT_EQ(sim.AddUnit(5), &unit);
  sim.AddUnit(6)->SetMode(3, false);
  EXPECT_EQ(Ask("00 00 06 05 07 04 00"), "00 00 06 04 19 00 03 18 00");
  EXPECT_EQ(Ask("00 00 09 05 07 0B 00"), "");
  sim.Find(6)->SetSilent(true);
  EXPECT_EQ(Ask("00 00 06 05 07 04 00"), "");
  // Both the absent address 9 and the silenced unit 6 count as unanswered. Neither request may
  // touch unit 5's own counters.
  EXPECT_EQ(sim.counters.unanswered, 2u);
  EXPECT_EQ(unit.counters.requests, 0u);
}

// Three header bytes and two per word make up the answer's data, which is one byte longer than the
// type's own length. Sixteen words take 3 + 32 = 35 bytes, the longest answer. Eleven take 25, but
// no type stands for 24, so two zero bytes bring them to 27.
TEST_F(UnitSimTest, ValueReadAnswersWordsWithTheExtraByte) {
  // The low byte of each value is the word's own number, so a block read from the wrong start
  // shows at once: word 100 holds 0x0164.
  for (int i = 0; i < qvsim::kWordCount; ++i) unit.SetWord(i, static_cast<uint16_t>(0x0100 + i));
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"16 words from 100", "00 00 05 17 19 00 64 10 7F 00",
       "00 00 05 0C 80 00 64 10 01 64 01 65 01 66 01 67 01 68 01 69 01 6A 01 6B 01 6C 01 6D 01 6E 01 6F 01 70 01 71 01 "
       "72 01 73 FD 00"},
      {"16 words up to 249", "00 00 05 97 19 00 EA 10 71 00",
       "00 00 05 0C 80 00 EA 10 01 EA 01 EB 01 EC 01 ED 01 EE 01 EF 01 F0 01 F1 01 F2 01 F3 01 F4 01 F5 01 F6 01 F7 01 "
       "F8 01 F9 73 00"},
      {"11 words: no code for 24, padded", "00 00 05 17 19 00 00 0B 00 00",
       "00 00 05 0C 66 00 00 0B 01 00 01 01 01 02 01 03 01 04 01 05 01 06 01 07 01 08 01 09 01 0A 00 00 6E 00"},
      {"13 words: no code for 28, padded", "00 00 05 97 19 00 07 0D 81 00",
       "00 00 05 0C 78 00 07 0D 01 07 01 08 01 09 01 0A 01 0B 01 0C 01 0D 01 0E 01 0F 01 10 01 11 01 12 01 13 00 00 7D "
       "00"},
      {"one word", "00 00 05 17 19 00 F9 01 F3 00", "00 00 05 0C 1E 00 F9 01 01 F9 17 00"},
      {"past word 249", "00 00 05 97 19 00 F0 10 6B 00", "00 00 05 30 07 32 00"},
      {"no words", "00 00 05 17 19 00 0A 00 01 00", "00 00 05 30 07 32 00"},
      {"more than an answer carries", "00 00 05 97 19 00 0A 11 90 00", "00 00 05 30 07 32 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unit.toggles = {};  // each case is a new request whatever its alternating bit
    EXPECT_EQ(Ask(c.request), c.answer);
  }
  EXPECT_EQ(unit.counters.valueReads, 5u);
  EXPECT_EQ(unit.counters.refusals, 3u);
}

// Words travel high byte first. The control bytes go 0F, 8F, 0F because a repeated bit would make
// the next write a resend, answered but not stored.
TEST_F(UnitSimTest, ValueWritesStoreLineOrderWordsAndIgnoreFill) {
  EXPECT_EQ(Ask("00 00 05 0F 1E 00 0A 01 12 34 39 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(unit.Word(10), 0x1234);
  EXPECT_EQ(Ask("00 00 05 8F 2A 00 14 02 41 20 00 00 D7 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(unit.Word(20), 0x4120);
  EXPECT_EQ(unit.Word(21), 0x0000);
  // 11 words: 25 data bytes go out as 27 with two fill bytes.
  EXPECT_EQ(
      Ask("00 00 05 0F 66 00 1E 0B 02 F4 02 F5 02 F6 02 F7 02 F8 02 F9 02 FA 02 FB 02 FC 02 FD 02 FE 55 55 84 00"),
      "00 00 05 00 07 02 00");
  // The first value sent is 02 F4, which is 756 or 0x0100 + 500, and each following word is one
  // higher.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(unit.Word(30 + i), 0x0100 + 500 + i) << i;
  // The word count ends the write, so the 55 55 fill after word 40 must not reach word 41.
  EXPECT_EQ(unit.Word(41), 0);
  EXPECT_EQ(unit.counters.valueWrites, 3u);
}

TEST_F(UnitSimTest, BadValueWritesAreRefusedAndProtectedWordsRefusedAsWrites) {
  unit.ProtectWords(50, 10);
  // Protection applies to write requests only; the test can still set a protected word directly.
  unit.SetWord(55, 0x7777);
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"protected word", "00 00 05 0F 1E 00 37 01 12 34 04 00", "00 00 05 01 07 03 00"},
      {"block reaching a protected word", "00 00 05 8F 2A 00 31 02 01 02 03 04 97 00", "00 00 05 01 07 03 00"},
      {"past word 249", "00 00 05 0F 2A 00 F9 02 01 02 03 04 DF 00", "00 00 05 30 07 32 00"},
      {"count beyond the data", "00 00 05 8F 2A 00 0A 03 01 02 03 04 AD 00", "00 00 05 30 07 32 00"},
      {"no words", "00 00 05 0F 1E 00 0A 00 01 02 1D 00", "00 00 05 30 07 32 00"},
      {"unknown marker", "00 00 05 8F 1E 00 FE 01 02 03 6A 00", "00 00 05 30 07 32 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unit.toggles = {};  // each case is a new request whatever its alternating bit
    EXPECT_EQ(Ask(c.request), c.answer);
  }
  EXPECT_EQ(unit.Word(55), 0x7777);
  // The block 49 to 50 begins outside the protected range, yet it is refused whole: word 49 must
  // not be written before the check meets word 50.
  EXPECT_EQ(unit.Word(49), 0);
  EXPECT_EQ(unit.Word(10), 0);
  EXPECT_EQ(unit.counters.writeRefusals, 2u);
  EXPECT_EQ(unit.counters.refusals, 4u);
  EXPECT_EQ(unit.counters.valueWrites, 0u);
  // The control byte of a write refusal is configurable, while malformed requests in the cases
  // above get 30. The last case used 8F, so 0F counts as a new write here without emptying the
  // toggles.
  unit.writeRefusalControl = 0x08;
  EXPECT_EQ(Ask("00 00 05 0F 1E 00 37 01 12 34 04 00"), "00 00 05 08 07 0A 00");
}

// A read that starts inside the set is cut to what exists and what fits, and the answer gives the
// count really sent: 21 asked from number 22 of 30 gives 9. A start at 0 or past the end is
// refused instead. Reals take four bytes, high byte first, after six header bytes, so seven make
// 34, padded to 35, and an eighth would not fit.
TEST_F(UnitSimTest, ParameterReadsEchoKindSetAndFirstNumber) {
  unit.DefineIntegerSet(5, 7, 30);
  for (int p = 1; p <= 30; ++p) unit.SetIntegerParameter(5, 7, p, static_cast<uint8_t>(3 * p));
  unit.DefineRealSet(1, 2, 5);
  unit.SetRealParameter(1, 2, 1, 1.5f);
  unit.SetRealParameter(1, 2, 2, -2.0f);
  unit.DefineRealSet(3, 3, 10);
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"first block of 21", "00 00 05 17 2A 00 FD 05 07 01 15 55 86 00",
       "00 00 05 0C 66 00 FD 05 07 01 15 03 06 09 0C 0F 12 15 18 1B 1E 21 24 27 2A 2D 30 33 36 39 3C 3F BB 00"},
      {"second block cut to the set", "00 00 05 97 2A 00 FD 05 07 16 15 55 11 00",
       "00 00 05 0C 4B 00 FD 05 07 16 09 42 45 48 4B 4E 51 54 57 5A E0 00"},
      {"one parameter", "00 00 05 17 2A 00 FD 05 07 1E 01 55 8D 00", "00 00 05 0C 2A 00 FD 05 07 1E 01 5A 99 00"},
      {"reals", "00 00 05 97 2A 00 FC 01 02 01 02 55 11 00",
       "00 00 05 0C 4B 00 FC 01 02 01 02 3F C0 00 00 C0 00 00 00 00 81 00"},
      {"reals cut to the set", "00 00 05 17 2A 00 FC 01 02 01 15 55 86 00",
       "00 00 05 0C 66 00 FC 01 02 01 05 3F C0 00 00 C0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 AB 00"},
      {"reals: seven fit an answer", "00 00 05 97 2A 00 FC 03 03 01 0A 55 1A 00",
       "00 00 05 0C 80 00 FC 03 03 01 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 73 00"},
      {"unknown set", "00 00 05 97 2A 00 FD 05 08 01 01 55 1D 00", "00 00 05 30 07 32 00"},
      {"integer kind for a real set", "00 00 05 17 2A 00 FD 01 02 01 01 55 93 00", "00 00 05 30 07 32 00"},
      {"parameter 0", "00 00 05 97 2A 00 FD 05 07 00 01 55 13 00", "00 00 05 30 07 32 00"},
      {"past the set", "00 00 05 17 2A 00 FD 05 07 1F 01 55 8C 00", "00 00 05 30 07 32 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unit.toggles = {};  // each case is a new request whatever its alternating bit
    EXPECT_EQ(Ask(c.request), c.answer);
  }
  EXPECT_EQ(unit.counters.parameterReads, 6u);
}

TEST_F(UnitSimTest, ParameterWritesAndSetPoint) {
  unit.DefineIntegerSet(2, 9, 10);
  unit.DefineRealSet(1, 2, 5);
  EXPECT_EQ(Ask("00 00 05 0F 2D 00 FD 02 09 01 03 01 02 03 D3 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(unit.IntegerParameter(2, 9, 1), 1);
  EXPECT_EQ(unit.IntegerParameter(2, 9, 2), 2);
  EXPECT_EQ(unit.IntegerParameter(2, 9, 3), 3);
  EXPECT_EQ(unit.IntegerParameter(2, 9, 4), 0);
  EXPECT_EQ(Ask("00 00 05 8F 33 00 FC 01 02 03 01 40 49 0F DB 55 CC 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(unit.RealParameter(1, 2, 3), 3.14159274f);
  // Numbers 9 to 11 run past the set's ten. Unlike a read, a write is not cut but refused whole,
  // which is why parameter 9 must still be 0 below.
  EXPECT_EQ(Ask("00 00 05 0F 2D 00 FD 02 09 09 03 07 07 07 DC 00"), "00 00 05 30 07 32 00");
  // The count says four values but only three bytes follow, so nothing is written.
  EXPECT_EQ(Ask("00 00 05 8F 2D 00 FD 02 09 01 04 07 07 07 53 00"), "00 00 05 30 07 32 00");
  EXPECT_EQ(Ask("00 00 05 0F 33 00 FC 03 03 01 01 01 02 03 04 55 94 00"), "00 00 05 30 07 32 00");
  EXPECT_EQ(unit.IntegerParameter(2, 9, 9), 0);
  EXPECT_EQ(unit.IntegerParameter(2, 9, 11), std::nullopt);
  EXPECT_EQ(unit.counters.parameterWrites, 2u);

  // Marker FB makes this a set point, and the unit keeps the bytes after the marker as they came.
  EXPECT_EQ(Ask("00 00 05 8F 1E 00 FB 01 01 00 6F 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(unit.counters.setPoints, 1u);
  EXPECT_EQ(Hex(unit.lastSetPoint()), "01 01 00");
}

TEST_F(UnitSimTest, ProgramPacketsGetTheUnitsOwnAnswer) {
  // Sent without the extended length: three data bytes go out as four, with one fill byte.
  EXPECT_EQ(Ask("00 00 05 21 1E 01 02 03 55 6F 00"), "00 00 05 00 2A 21 04 01 02 03 55 5F 00");
  // The alternating bit 0x80 is not part of the program code, so C0 is answered as code 40.
  // Without a handler the answer is the code, the number of data bytes and the data; here that
  // number is 0.
  EXPECT_EQ(Ask("00 00 05 C0 07 C2 00"), "00 00 05 00 19 40 00 5C 00");
  // An installed handler replaces the default answer and supplies both the control byte and the
  // data. Its three bytes go out under type 19, which stands for two, because control 0C adds one.
  // The sum of 1 to 4 gives the 0A.
  sim.SetProgramHandler([](qvsim::Unit& u, uint8_t code, const Bytes& data) {
    uint8_t sum = 0;
    for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
    return qvsim::Answer{0x0C, {code, u.address(), sum}};
  });
  EXPECT_EQ(Ask("00 00 05 21 1E 01 02 03 04 3E 00"), "00 00 05 0C 19 21 05 0A 3E 00");
  EXPECT_EQ(unit.counters.programPackets, 3u);
}

// A poll with an empty queue gets the plain confirmation, not an event answer without entries, and
// still counts as a poll.
TEST_F(UnitSimTest, EmptyEventPollWhenNothingHappened) {
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(unit.counters.eventPolls, 1u);
}

TEST_F(UnitSimTest, EventPollsReportWordsAndSystemMessages) {
  unit.ChangeWord(5, 0x1234);
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"), "00 00 05 0C 1E 00 05 01 12 34 35 00");
  unit.ChangeWords(5, {0x1234, 0x5678});
  EXPECT_EQ(Ask("00 00 05 97 07 95 00"), "00 00 05 0C 2A 00 05 02 12 34 56 78 2C 00");
  // Passing true queues a message with code 0x11 about the mode change, the first of the three
  // entries below.
  unit.SetMode(2, true);
  // Codes 0, 7 and 17 report the unit's current mode in their last byte, so the 0xEE given here
  // goes out as 02. Code 0x21 keeps its own CD.
  unit.RaiseSystemMessage(0, 9, 0xEE);
  unit.RaiseSystemMessage(0x21, 0xAB, 0xCD);
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"),
            "00 00 05 0C 52 00 FE 01 11 00 02 00 FE 01 00 09 02 00 FE 01 21 AB CD 00 FB 00");
  // One poll took all three entries, 18 bytes padded to 19; entries leave the queue once they are
  // put in an answer.
  EXPECT_EQ(unit.queuedEvents(), 0u);
  EXPECT_EQ(Ask("00 00 05 97 07 95 00"), "00 00 05 00 07 02 00");
}

TEST_F(UnitSimTest, StampedEventsCarryTwoMoreBytesAndControl40) {
  unit.SetEventStamps(true);
  // The stamp is the low 16 bits of the millisecond clock, so 0x00031234 goes out as 12 34 and the
  // upper part is lost.
  unit.SetNow(0x00031234);
  unit.ChangeWord(9, 0xBEEF);
  unit.RaiseSystemMessage(7);
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"), "00 00 05 4C 4B 00 09 01 BE EF 12 34 00 FE 01 07 00 00 12 34 A3 00");
}

// An entry holds at most 15 words: 3 + 30 = 33 bytes, or 35 with a stamp, which just fills an
// answer. Twenty words from 200 become 15 from 200 and 5 from 215, and the two entries need a poll
// each because 33 + 13 bytes exceed 35.
TEST_F(UnitSimTest, LongWordChangesAreCutIntoEntriesThatFit) {
  std::vector<uint16_t> values;
  for (int i = 0; i < 20; ++i) values.push_back(static_cast<uint16_t>(0x0100 + 200 + i));
  ASSERT_TRUE(unit.ChangeWords(200, values));
  EXPECT_EQ(unit.queuedEvents(), 2u);
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"),
            "00 00 05 0C 7F 00 C8 0F 01 C8 01 C9 01 CA 01 CB 01 CC 01 CD 01 CE 01 CF 01 D0 01 D1 01 D2 01 D3 01 D4 01 "
            "D5 01 D6 67 00");
  EXPECT_EQ(Ask("00 00 05 97 07 95 00"), "00 00 05 0C 34 00 D7 05 01 D7 01 D8 01 D9 01 DA 01 DB 39 00");
  // Words 240 to 250 reach one past the last word, 249. Such a change returns false and queues
  // nothing, not even for the words in range.
  EXPECT_FALSE(unit.ChangeWords(240, std::vector<uint16_t>(11, 1)));
  EXPECT_FALSE(unit.ChangeWord(250, 1));
  EXPECT_EQ(unit.queuedEvents(), 0u);
}

}  // namespace
}  // namespace unitsimtest
