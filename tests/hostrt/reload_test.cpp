// A configuration read again while two simulated lines run: what changed is changed, the rest is
// left as it was (real pseudo-terminals, real time, bounded).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "config_diff.h"
#include "hostrt_support.h"

namespace hostrt {
namespace {

qvhost::TagConfig WordTag(const std::string& name, const std::string& channel, const std::string& unit, int word) {
  qvhost::TagConfig tag;
  tag.name = name;
  tag.channel = channel;
  tag.unit = unit;
  tag.utype = kIntegerPolled;
  tag.word = word;
  tag.dataType = kInteger;
  return tag;
}

// Lines A (unit 1) and B (unit 2), each a simulator on its own pseudo-terminal.
class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    simA.AddUnit(1)->SetWord(3, 103);
    simB.AddUnit(2)->SetWord(4, 204);
    simB.Find(2)->SetWord(5, 205);
    simC.AddUnit(3)->SetWord(6, 306);
    std::string error;
    for (qvcmd::Pty* pty : {&ptyA, &ptyB, &ptyC}) ASSERT_TRUE(pty->Open(error)) << error;
    endpointA.Attach(ptyA.master());
    endpointB.Attach(ptyB.master());
    endpointC.Attach(ptyC.master());
    host.SetParam("SetRTCAtNormalise", "0");
    host.SetParam("CacheLiveTime", "300");  // every scan reads the units
    ASSERT_TRUE(host.Attach(error)) << error;
    config.scanMs = 200;
    config.channels.push_back(Channel("A", ptyA.slavePath(), "1"));
    config.channels.push_back(Channel("B", ptyB.slavePath(), "2"));
    config.tags.push_back(WordTag("a.level", "A", "1", 3));
    config.tags.push_back(WordTag("b.level", "B", "2", 4));
    runner = std::make_unique<qvhost::TagRunner>(host, config);
    ASSERT_TRUE(runner->Start(error)) << error;
    ASSERT_TRUE(ScanUntil([&] { return Good("a.level") && Good("b.level"); }, 10000));
  }
  static qvhost::ChannelConfig Channel(const std::string& name, const std::string& port, const std::string& unit) {
    qvhost::ChannelConfig channel;
    channel.name = name;
    channel.port = port;
    channel.settings.baud = 19200;
    channel.units = {unit};
    return channel;
  }
  bool Good(const std::string& tag) {
    return runner->Values().count(tag) != 0 && runner->QualityOf(tag, host.Loop().NowMs()) == qvhost::Quality::Good;
  }
  bool ScanUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
    return RunUntil(
        host,
        [&] {
          runner->Scan();
          host.Loop().RunFor(100);
          return done();
        },
        timeoutMs);
  }
  // As run does it: the reads out are let complete, then the new configuration is taken.
  qvhost::ConfigChanges Reload(const qvhost::Config& fresh, std::string& error) {
    const qvhost::ConfigChanges changes =
        qvhost::CompareConfigs(runner->GetConfig(), host.Params(), fresh, host.Params());
    EXPECT_TRUE(RunUntil(
        host, [&] { return runner->ReadsOut() == 0; }, 5000));
    const int32_t sentBefore = SentOnA();
    runner->Reconfigure(fresh, changes, error);
    // A reopened channel counts its exchanges from zero: line A's go on from where they were.
    sentAcrossReload = {sentBefore, SentOnA()};
    return changes;
  }
  int32_t SentOnA() {
    const int number = runner->ChannelNumber("A");
    return number < 0 ? -1 : int32_t{host.Statistics(number).sentPackets};
  }
  std::pair<int32_t, int32_t> sentAcrossReload{-1, -1};
  // What says whether line A was touched.
  struct LineA {
    int channel;
    uint32_t reconnects;
    uint32_t starts;
    uint32_t normalises;
    int32_t sent;
    int32_t resent;
    int32_t invalid;
    int32_t sendErrors;
    uint32_t unitRequests;  // as unit 1 counts them, on its side of the line
    uint32_t unitResends;
    uint32_t unanswered;
    uint64_t reads;
  };
  LineA SnapshotA() {
    const DriverStats stats = host.Statistics(runner->ChannelNumber("A"));
    return {runner->ChannelNumber("A"),       host.Reconnects(runner->ChannelNumber("A")),
            runner->Units().at("A/1").starts, simA.Find(1)->counters.normalises,
            int32_t{stats.sentPackets},       int32_t{stats.resentPackets},
            int32_t{stats.invalidPackets},    int32_t{stats.sendErrors},
            simA.Find(1)->counters.requests,  simA.Find(1)->counters.resends,
            simA.counters.unanswered,         runner->Values().at("a.level").reads};
  }
  void ExpectAUntouched(const LineA& before) {
    const LineA after = SnapshotA();
    EXPECT_EQ(after.channel, before.channel);
    EXPECT_EQ(after.reconnects, before.reconnects);
    EXPECT_EQ(after.starts, before.starts);
    EXPECT_EQ(after.normalises, before.normalises) << "unit 1 was started again";
    // Its exchanges went on through the reload, counted on from where they were: neither reset nor
    // started over, none sent again or lost, and every one the driver sent reached unit 1 (one may
    // be on the line at either count).
    EXPECT_EQ(sentAcrossReload.second, sentAcrossReload.first) << "line A's exchange count moved at the reload";
    EXPECT_GE(sentAcrossReload.first, before.sent);
    EXPECT_GT(after.sent, sentAcrossReload.second);
    EXPECT_EQ(after.resent, before.resent);
    EXPECT_EQ(after.invalid, before.invalid);
    EXPECT_EQ(after.sendErrors, before.sendErrors);
    EXPECT_EQ(after.unitResends, before.unitResends);
    EXPECT_EQ(after.unanswered, before.unanswered);
    const int64_t sentByDriver = int64_t{after.sent} - before.sent;
    const int64_t seenByUnit = int64_t{after.unitRequests} - before.unitRequests;
    EXPECT_LE(std::abs(sentByDriver - seenByUnit), 1) << sentByDriver << " sent, " << seenByUnit << " reached unit 1";
    EXPECT_GT(after.reads, before.reads);
    EXPECT_EQ(runner->Units().at("A/1").state, qvhost::UnitState::OnLine);
  }

  qvsim::Simulator simA{11}, simB{12}, simC{13};
  qvhost::Host host;
  qvcmd::Pty ptyA, ptyB, ptyC;
  qvcmd::SimEndpoint endpointA{host.Loop(), simA, false};
  qvcmd::SimEndpoint endpointB{host.Loop(), simB, false};
  qvcmd::SimEndpoint endpointC{host.Loop(), simC, false};
  qvhost::Config config;
  std::unique_ptr<qvhost::TagRunner> runner;
};

