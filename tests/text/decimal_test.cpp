// The decimal reader and the callers' rules on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "text/decimal.h"

namespace {

// One text and the result it must give. Where nothing is found, the rows expect a magnitude and a
// consumed count of 0, so blanks or a sign passed on the way do not count.
struct Case {
  const char* text;
  int window;  // characters the reader may look at; -1: the whole text
  bool found;
  bool negative;
  uint64_t magnitude;
  int consumed;  // characters up to the first after the digits (0 when nothing was found)
};

class ReadDecimal : public ::testing::TestWithParam<Case> {};

TEST_P(ReadDecimal, ReadsBlanksSignAndDigitsWithinItsWindow) {
  const Case& c = GetParam();
  const int length = c.window < 0 ? static_cast<int>(std::strlen(c.text)) : c.window;
  const qv::text::Decimal d = qv::text::ReadDecimal(c.text, c.text + length);
  EXPECT_EQ(d.found, c.found);
  EXPECT_EQ(d.negative, c.negative);
  EXPECT_EQ(d.magnitude, c.magnitude);
  // Blanks and sign count once digits follow: blank, tab, plus and 7 make 4.
  EXPECT_EQ(d.next - c.text, c.consumed);
}

// Expected both for the largest number that fits and for a longer one. The longer one must still
// consume all 23 digits, so the reader saturates and does not stop midway.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(Texts, ReadDecimal,
                         ::testing::Values(Case{"42", -1, true, false, 42, 2},
                                           Case{" \t+7;rest", -1, true, false, 7, 4},
                                           Case{"-12x", -1, true, true, 12, 3}, Case{"007", -1, true, false, 7, 3},
                                           Case{"", -1, false, false, 0, 0}, Case{"   ", -1, false, false, 0, 0},
                                           Case{"-", -1, false, false, 0, 0}, Case{"+-5", -1, false, false, 0, 0},
                                           Case{"x1", -1, false, false, 0, 0},
                                           // The window ends the number, and a window that holds no digit finds none.
                                           Case{"12345", 3, true, false, 123, 3}, Case{"  9", 2, false, false, 0, 0},
                                           Case{"18446744073709551615", -1, true, false, kMax, 20},
                                           Case{"99999999999999999999999", -1, true, false, kMax, 23}));

// 4294967297 is 2^32 + 1 and leaves 1. LowByte wraps at 256 in the same way, so 258 gives 2 and -1
// gives 255. InRangeOrZero neither wraps nor clamps: with the limit 254, 254 passes, while 255 and
// -3 become 0.
TEST(DecimalRules, UnsignedTakesANegativeNumberModulo2To32) {
  const auto read = [](const char* t) { return qv::text::ReadDecimal(t, t + std::strlen(t)); };
  EXPECT_EQ(qv::text::AsUnsigned(read("-1")), 0xFFFFFFFFu);
  EXPECT_EQ(qv::text::AsUnsigned(read("4294967297")), 1u);
  EXPECT_EQ(qv::text::LowByte(read("258")), 2);
  EXPECT_EQ(qv::text::LowByte(read("-1")), 255);
  EXPECT_EQ(qv::text::InRangeOrZero(read("254"), 254), 254u);
  EXPECT_EQ(qv::text::InRangeOrZero(read("255"), 254), 0u);
  EXPECT_EQ(qv::text::InRangeOrZero(read("-3"), 254), 0u);
}

}  // namespace
