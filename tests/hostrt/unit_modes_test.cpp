// A unit's mode through the tag layer: out of service and back, on a virtual clock.
#include <gtest/gtest.h>

#include "hostrt_support.h"
#include "virtual_line.h"

namespace hostrt {
namespace {

constexpr int32_t kMode = 64;

qvhost::TagConfig ModeTag(const std::string& unit) {
  qvhost::TagConfig tag;
  tag.name = "u" + unit + ".mode";
  tag.channel = "line";
  tag.unit = unit;
  tag.utype = kMode;
  tag.dataType = kInteger;
  return tag;
}

// A mode tag addresses its own unit, through system: a write of 4 disables that unit and no other,
// the unit shows disabled and is not started again on the retry schedule, and a write of 0 brings it
// back on line.
TEST(UnitModes, AModeWriteOfFourThenZeroTakesTheUnitOutOfServiceAndBringsItBack) {
  VirtualLine line;
  line.sim.AddUnit(2);
  line.sim.AddUnit(3)->SetWord(5, 305);
  line.host.SetParam("SetRTCAtNormalise", "0");
  line.host.SetParam("CacheLiveTime", "1");
  std::string error;
  ASSERT_TRUE(line.Listen(error)) << error;
  qvhost::Config config = WordTags({"system", "2", "3"}, {{3, 5}});
  config.tags.push_back(ModeTag("2"));
  config.tags.push_back(ModeTag("3"));
  config.scanMs = 500;
  config.unitRetryMs = 2000;
  ASSERT_TRUE(line.Start(config, error)) << error;
  qvhost::TagRunner& runner = *line.runner;
  const auto reads = [&](const char* tag) { return runner.Values().at(tag).reads; };
  const auto state = [&](const char* unit) { return runner.Units().at(std::string("line/") + unit).state; };
  const auto write = [&](const char* value) {
    int32_t written = -1;
    EXPECT_TRUE(runner.Write(
        "u3.mode", value, [&](int32_t code) { written = code; }, error))
        << error;
    EXPECT_TRUE(line.ScanUntil([&] { return written >= 0; }, 10000));
    return written;
  };
  ASSERT_TRUE(
      line.ScanUntil([&] { return reads("u2.mode") > 0 && reads("u3.mode") > 0 && reads("u3.w5") > 0; }, 30000));
  EXPECT_EQ(runner.Values().at("u3.mode").text, "0");

  ASSERT_EQ(write("4"), 0);
  EXPECT_EQ(state("3"), qvhost::UnitState::Disabled);
  EXPECT_STREQ(qvhost::UnitStateName(state("3")), "disabled");
  const uint32_t starts = runner.Units().at("line/3").starts;
  // Its mode is still read, through system, while five retry periods pass without a start-up.
  const uint64_t modeReads = reads("u3.mode");
  ASSERT_TRUE(line.ScanUntil([&] { return reads("u3.mode") > modeReads; }, 10000));
  EXPECT_EQ(runner.Values().at("u3.mode").text, "4");
  EXPECT_EQ(runner.Values().at("u3.mode").error, 0);
  line.ScanUntil([] { return false; }, 5 * config.unitRetryMs);
  EXPECT_EQ(state("3"), qvhost::UnitState::Disabled);
  EXPECT_EQ(runner.Units().at("line/3").starts, starts);
  EXPECT_EQ(runner.QualityOf("u3.w5", line.now), qvhost::Quality::OffLine);
  EXPECT_EQ(state("2"), qvhost::UnitState::OnLine);
  EXPECT_EQ(runner.Values().at("u2.mode").text, "0");
  EXPECT_EQ(runner.QualityOf("u2.mode", line.now), qvhost::Quality::Good);

  ASSERT_EQ(write("0"), 0);
  ASSERT_TRUE(line.ScanUntil([&] { return state("3") == qvhost::UnitState::OnLine; }, 10000));
  EXPECT_EQ(runner.Units().at("line/3").starts, starts + 1);
  line.sim.Find(3)->SetWord(5, 350);
  ASSERT_TRUE(line.ScanUntil(
      [&] {
        return runner.Values().at("u3.w5").text == "350" &&
               runner.QualityOf("u3.w5", line.now) == qvhost::Quality::Good &&
               runner.Values().at("u3.mode").text == "0";
      },
      10000));
}

// A line that comes back starts its units again, but not one taken out of service.
TEST(UnitModes, ADisabledUnitStaysDisabledWhenItsLineComesBack) {
  VirtualLine line;
  line.sim.AddUnit(3);
  line.host.SetParam("SetRTCAtNormalise", "0");
  std::string error;
  ASSERT_TRUE(line.Listen(error)) << error;
  qvhost::Config config = WordTags({"system", "3"}, {});
  config.tags.push_back(ModeTag("3"));
  ASSERT_TRUE(line.Start(config, error)) << error;
  qvhost::TagRunner& runner = *line.runner;
  ASSERT_TRUE(line.ScanUntil([&] { return runner.Units().at("line/3").state == qvhost::UnitState::OnLine; }, 20000));
  int32_t written = -1;
  ASSERT_TRUE(runner.Write(
      "u3.mode", "4", [&](int32_t code) { written = code; }, error))
      << error;
  ASSERT_TRUE(line.ScanUntil([&] { return written == 0; }, 10000));
  const uint32_t starts = runner.Units().at("line/3").starts;
  runner.OnLineState({runner.ChannelNumber("line"), "", qvhost::Host::LineState::Up, ""});
  line.ScanUntil([] { return false; }, 3000);
  EXPECT_EQ(runner.Units().at("line/3").state, qvhost::UnitState::Disabled);
  EXPECT_EQ(runner.Units().at("line/3").starts, starts);
}

}  // namespace
}  // namespace hostrt
