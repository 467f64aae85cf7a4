// Scaled tags in the tag layer against a simulated unit on a pseudo-terminal, in real time: the value
// a read leaves (shown, raw and as a number), and an engineering value written reaching the unit's
// word as its raw value.
#include <gtest/gtest.h>

#include "hostrt_support.h"

namespace hostrt {
namespace {

// Runs a TagRunner against a simulated unit over a pseudo-terminal: the simulator is served on the
// master side and the host's channel opens the slave side by its path. SetUp gives the unit its
// raw words, describes three scaled tags and starts the runner, and ScanUntil then alternates
// scans with running the event loop until a condition holds. Reads are checked in the runner's
// values, writes in the unit's own word, so both directions of the scaling are covered.
qvhost::TagConfig WordTag(const char* name, int word) {
  qvhost::TagConfig tag;
  tag.name = name;
  tag.channel = "line";
  tag.unit = "1";
  tag.utype = kIntegerPolled;
  tag.word = word;
  tag.dataType = kInteger;
  return tag;
}

class ScaledTagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unit = sim.AddUnit(1);
    unit->SetWord(3, 1003);
    unit->SetWord(5, 0);
    // The unit holds unsigned 16-bit words, so -250 is stored as 65286 and has to be read back as
    // signed.
    unit->SetWord(7, static_cast<uint16_t>(-250));
    std::string error;
    // The pseudo-terminal must be open before the endpoint takes its master side and before its
    // slave path goes into the channel below. A fatal failure in SetUp keeps the test body from
    // running.
    ASSERT_TRUE(pty.Open(error)) << error;
    endpoint.Attach(pty.master());
    host.SetParam("SetRTCAtNormalise", "0");
    ASSERT_TRUE(host.Attach(error)) << error;
    qvhost::Config config;
    config.scanMs = 200;
    qvhost::ChannelConfig channel;
    channel.name = "line";
    channel.port = pty.slavePath();
    channel.settings.baud = 19200;
    channel.units = {"1"};
    config.channels.push_back(channel);
    qvhost::TagConfig level = WordTag("level", 3);
    level.engineering.scaled = true;
    level.engineering.scaling.scale = 0.1;
    level.engineering.unit = "%";
    config.tags.push_back(level);
    qvhost::TagConfig setpoint = WordTag("setpoint", 5);
    // Same scale as level, so the 16-bit raw range gives engineering limits of -3276.8 to 3276.7.
    setpoint.engineering = level.engineering;
    config.tags.push_back(setpoint);
    // A negative raw word on a negative scale, to two decimals.
    qvhost::TagConfig reversed = WordTag("reversed", 7);
    reversed.engineering.scaled = true;
    reversed.engineering.scaling.scale = -0.5;
    reversed.engineering.scaling.offset = 10;
    reversed.engineering.decimals = 2;
    config.tags.push_back(reversed);
    runner = std::make_unique<qvhost::TagRunner>(host, config);
    ASSERT_TRUE(runner->Start(error)) << error;
  }
  // Gives up after 10 seconds and returns false. A scan starts requests; their answers arrive
  // while the loop runs, so done is asked after both.
  bool ScanUntil(const std::function<bool()>& done) {
    return RunUntil(
        host,
        [&] {
          runner->Scan();
          host.Loop().RunFor(100);
          return done();
        },
        10000);
  }
  uint64_t Reads(const char* tag) const { return runner->Values().at(tag).reads; }
  qvsim::Simulator sim{7};
  qvsim::Unit* unit = nullptr;
  qvhost::Host host;
  qvcmd::Pty pty;
  qvcmd::SimEndpoint endpoint{host.Loop(), sim, false};
  // Declared last so that it is destroyed first, while the host it works on still exists.
  std::unique_ptr<qvhost::TagRunner> runner;
};

TEST_F(ScaledTagsTest, AReadLeavesTheEngineeringValueWithTheRawOneBesideIt) {
  // Waits for both tags, since a read of one says nothing about the other.
  ASSERT_TRUE(ScanUntil([&] { return Reads("level") > 0 && Reads("reversed") > 0; }));
  const qvhost::TagValue& level = runner->Values().at("level");
  EXPECT_EQ(level.error, 0);
  EXPECT_EQ(level.text, "100.3");
  EXPECT_EQ(level.raw, "1003");
  // 1003 * 0.1 is worked out in floating point, so the comparison allows for the last few bits.
  EXPECT_DOUBLE_EQ(level.eng, 100.3);
  const qvhost::TagValue& reversed = runner->Values().at("reversed");
  EXPECT_EQ(reversed.text, "135.00");  // -250 * -0.5 + 10
  EXPECT_EQ(reversed.raw, "-250");
}

TEST_F(ScaledTagsTest, AnEngineeringValueWrittenReachesTheUnitAsItsRawValue) {
  ASSERT_TRUE(ScanUntil([&] { return runner->Units().at("line/1").state == qvhost::UnitState::OnLine; }));
  // -1 stands for "not completed yet"; the callback replaces it with the result code, and 0 is
  // success.
  int32_t written = -1;
  std::string error;
  ASSERT_TRUE(runner->Write(
      "setpoint", "12.3", [&](int32_t code) { written = code; }, error))
      << error;
  ASSERT_TRUE(ScanUntil([&] { return written >= 0; }));
  EXPECT_EQ(written, 0);
  // 12.3 / 0.1 gives raw 123.
  EXPECT_EQ(unit->Word(5), 123);
  // Half a raw step below zero goes away from zero.
  written = -1;
  // -0.05 / 0.1 is -0.5, which becomes raw -1. The marker was set back to -1 first, or the wait
  // below would end at once on the earlier write's result.
  ASSERT_TRUE(runner->Write(
      "setpoint", "-0.05", [&](int32_t code) { written = code; }, error))
      << error;
  ASSERT_TRUE(ScanUntil([&] { return written >= 0; }));
  EXPECT_EQ(static_cast<int16_t>(unit->Word(5)), -1);
  // Beyond the raw range nothing is issued.
  EXPECT_FALSE(runner->Write(
      "setpoint", "3276.8", [&](int32_t) { ADD_FAILURE() << "a refused write completed"; }, error));
  // 3276.8 / 0.1 is 32768, one above the highest signed 16-bit value.
  EXPECT_EQ(error,
            "tag setpoint (integer, -3276.8..3276.7 % from raw -32768..32767): '3276.8' maps to raw 32768, "
            "outside -32768..32767");
  // Gives a write that had been issued by mistake time to reach the unit; the word must still hold
  // the -1 from before.
  host.Loop().RunFor(300);
  EXPECT_EQ(static_cast<int16_t>(unit->Word(5)), -1);
}

}  // namespace
}  // namespace hostrt
