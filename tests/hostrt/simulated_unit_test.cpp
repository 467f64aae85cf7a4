// A simulated unit served through a pseudo-terminal, driven end to end in real time through
// qvhost::Host: start-up sequence, value reads and writes, parameter blocks both ways.
#include <gtest/gtest.h>

#include <cstring>

#include "hostrt_support.h"

namespace hostrt {
namespace {

constexpr uint32_t kExchangeMs = 3000;  // one request period, the answer, and room to spare

// Copying the bits with memcpy avoids reading a float through an integer pointer, which C++ does
// not allow. 12.75f has the bits 0x414C0000, so this returns 0x414C, and -2.5f gives 0xC020.
uint16_t HighHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return static_cast<uint16_t>(bits >> 16);
}
// For both reals used here, 12.75 and -2.5, this half is 0, so swapped halves would show up as a
// zero in the first word.
uint16_t LowHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return static_cast<uint16_t>(bits & 0xFFFF);
}

// Each test gets a new line, simulator and unit 1, so the unit's counters can be compared as
// absolute numbers. A test first fills the unit's words or parameter sets and sets the host's
// options, and only then calls StartUnit, because the status, normalise and clock steps run inside
// that call and follow the options in force. After that, Exchange sends requests with `index`, and
// the results are checked on both ends: the Outcome on the host and the stored data and counters
// on the unit.
class SimulatedUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unit = line.sim.AddUnit(1);
    ASSERT_NE(unit, nullptr);
  }
  // Opens the line and brings unit 1 on line; its index is left in `index`.
  void StartUnit() {
    std::string error;
    // A failed ASSERT leaves only this helper, not the test that called it. That is why callers
    // wrap StartUnit in ASSERT_NO_FATAL_FAILURE; otherwise a test would go on with index still -1.
    ASSERT_TRUE(line.Open(error)) << error;
    ASSERT_EQ(line.BringOnLine("1", index), 0);
  }
  SimulatedLine line;
  qvsim::Unit* unit = nullptr;
  int index = -1;
};

TEST_F(SimulatedUnitTest, ComesOnLineThroughStatusNormaliseAndClockAndAnswersReads) {
  // The two words test the signed reading: 0x1234 is 4660, while 0xFFFE has its top bit set and
  // must come back as -2, not 65534.
  unit->SetWord(7, 0x1234);
  unit->SetWord(8, 0xFFFE);
  unit->SetWord(40, HighHalf(12.75f));
  unit->SetWord(41, LowHalf(12.75f));
  ASSERT_NO_FATAL_FAILURE(StartUnit());
  EXPECT_EQ(unit->counters.statusReads, 1u);
  EXPECT_EQ(unit->counters.normalises, 1u);
  EXPECT_EQ(unit->counters.clockSets, 1u);
  EXPECT_NE(unit->clock().weekday, 0) << "the clock step sets the unit's clock";

  const Outcome word7 =
      Exchange(line.host, line.channel, index, kRead, kIntegerPolled, WordAddress(7), kInteger, "", kExchangeMs);
  ASSERT_TRUE(word7.done);
  EXPECT_EQ(word7.driverError, 0);
  EXPECT_EQ(word7.value, "4660");
  EXPECT_EQ(unit->counters.valueReads, 1u);

  // Word 8 came with the block of 16 words: answered from the cache, nothing more on the line.
  const Outcome word8 =
      Exchange(line.host, line.channel, index, kRead, kIntegerPolled, WordAddress(8), kInteger, "", kExchangeMs);
  ASSERT_TRUE(word8.done);
  EXPECT_EQ(word8.driverError, 0);
  EXPECT_EQ(word8.value, "-2");
  EXPECT_EQ(unit->counters.valueReads, 1u);

  // A real over words 40 and 41, most significant half first on the unit.
  const Outcome real =
      Exchange(line.host, line.channel, index, kRead, kRealPolled, WordAddress(40), kReal, "", kExchangeMs);
  ASSERT_TRUE(real.done);
  EXPECT_EQ(real.driverError, 0);
  EXPECT_EQ(real.value, "12.75");
  // Word 40 lies more than 16 words past word 7, so the first block cannot hold it and a second
  // read has to go out.
  EXPECT_EQ(unit->counters.valueReads, 2u);
  EXPECT_EQ(line.sim.counters.badFrames, 0u);
}

