// The tag layer against a simulated unit on a pseudo-terminal, on the loop's virtual time: the bytes
// travel for real, the retries and time-outs pass without waiting them out.
#include <gtest/gtest.h>

#include "hostrt_support.h"

namespace hostrt {
namespace {

qvhost::Config OneUnitConfig(const std::string& port) {
  qvhost::Config config;
  qvhost::ChannelConfig channel;
  channel.name = "line";
  channel.port = port;
  channel.settings.baud = 19200;
  channel.units = {"4"};
  config.channels.push_back(channel);
  qvhost::TagConfig tag;
  tag.name = "level";
  tag.channel = "line";
  tag.unit = "4";
  tag.utype = kIntegerPolled;
  tag.word = 12;
  tag.dataType = kInteger;
  config.tags.push_back(tag);
  return config;
}

TEST(TagRunner, UnitsRefusedDuringTheStartUpOffLineTimeAreBoundWhenItIsOver) {
  qvsim::Simulator sim(3);
  sim.AddUnit(4)->SetWord(12, 321);
  qvhost::Host host;
  host.Loop().UseVirtualTime(kSettleMs);
  qvcmd::Pty pty;
  std::string error;
  ASSERT_TRUE(pty.Open(error)) << error;
  qvcmd::SimEndpoint endpoint(host.Loop(), sim, false);
  endpoint.Attach(pty.master());
  host.SetParam("StartupOffLineTime", "1000");
  ASSERT_TRUE(host.Attach(error)) << error;
  qvhost::TagRunner runner(host, OneUnitConfig(pty.slavePath()));
  ASSERT_TRUE(runner.Start(error)) << error;
  // The driver refused the unit at once (23); the runner keeps it for later.
  EXPECT_EQ(runner.UnitInitResults().at("line/4"), 23);
  const bool read = RunUntil(
      host,
      [&] {
        runner.Scan();
        host.Loop().RunFor(100);
        return runner.Values().at("level").reads > 0;
      },
      8000);
  ASSERT_TRUE(read);
  EXPECT_EQ(runner.UnitInitResults().at("line/4"), 0);
  EXPECT_EQ(runner.Values().at("level").error, 0);
  EXPECT_EQ(runner.Values().at("level").text, "321");
}

// A line with one simulated unit, served on a pseudo-terminal, and the tag layer on it.
class UnitRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Loop().UseVirtualTime(kSettleMs);
    unit = sim.AddUnit(4);
    unit->SetWord(12, 321);
    std::string error;
    ASSERT_TRUE(pty.Open(error)) << error;
    endpoint.Attach(pty.master());
    host.SetParam("SetRTCAtNormalise", "0");
    host.SetParam("CacheLiveTime", "300");  // every scan reads the unit
    ASSERT_TRUE(host.Attach(error)) << error;
    qvhost::Config config = OneUnitConfig(pty.slavePath());
    config.scanMs = 200;
    config.unitRetryMs = 1000;
    runner = std::make_unique<qvhost::TagRunner>(host, config);
    runner->onUnitState = [this](const qvhost::UnitStatus& status) { states.push_back(status.state); };
    ASSERT_TRUE(runner->Start(error)) << error;
  }
  // Scans until the tag's quality is the one asked for; false after timeoutMs.
  bool ScanUntilQuality(qvhost::Quality quality, uint32_t timeoutMs) {
    return RunUntil(
        host,
        [&] {
          runner->Scan();
          host.Loop().RunFor(100);
          return runner->QualityOf("level", host.Loop().NowMs()) == quality;
        },
        timeoutMs);
  }
  qvsim::Simulator sim{5};
  qvsim::Unit* unit = nullptr;
  qvhost::Host host;
  qvcmd::Pty pty;
  qvcmd::SimEndpoint endpoint{host.Loop(), sim, false};
  std::unique_ptr<qvhost::TagRunner> runner;
  std::vector<qvhost::UnitState> states;
};