TEST_F(ReloadTest, ATagAddedOnLineBLeavesLineAAndBsUnitAlone) {
  const LineA before = SnapshotA();
  const uint32_t normalisesB = simB.Find(2)->counters.normalises;
  const uint32_t startsB = runner->Units().at("B/2").starts;
  qvhost::Config fresh = config;
  fresh.tags.push_back(WordTag("b.extra", "B", "2", 5));
  std::string error;
  const qvhost::ConfigChanges changes = Reload(fresh, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(changes.tagsAdded, std::vector<std::string>{"b.extra"});
  EXPECT_TRUE(changes.channelsRestarted.empty());
  // The kept tags keep their values through the reload: good at once, not pending again.
  EXPECT_TRUE(Good("a.level"));
  EXPECT_TRUE(Good("b.level"));
  ASSERT_TRUE(ScanUntil([&] { return Good("b.extra"); }, 8000));
  EXPECT_EQ(runner->Values().at("b.extra").text, "205");
  ExpectAUntouched(before);
  EXPECT_EQ(simB.Find(2)->counters.normalises, normalisesB);
  EXPECT_EQ(runner->Units().at("B/2").starts, startsB);
}

TEST_F(ReloadTest, AChangedChannelIsStartedAgainAndTheOtherIsNot) {
  const LineA before = SnapshotA();
  const uint32_t normalisesB = simB.Find(2)->counters.normalises;
  qvhost::Config fresh = config;
  fresh.channels[1].settings.baud = 9600;
  std::string error;
  const qvhost::ConfigChanges changes = Reload(fresh, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(changes.channelsRestarted, std::vector<std::string>{"B"});
  // B's tag starts over with its channel.
  EXPECT_EQ(runner->Values().at("b.level").reads, 0u);
  ASSERT_TRUE(ScanUntil([&] { return Good("b.level"); }, 10000));
  EXPECT_GT(simB.Find(2)->counters.normalises, normalisesB);
  EXPECT_EQ(runner->Units().at("B/2").starts, 1u);
  ExpectAUntouched(before);
}

TEST_F(ReloadTest, ChannelsAndTagsComeAndGo) {
  const LineA before = SnapshotA();
  qvhost::Config fresh = config;
  fresh.channels.erase(fresh.channels.begin() + 1);
  fresh.tags.erase(fresh.tags.begin() + 1);
  fresh.channels.push_back(Channel("C", ptyC.slavePath(), "3"));
  fresh.tags.push_back(WordTag("c.level", "C", "3", 6));
  std::string error;
  const qvhost::ConfigChanges changes = Reload(fresh, error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(changes.channelsRemoved, std::vector<std::string>{"B"});
  EXPECT_EQ(changes.channelsAdded, std::vector<std::string>{"C"});
  EXPECT_EQ(runner->ChannelNumber("B"), -1);
  // The driver may give C the number B had: the host holds A and C, and no other.
  std::vector<int> open = host.channels;
  std::sort(open.begin(), open.end());
  std::vector<int> expected = {runner->ChannelNumber("A"), runner->ChannelNumber("C")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(open, expected);
  EXPECT_EQ(runner->Values().count("b.level"), 0u);
  EXPECT_EQ(runner->Units().count("B/2"), 0u);
  const uint32_t requestsB = simB.counters.requests;
  ASSERT_TRUE(ScanUntil([&] { return Good("c.level"); }, 10000));
  EXPECT_EQ(runner->Values().at("c.level").text, "306");
  EXPECT_EQ(simB.counters.requests, requestsB) << "the closed line B was still polled";
  ExpectAUntouched(before);
  // B's port is free again: a later reload can open it.
  fresh.channels.push_back(Channel("B", ptyB.slavePath(), "2"));
  fresh.tags.push_back(WordTag("b.level", "B", "2", 4));
  Reload(fresh, error);
  EXPECT_EQ(error, "");
  ASSERT_TRUE(ScanUntil([&] { return Good("b.level"); }, 10000));
}

// A channel restarted again while its unit's start-up is still under way: the start-up of the
// closed channel leaves nothing behind.
TEST_F(ReloadTest, AChannelRestartedDuringItsUnitsStartUpEndsWithOneUnitOnLine) {
  std::string error;
  qvhost::Config fresh = config;
  fresh.channels[1].settings.baud = 9600;
  Reload(fresh, error);
  ASSERT_EQ(runner->Units().at("B/2").state, qvhost::UnitState::Starting);
  fresh.channels[1].settings.baud = 19200;
  Reload(fresh, error);
  EXPECT_EQ(error, "");
  ASSERT_TRUE(ScanUntil([&] { return Good("b.level"); }, 10000));
  host.Loop().RunFor(1000);
  std::vector<std::string> keys;
  for (const auto& [key, unit] : runner->Units()) keys.push_back(key + " " + unit.channel + "/" + unit.unit);
  EXPECT_EQ(keys, (std::vector<std::string>{"A/1 A/1", "B/2 B/2"}));
  EXPECT_EQ(runner->Units().at("B/2").state, qvhost::UnitState::OnLine);
  EXPECT_EQ(runner->UnitInitResults().size(), 2u);
}

// A channel that cannot be opened is said, and everything else is applied.
TEST_F(ReloadTest, AChannelThatCannotOpenIsReportedAndTheRestApplied) {
  qvhost::Config fresh = config;
  fresh.channels.push_back(Channel("D", "/nonexistent/quorvane-port", "4"));
  fresh.tags.push_back(WordTag("a.other", "A", "1", 3));
  std::string error;
  Reload(fresh, error);
  EXPECT_NE(error.find("channel D"), std::string::npos) << error;
  EXPECT_EQ(runner->ChannelNumber("D"), -1);
  ASSERT_TRUE(ScanUntil([&] { return Good("a.other"); }, 8000));
  EXPECT_TRUE(Good("b.level"));
}

}  // namespace
}  // namespace hostrt
