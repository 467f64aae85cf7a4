/*
 * Pins the wire's length coding and the framing of answers built on it. The first test holds the
 * type table against both lookup directions, including lengths that have no code. The second
 * frames whole answers and compares them byte for byte, so padding, the extra byte of 0x0C answers
 * and the check byte are covered together. The two depend on each other: a change to the table
 * moves the padding in the framed answers.
 */
#include <gtest/gtest.h>

#include <map>

#include "link/packet.h"
#include "support/fake_host.h"
#include "unitsim/wire.h"

using qvtest::FromHex;
using qvtest::Hex;

namespace {

TEST(UnitSimWire, TypeByteTableCodesItsLengthsAndNothingElse) {
  const std::map<int, int> table = {{7, 0},   {25, 2},  {30, 4},  {42, 6},  {45, 8},   {51, 10},  {52, 12},  {75, 14},
                                    {76, 16}, {82, 18}, {85, 20}, {97, 22}, {102, 26}, {120, 30}, {127, 32}, {128, 34}};
  for (int type = 0; type < 256; ++type) {
    SCOPED_TRACE(type);
    auto found = table.find(type);
    // A value outside the table gives 0, the same as type 7, so the length alone does not tell "no
    // data" from "no such type".
    EXPECT_EQ(qvsim::DataLengthForType(static_cast<uint8_t>(type)), found == table.end() ? 0 : found->second);
  }
  for (const auto& [type, length] : table) EXPECT_EQ(qvsim::TypeForExactLength(length), type);
  // 24 and 28 are the even lengths missing between 2 and 34.
  EXPECT_EQ(qvsim::TypeForExactLength(24), -1);
  EXPECT_EQ(qvsim::TypeForExactLength(28), -1);
  EXPECT_EQ(qvsim::TypeForExactLength(1), -1);
  // Rounds up to the next length with a code: 23 passes over 24 and gives 26. Above 34 there is
  // none.
  EXPECT_EQ(qvsim::CodableLengthAtLeast(23), 26);
  EXPECT_EQ(qvsim::CodableLengthAtLeast(27), 30);
  EXPECT_EQ(qvsim::CodableLengthAtLeast(35), -1);
}

TEST(UnitSimWire, AnswersArePaddedToCodableLengths) {
  struct Case {
    const char* name;
    uint8_t control;
    std::string data;
    // Changes just the front of the packet: the status word has check byte 1A with one zero or
    // two.
    int leadingZeros;
    std::string expected;
  } cases[] = {
      {"no data", 0x00, "", 2, "00 00 05 00 07 02 00"},
      {"status word", 0x04, "00 02", 2, "00 00 05 04 19 00 02 1A 00"},
      {"one leading zero", 0x04, "00 02", 1, "00 05 04 19 00 02 1A 00"},
      {"0x0C answer without data carries its extra byte", 0x0C, "", 2, "00 00 05 0C 07 00 0E 00"},
      {"0x0C answer of 7 bytes is type 42", 0x0C, "00 05 02 12 34 56 78", 2,
       "00 00 05 0C 2A 00 05 02 12 34 56 78 2C 00"},
      {"no code for 24: padded to 26", 0x00, "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18",
       2, "00 00 05 00 66 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 00 00 7B 00"},
      {"0x0C with 24 bytes: 26 coded plus one", 0x0C,
       "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18", 2,
       "00 00 05 0C 66 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 00 00 00 77 00"},
      {"0x0C with 28 bytes: 30 coded plus one", 0x0C,
       "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C", 2,
       "00 00 05 0C 78 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 00 00 00 6D "
       "00"},
      {"longest 0x0C answer", 0x0C,
       "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20 21 22 23", 2,
       "00 00 05 0C 80 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20 "
       "21 22 23 89 00"},
      {"too long: cut to 35", 0x0C,
       "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20 21 22 23 24 25 "
       "26 27 28",
       2,
       "00 00 05 0C 80 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20 "
       "21 22 23 89 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With control 0x0C one byte is set aside before rounding: 24 bytes leave 23, which goes up to
    // 26, and the extra byte makes 27, so three zeros are added. The longest answer is therefore
    // 34 + 1 = 35 bytes.
    qvsim::Answer answer{c.control, FromHex(c.data)};
    EXPECT_EQ(Hex(qvsim::FrameAnswer(5, answer, c.leadingZeros)), c.expected);
  }
}

}  // namespace
