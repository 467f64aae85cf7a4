// How the unit side finds requests in the bytes that come off the line.
#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace unitsimtest {
namespace {

const std::string kStatus = "00 00 05 05 07 07 00";
const std::string kStatusAnswer = "00 00 05 04 19 00 00 18 00";

TEST_F(UnitSimTest, RequestsAreFramedWhateverComesAroundThem) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;
    uint32_t skipped;
    uint32_t bad;
  } cases[] = {
      {"two leading zeros", kStatus, kStatusAnswer, 0, 0},
      {"one leading zero", "00 05 05 07 07 00", kStatusAnswer, 0, 0},
      {"a run of zeros", "00 00 00 00 00 05 05 07 07 00", kStatusAnswer, 0, 0},
      {"noise in front", "13 37 FF " + kStatus, kStatusAnswer, 3, 0},
      {"no leading zero: skipped to the next zero", "05 05 07 07 00 " + kStatus, kStatusAnswer, 4, 0},
      {"bad check byte, then a good request", "00 00 05 05 07 06 00 " + kStatus, kStatusAnswer, 4, 1},
      {"bad trailing byte, then a good request", "00 00 05 05 07 07 09 " + kStatus, kStatusAnswer, 5, 1},
      {"two requests at once", kStatus + " " + "00 00 05 0D 1E 01 02 03 04 12 00",
       kStatusAnswer + " " + "00 00 05 00 07 02 00", 0, 0},
      {"only zeros", "00 00 00", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvsim::Simulator line;
    line.AddUnit(5);
    line.Feed(FromHex(c.bytes), 100);
    EXPECT_EQ(Hex(line.TakeOutput(200)), c.answer);
    EXPECT_EQ(line.counters.bytesSkipped, c.skipped);
    EXPECT_EQ(line.counters.badFrames, c.bad);
  }
}

TEST_F(UnitSimTest, RequestInPiecesIsAnsweredWhenWhole) {
  const Bytes request = FromHex("00 00 05 17 19 00 64 10 7F 00");
  for (size_t cut = 1; cut < request.size(); ++cut) {
    SCOPED_TRACE(cut);
    qvsim::Simulator line;
    line.AddUnit(5);
    line.Feed(request.data(), cut, 100);
    EXPECT_EQ(line.pendingChunks(), 0u);
    line.Feed(request.data() + cut, request.size() - cut, 110);
    EXPECT_EQ(Hex(line.TakeOutput(129)), "");
    const Bytes answer = line.TakeOutput(130);
    ASSERT_GE(answer.size(), 5u);
    EXPECT_EQ(Hex(Bytes(answer.begin(), answer.begin() + 5)), "00 00 05 0C 80");
  }
}

TEST_F(UnitSimTest, ReadsAndWritesAreFramedWithTheirExtraByte) {
  // Three data bytes under type 25: the extra byte is part of the request, not the check byte.
  unit.SetWord(100, 0xCAFE);
  EXPECT_EQ(Ask("00 00 05 17 19 00 64 01 6E 00"), "00 00 05 0C 1E 00 64 01 CA FE 46 00");
  // Seven data bytes under type 42 (six coded, one extra), with one fill byte.
  unit.DefineIntegerSet(5, 7, 21);
  unit.SetIntegerParameter(5, 7, 1, 0x77);
  EXPECT_EQ(Ask("00 00 05 97 2A 00 FD 05 07 01 01 55 12 00"), "00 00 05 0C 2A 00 FD 05 07 01 01 77 AB 00");
  EXPECT_EQ(Ask("00 00 05 8F 1E 00 FB 01 01 00 6F 00"), "00 00 05 00 07 02 00");
  EXPECT_EQ(sim.counters.badFrames, 0u);
  EXPECT_EQ(sim.counters.bytesSkipped, 0u);
}

TEST_F(UnitSimTest, ExtendedRequestWhoseCheckByteIsZeroIsTakenWhole) {
  // Address, control, type and data XOR to 0: the check byte is 0, and the bytes would also frame as
  // a shorter packet ending at the extra byte.
  const Bytes request = FromHex("00 00 05 17 19 00 06 0D 00 00");
  ASSERT_EQ(request[request.size() - 2], 0x00);
  unit.SetWord(6, 0x1234);
  unit.SetWord(7, 0x5678);
  EXPECT_EQ(Ask(Hex(request)),
            "00 00 05 0C 78 00 06 0D 12 34 56 78 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 72 00");
  EXPECT_EQ(sim.counters.requests, 1u);
}

TEST_F(UnitSimTest, ReadCodeWithoutTheExtraByteIsFramedByItsTypeAlone) {
  // A program packet that uses the read code: sent without the extended length, its bytes end where
  // its type byte says.
  unit.SetWord(8, 0x0808);
  unit.SetWord(9, 0x0909);
  EXPECT_EQ(Ask("00 00 05 17 1E 00 08 02 99 9F 00"), "00 00 05 0C 2A 00 08 02 08 08 09 09 29 00");
  EXPECT_EQ(sim.counters.badFrames, 0u);
}

TEST_F(UnitSimTest, ReadCodeWithoutTheExtraByteBeforeStrayBytes) {
  // The extended framing fails on its trailing byte, the plain one holds.
  unit.SetWord(8, 0x0808);
  EXPECT_EQ(Ask("00 00 05 17 1E 00 08 01 99 9C 00 42"), "00 00 05 0C 1E 00 08 01 08 08 1E 00");
  EXPECT_EQ(sim.counters.bytesSkipped, 1u);
}

}  // namespace
}  // namespace unitsimtest