TEST_F(UnitRecoveryTest, AUnitSilentAtStartUpComesOnLineWhenItStartsAnswering) {
  unit->SetSilent(true);
  EXPECT_EQ(runner->QualityOf("level", host.Loop().NowMs()), qvhost::Quality::Pending);
  // Its start-up is given up (three tries), and the unit shows off line.
  ASSERT_TRUE(ScanUntilQuality(qvhost::Quality::OffLine, 12000));
  EXPECT_EQ(runner->Units().at("line/4").state, qvhost::UnitState::OffLine);
  EXPECT_EQ(runner->Units().at("line/4").lastError, 21);
  unit->SetSilent(false);
  ASSERT_TRUE(ScanUntilQuality(qvhost::Quality::Good, 12000));
  EXPECT_EQ(runner->Values().at("level").text, "321");
  EXPECT_GE(runner->Units().at("line/4").starts, 2u);
  EXPECT_EQ(states.back(), qvhost::UnitState::OnLine);
}

TEST_F(UnitRecoveryTest, AUnitTakenOffLineComesBackAndItsTagTurnsGoodAgain) {
  ASSERT_TRUE(ScanUntilQuality(qvhost::Quality::Good, 8000));
  unit->SetWord(12, 654);
  unit->SetSilent(true);
  // The read that gets no answer turns the tag bad; the unit then goes off line.
  ASSERT_TRUE(ScanUntilQuality(qvhost::Quality::Bad, 12000));
  EXPECT_EQ(runner->Values().at("level").error, 21);
  EXPECT_EQ(runner->Values().at("level").text, "321");
  ASSERT_TRUE(ScanUntilQuality(qvhost::Quality::OffLine, 12000));
  unit->SetSilent(false);
  ASSERT_TRUE(ScanUntilQuality(qvhost::Quality::Good, 15000));
  EXPECT_EQ(runner->Values().at("level").text, "654");
  EXPECT_EQ(runner->Units().at("line/4").state, qvhost::UnitState::OnLine);
}

// The line comes back (the host restarts the unit): the value read before is not good again until it
// has been read afresh, though the restart took less than a scan.
TEST_F(UnitRecoveryTest, AValueReadBeforeItsUnitRestartedIsStaleUntilReadAgain) {
  ASSERT_TRUE(ScanUntilQuality(qvhost::Quality::Good, 8000));
  host.Loop().RunFor(2000);  // the last scan's read ends
  ASSERT_EQ(runner->QualityOf("level", host.Loop().NowMs()), qvhost::Quality::Good);
  const uint64_t readsBefore = runner->Values().at("level").reads;
  unit->SetWord(12, 987);
  runner->OnLineState({runner->ChannelNumber("line"), "", qvhost::Host::LineState::Up, ""});
  ASSERT_TRUE(RunUntil(
      host, [&] { return runner->Units().at("line/4").state == qvhost::UnitState::OnLine; }, 8000));
  EXPECT_EQ(runner->Values().at("level").reads, readsBefore);
  EXPECT_EQ(runner->QualityOf("level", host.Loop().NowMs()), qvhost::Quality::Stale);
  ASSERT_TRUE(ScanUntilQuality(qvhost::Quality::Good, 8000));
  EXPECT_EQ(runner->Values().at("level").text, "987");
}

// A read issued before the restart may end with "off line" once the unit is started again; that
// answer belongs to the earlier start-up and leaves the new one alone.
TEST_F(UnitRecoveryTest, AnOffLineAnswerToAReadOfAnEarlierStartUpLeavesTheNewOneOnLine) {
  ASSERT_TRUE(ScanUntilQuality(qvhost::Quality::Good, 8000));
  const uint64_t readsBefore = runner->Values().at("level").reads;
  runner->Scan();  // a read in flight
  runner->OnLineState({runner->ChannelNumber("line"), "", qvhost::Host::LineState::Up, ""});
  ASSERT_TRUE(RunUntil(
      host,
      [&] {
        return runner->Values().at("level").reads > readsBefore &&
               runner->Units().at("line/4").state != qvhost::UnitState::Starting;
      },
      8000));
  host.Loop().RunFor(500);
  EXPECT_EQ(runner->Units().at("line/4").state, qvhost::UnitState::OnLine)
      << "the read ended with " << runner->Values().at("level").error;
}

}  // namespace
}  // namespace hostrt
