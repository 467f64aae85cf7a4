// What a value's quality says of its freshness, on a virtual clock: a healthy unit's values stay good
// while the line is busy or another unit holds it through its retries, and turn stale once their
// reads stop coming.
#include <gtest/gtest.h>

#include "hostrt_support.h"
#include "virtual_line.h"

namespace hostrt {
namespace {

constexpr int32_t kSetPoint = 256;

struct Watch {
  uint64_t longestGoodAge = 0;
  uint64_t staleMs = 0;  // how long any watched tag was shown stale
};

// Scans for ms, looking at the tags' qualities at every millisecond.
Watch ScanAndWatch(VirtualLine& line, const std::vector<std::string>& tags, uint64_t ms) {
  Watch watch;
  line.ScanUntil(
      [&] {
        for (const std::string& tag : tags) {
          const qvhost::Quality quality = line.runner->QualityOf(tag, line.now);
          if (quality == qvhost::Quality::Stale) ++watch.staleMs;
          if (quality == qvhost::Quality::Good) {
            watch.longestGoodAge = std::max(watch.longestGoodAge, line.runner->AgeMs(tag, line.now));
          }
        }
        return false;
      },
      ms);
  return watch;
}

// Unit 2 does not answer and is started again every second: each start-up holds the line through
// its retries, and unit 1's reads wait behind it.
TEST(Freshness, AHealthyUnitsValuesStayGoodWhileAnotherUnitIsRetried) {
  VirtualLine line;
  line.sim.AddUnit(1);
  line.host.SetParam("SetRTCAtNormalise", "0");
  line.host.SetParam("CacheLiveTime", "1");  // every read is an exchange
  std::string error;
  ASSERT_TRUE(line.Listen(error)) << error;
  qvhost::Config config = WordTags({"1", "2"}, {{1, 3}, {1, 20}, {1, 40}, {2, 3}});
  config.unitRetryMs = 1000;
  ASSERT_TRUE(line.Start(config, error)) << error;
  ASSERT_TRUE(line.ScanUntil([&] { return line.runner->Values().at("u1.w40").reads > 0; }, 30000));
  const Watch watch = ScanAndWatch(line, {"u1.w3", "u1.w20", "u1.w40"}, 60000);
  EXPECT_GE(line.runner->Units().at("line/2").starts, 4u) << "unit 2 was not retried";
  EXPECT_EQ(line.runner->Units().at("line/1").state, qvhost::UnitState::OnLine);
  // The retries make the values older than a quiet line would, and they are still good.
  EXPECT_GT(watch.longestGoodAge, line.runner->StaleAfterMs());
  EXPECT_EQ(watch.staleMs, 0u);
}

// 22 tags on one unit, each read an exchange at the default request gap: a round of reads takes
// longer than two scans and a retried exchange, and the values are good throughout.
TEST(Freshness, ValuesOfABusyLineStayGoodWhileTheirReadsWaitTheirTurn) {
  VirtualLine line;
  line.sim.AddUnit(1);
  line.host.SetParam("CacheLiveTime", "1");
  std::string error;
  ASSERT_TRUE(line.Listen(error)) << error;
  std::vector<std::pair<int, int>> words;
  std::vector<std::string> names;
  for (int word = 0; word < 22 * 10; word += 10) {
    words.emplace_back(1, word);
    names.push_back("u1.w" + std::to_string(word));
  }
  ASSERT_TRUE(line.Start(WordTags({"1"}, words), error)) << error;
  ASSERT_TRUE(line.ScanUntil([&] { return line.runner->Values().at(names.back()).reads > 0; }, 60000));
  const Watch watch = ScanAndWatch(line, names, 60000);
  EXPECT_GT(watch.longestGoodAge, line.runner->StaleAfterMs());
  EXPECT_EQ(watch.staleMs, 0u);
}

// A value whose reads stop (nothing scans it any more) is stale once two scans and a retried
// exchange have passed, and says so.
TEST(Freshness, AValueNotReadAgainTurnsStale) {
  VirtualLine line;
  line.sim.AddUnit(1);
  std::string error;
  ASSERT_TRUE(line.Listen(error)) << error;
  ASSERT_TRUE(line.Start(WordTags({"1"}, {{1, 3}}), error)) << error;
  ASSERT_TRUE(line.ScanUntil([&] { return line.runner->Values().at("u1.w3").reads > 0; }, 30000));
  const uint64_t readAt = line.runner->Values().at("u1.w3").goodMs;
  line.Advance(readAt + line.runner->StaleAfterMs() - line.now);
  EXPECT_EQ(line.runner->QualityOf("u1.w3", line.now), qvhost::Quality::Good);
  line.Advance(1);
  EXPECT_EQ(line.runner->QualityOf("u1.w3", line.now), qvhost::Quality::Stale);
  EXPECT_EQ(line.runner->ReasonOf("u1.w3", line.now), "not read again in time");
}

// A set point is written, never read: it is not shown bad for the read the driver refuses.
TEST(Freshness, ASetPointIsWriteOnlyNotBad) {
  VirtualLine line;
  line.sim.AddUnit(1);
  std::string error;
  ASSERT_TRUE(line.Listen(error)) << error;
  qvhost::Config config = WordTags({"system", "1"}, {{1, 3}});
  qvhost::TagConfig setPoint;
  setPoint.name = "setp";
  setPoint.channel = "line";
  setPoint.unit = "system";
  setPoint.utype = kSetPoint;
  setPoint.dataType = kInteger;
  config.tags.push_back(setPoint);
  ASSERT_TRUE(line.Start(config, error)) << error;
  ASSERT_TRUE(line.ScanUntil([&] { return line.runner->Values().at("u1.w3").reads > 1; }, 30000));
  EXPECT_EQ(line.runner->Values().at("setp").reads, 0u);
  EXPECT_EQ(line.runner->QualityOf("setp", line.now), qvhost::Quality::WriteOnly);
  EXPECT_STREQ(qvhost::QualityName(qvhost::Quality::WriteOnly), "write-only");
  EXPECT_EQ(line.runner->ErrorOf("setp", line.now), 0);
  int32_t written = -1;
  ASSERT_TRUE(line.runner->Write(
      "setp", "1", [&](int32_t code) { written = code; }, error))
      << error;
  ASSERT_TRUE(line.ScanUntil([&] { return written >= 0; }, 10000));
  EXPECT_EQ(written, 0);
  EXPECT_EQ(line.runner->QualityOf("setp", line.now), qvhost::Quality::WriteOnly);
}

}  // namespace
}  // namespace hostrt