TEST_F(SimulatedUnitTest, IntegerWritesReachTheUnitAndAProtectedWordIsRefused) {
  line.host.SetParam("SetRTCAtNormalise", "0");
  // Every word starts with a value of its own, such as 1005 in word 5, so a write that lands on
  // the wrong word or spills into the next one is noticed.
  for (int word = 0; word < qvsim::kWordCount; ++word) unit->SetWord(word, static_cast<uint16_t>(1000 + word));
  unit->ProtectWords(9, 1);
  ASSERT_NO_FATAL_FAILURE(StartUnit());

  struct WriteCase {
    int word;
    const char* value;
    int32_t expectedError;
    uint16_t expectedWord;  // the unit's word afterwards
  };
  // The words must stay in ascending order: the loop also checks that the following word still has
  // its starting value. With word 6 written before word 5, the check after word 5 would find
  // 0xFFFE instead of 1006.
  const WriteCase cases[] = {
      {5, "4321", 0, 4321}, {6, "-2", 0, 0xFFFE}, {9, "1", 36, 1009},  // the unit refuses the protected word
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(std::string("word ") + std::to_string(c.word) + " = " + c.value);
    const Outcome written = Exchange(line.host, line.channel, index, kWrite, kIntegerPolled, WordAddress(c.word),
                                     kInteger, c.value, kExchangeMs);
    ASSERT_TRUE(written.done);
    EXPECT_EQ(written.driverError, c.expectedError);
    // A refusal shows at two levels: the driver's error 36 and the host's own error 8200. An
    // accepted write leaves both at 0.
    EXPECT_EQ(written.hostError, c.expectedError == 0 ? 0 : 8200);
    EXPECT_EQ(unit->Word(c.word), c.expectedWord);
    EXPECT_EQ(unit->Word(c.word + 1), 1000 + c.word + 1) << "only the one word is written";
  }
  // The refused write counts only as a refusal, so three requests give two writes and one refusal.
  EXPECT_EQ(unit->counters.valueWrites, 2u);
  EXPECT_EQ(unit->counters.writeRefusals, 1u);
}

TEST_F(SimulatedUnitTest, ARealWriteReachesTheUnitAndReadsBack) {
  line.host.SetParam("SetRTCAtNormalise", "0");
  ASSERT_NO_FATAL_FAILURE(StartUnit());

  const Outcome written =
      Exchange(line.host, line.channel, index, kWrite, kRealPolled, WordAddress(40), kReal, "-2.5", kExchangeMs);
  ASSERT_TRUE(written.done);
  EXPECT_EQ(written.driverError, 0);
  // The unit's words are checked directly because the read-back below cannot show swapped halves:
  // a swap made in both directions would cancel out.
  EXPECT_EQ(unit->Word(40), HighHalf(-2.5f));
  EXPECT_EQ(unit->Word(41), LowHalf(-2.5f));

  const Outcome readBack =
      Exchange(line.host, line.channel, index, kRead, kRealPolled, WordAddress(40), kReal, "", kExchangeMs);
  ASSERT_TRUE(readBack.done);
  EXPECT_EQ(readBack.driverError, 0);
  EXPECT_EQ(readBack.value, "-2.5");
}

