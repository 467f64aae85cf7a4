// When a tag's value is sent on: deadband, publish interval, and quality and error changes, on the
// caller's clock (a counter the test advances).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "publish_filter.h"
#include "scaling.h"
#include "tag_runner.h"

namespace {

using qvhost::Quality;

// A word counting up one a second, scanned every 250 ms, fed through a filter; the times at which
// it was sent.
std::vector<uint64_t> SentTimes(
    qvhost::ChangeFilter& filter, uint64_t untilMs,
    Quality (*qualityAt)(uint64_t) = [](uint64_t) { return Quality::Good; }) {
  std::vector<uint64_t> sent;
  for (uint64_t now = 0; now <= untilMs; now += 250) {
    const double value = static_cast<double>(1010 + now / 1000);
    const std::string text = qvhost::DecimalText(value, -1);
    const Quality quality = qualityAt(now);
    if (!filter.Due(quality, 0, text, value, now)) continue;
    filter.Sent(quality, 0, text, value, now);
    sent.push_back(now);
  }
  return sent;
}

TEST(ChangeFilter, WithoutDeadbandEveryChangeOfTheValueIsSent) {
  qvhost::ChangeFilter filter(0, 0);
  const std::vector<uint64_t> expected = {0, 1000, 2000, 3000, 4000, 5000};
  EXPECT_EQ(SentTimes(filter, 5500), expected);
}

TEST(ChangeFilter, ADeadbandOfFiveSendsTheCountingWordOnlyWhenItHasMovedByMoreThanFive) {
  qvhost::ChangeFilter filter(5, 0);
  // 1010 at 0 s; 1016 (moved by 6) at 6 s; 1022 at 12 s.
  const std::vector<uint64_t> expected = {0, 6000, 12000, 18000};
  EXPECT_EQ(SentTimes(filter, 20000), expected);
}

TEST(ChangeFilter, APublishIntervalSendsAnUnchangedValueAgainThatOften) {
  qvhost::ChangeFilter filter(0, 2000);
  uint64_t last = 0;
  std::vector<uint64_t> sent;
  for (uint64_t now = 0; now <= 9000; now += 250) {
    if (!filter.Due(Quality::Good, 0, "1003", 1003, now)) continue;
    filter.Sent(Quality::Good, 0, "1003", 1003, now);
    sent.push_back(now);
    last = now;
  }
  const std::vector<uint64_t> expected = {0, 2000, 4000, 6000, 8000};
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(last, 8000u);
  // With a deadband too, the interval sends the value that has not moved beyond it.
  qvhost::ChangeFilter both(100, 2000);
  const std::vector<uint64_t> counted = {0, 2000, 4000, 6000};
  EXPECT_EQ(SentTimes(both, 7000), counted);
}

TEST(ChangeFilter, AQualityOrErrorChangeIsSentAtOnceWhateverTheDeadband) {
  qvhost::ChangeFilter filter(1000, 0);
  const auto badFromFourSeconds = [](uint64_t now) { return now >= 4250 && now < 5500 ? Quality::Bad : Quality::Good; };
  const std::vector<uint64_t> expected = {0, 4250, 5500};
  EXPECT_EQ(SentTimes(filter, 9000, badFromFourSeconds), expected);
  // An error that changes while the quality stays bad.
  qvhost::ChangeFilter errors(1000, 0);
  ASSERT_TRUE(errors.Due(Quality::Bad, 21, "5", 5, 0));
  errors.Sent(Quality::Bad, 21, "5", 5, 0);
  EXPECT_FALSE(errors.Due(Quality::Bad, 21, "5", 5, 100));
  EXPECT_TRUE(errors.Due(Quality::Bad, 23, "5", 5, 100));
}

TEST(ChangeFilter, AValueThatIsNotANumberIsSentWhenItsTextChanges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  qvhost::ChangeFilter filter(5, 0);
  filter.Sent(Quality::Good, 0, "3;6;9", nan, 0);
  EXPECT_FALSE(filter.Due(Quality::Good, 0, "3;6;9", nan, 100));
  EXPECT_TRUE(filter.Due(Quality::Good, 0, "3;6;10", nan, 100));
  // From no number to one.
  EXPECT_TRUE(filter.Due(Quality::Good, 0, "7", 7, 100));
}

TEST(TagChanges, FollowEachTagsKeysAndForgetEverythingForANewSession) {
  std::vector<qvhost::TagConfig> tags(2);
  tags[0].name = "noisy";
  tags[0].engineering.deadband = 5;
  tags[1].name = "steady";
  tags[1].engineering.publishIntervalMs = 2000;
  qvhost::TagChanges changes(tags);
  qvhost::TagValue value;
  value.error = 0;
  value.text = "10";
  value.eng = 10;
  for (const char* name : {"noisy", "steady"}) {
    ASSERT_TRUE(changes.Due(name, value, Quality::Good, 0, 0)) << name;
    changes.Sent(name, value, Quality::Good, 0, 0);
  }
  value.text = "14";
  value.eng = 14;
  EXPECT_FALSE(changes.Due("noisy", value, Quality::Good, 0, 1000)) << "within the deadband";
  EXPECT_TRUE(changes.Due("steady", value, Quality::Good, 0, 1000)) << "no deadband: a change";
  value.text = "10";
  value.eng = 10;
  EXPECT_FALSE(changes.Due("steady", value, Quality::Good, 0, 1999));
  EXPECT_TRUE(changes.Due("steady", value, Quality::Good, 0, 2000));
  EXPECT_FALSE(changes.Due("nosuch", value, Quality::Good, 0, 0));
  changes.Forget();
  EXPECT_TRUE(changes.Due("noisy", value, Quality::Good, 0, 1000));
}

// A bad read's error stays in the value while the line goes and comes: what decides is the error
// that goes out with it (the line's while it is down), quality bad all along.
TEST(TagChanges, TheErrorPublishedDecidesNotTheLastReadsOne) {
  std::vector<qvhost::TagConfig> tags(1);
  tags[0].name = "broken";
  tags[0].engineering.deadband = 1000;
  qvhost::TagChanges changes(tags);
  qvhost::TagValue value;
  value.error = 30;  // the unit refused the read
  value.text = "0";
  value.eng = 0;
  changes.Sent("broken", value, Quality::Bad, 30, 0);
  EXPECT_FALSE(changes.Due("broken", value, Quality::Bad, 30, 500));
  constexpr int32_t kLineDown = qvhost::TagRunner::kLineDownCode;
  ASSERT_TRUE(changes.Due("broken", value, Quality::Bad, kLineDown, 600)) << "the line went";
  changes.Sent("broken", value, Quality::Bad, kLineDown, 600);
  EXPECT_FALSE(changes.Due("broken", value, Quality::Bad, kLineDown, 700));
  EXPECT_TRUE(changes.Due("broken", value, Quality::Bad, 30, 800)) << "the line is back, the read still refused";
}

}  // namespace
