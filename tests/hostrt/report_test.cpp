// The texts the command's JSON lines are made of.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "report.h"

namespace {

// Times in one second share the text made for it; each still shows its own milliseconds, and the
// next second, or an earlier one, gets its own text.
TEST(ReportTexts, IsoTimesOfOneSecondAndTheNext) {
  struct Case {
    int64_t wallMs;
    const char* text;
  } cases[] = {
      {1798683061123, "2026-12-31T02:11:01.123Z"},
      {1798683061999, "2026-12-31T02:11:01.999Z"},
      {1798683062000, "2026-12-31T02:11:02.000Z"},
      {1798683061005, "2026-12-31T02:11:01.005Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wallMs);
    EXPECT_EQ(qvcmd::IsoTime(c.wallMs), c.text);
    std::string appended = "at ";
    qvcmd::AppendIsoTime(appended, c.wallMs);
    EXPECT_EQ(appended, std::string("at ") + c.text);
  }
}

TEST(ReportTexts, JsonEscapesAndDecimals) {
  EXPECT_EQ(qvcmd::JsonEscape("plain"), "plain");
  EXPECT_EQ(qvcmd::JsonEscape("a\"b\\c"), "a\\\"b\\\\c");
  EXPECT_EQ(qvcmd::JsonEscape(std::string("t\x01\n", 3)), "t\\u0001\\u000a");
  std::string out = "x";
  qvcmd::AppendJsonEscaped(out, "\"");
  EXPECT_EQ(out, "x\\\"");

  std::string numbers;
  qvcmd::AppendDecimal(numbers, std::numeric_limits<uint64_t>::max());
  numbers += ' ';
  qvcmd::AppendDecimal(numbers, int32_t{-23});
  numbers += ' ';
  qvcmd::AppendDecimal(numbers, 0);
  EXPECT_EQ(numbers, "18446744073709551615 -23 0");
}

}  // namespace