TEST_F(SimulatedUnitTest, IntegerParameterBlocksTravelBothWays) {
  line.host.SetParam("SetRTCAtNormalise", "0");
  unit->DefineIntegerSet(1, 1, 42);
  std::string expected;
  for (int number = 1; number <= 42; ++number) {
    // The largest value is 42 * 3 = 126, so nothing wraps in the byte.
    unit->SetIntegerParameter(1, 1, number, static_cast<uint8_t>(number * 3));
    // The set holds 42 parameters but only 25 are requested, so the expected text runs from
    // "3;6;9" to "75" and must stop there.
    if (number <= 25) expected += (expected.empty() ? "" : ";") + std::to_string(number * 3);
  }
  ASSERT_NO_FATAL_FAILURE(StartUnit());

  // 25 parameters take two blocks of at most 21 on the line.
  const Outcome read =
      Exchange(line.host, line.channel, index, kRead, kIntegerList, BlockAddress(1, 1, 25), kText, "", 2 * kExchangeMs);
  ASSERT_TRUE(read.done);
  EXPECT_EQ(read.driverError, 0);
  EXPECT_EQ(read.value, expected);
  EXPECT_EQ(unit->counters.parameterReads, 2u);

  const Outcome written = Exchange(line.host, line.channel, index, kWrite, kIntegerList, BlockAddress(1, 1, 3), kText,
                                   "10;20;30", kExchangeMs);
  ASSERT_TRUE(written.done);
  EXPECT_EQ(written.driverError, 0);
  EXPECT_EQ(unit->IntegerParameter(1, 1, 1), 10);
  EXPECT_EQ(unit->IntegerParameter(1, 1, 2), 20);
  EXPECT_EQ(unit->IntegerParameter(1, 1, 3), 30);
  // Parameter 4 keeps its starting value, 4 * 3 = 12, which shows that a write of three values
  // stops after the third.
  EXPECT_EQ(unit->IntegerParameter(1, 1, 4), 12);
  EXPECT_EQ(unit->counters.parameterWrites, 1u);
}

TEST_F(SimulatedUnitTest, RealParameterBlocksTravelBothWays) {
  line.host.SetParam("SetRTCAtNormalise", "0");
  unit->DefineRealSet(2, 1, 5);
  // Multiples of 1.5 this small are exact in a float, so they can be compared with == and print
  // without rounding digits.
  for (int number = 1; number <= 5; ++number) unit->SetRealParameter(2, 1, number, 1.5f * static_cast<float>(number));
  ASSERT_NO_FATAL_FAILURE(StartUnit());

  const Outcome read =
      Exchange(line.host, line.channel, index, kRead, kRealList, BlockAddress(2, 1, 3), kText, "", kExchangeMs);
  ASSERT_TRUE(read.done);
  EXPECT_EQ(read.driverError, 0);
  // The driver's text "1.5;3.;4.5;", as the host shows it.
  EXPECT_EQ(read.value, "1.5;3;4.5");

  // A decimal comma is taken as a point.
  const Outcome written =
      Exchange(line.host, line.channel, index, kWrite, kRealList, BlockAddress(2, 1, 2), kText, "2,5;-7", kExchangeMs);
  ASSERT_TRUE(written.done);
  EXPECT_EQ(written.driverError, 0);
  EXPECT_EQ(unit->RealParameter(2, 1, 1), 2.5f);
  EXPECT_EQ(unit->RealParameter(2, 1, 2), -7.0f);
  // Only two values were written, so the third parameter is still 1.5 * 3.
  EXPECT_EQ(unit->RealParameter(2, 1, 3), 4.5f);
}

TEST_F(SimulatedUnitTest, IniKeysReachTheDriverWhateverTheirCase) {
  TempDir dir;
  std::string error;
  // Without the clock step (default on) the start-up ends after the normalise.
  const std::string ini = dir.Write("host.ini", "[quorvane]\nsetrtcatnormalise = 0\n[other]\nSetRTCAtNormalise = 1\n");
  // The file has to be loaded before StartUnit, since the clock step is part of the start-up. The
  // [other] section sets the same key to 1 further down, so a loader that ignored sections and let
  // the last value win would turn the step back on.
  ASSERT_TRUE(line.host.LoadIni(ini, error)) << error;
  ASSERT_NO_FATAL_FAILURE(StartUnit());
  EXPECT_EQ(unit->counters.statusReads, 1u);
  EXPECT_EQ(unit->counters.normalises, 1u);
  // With the default setting this count is 1, as the first test shows, so 0 proves that the
  // lower-case key took effect.
  EXPECT_EQ(unit->counters.clockSets, 0u);
}

}  // namespace
}  // namespace hostrt
