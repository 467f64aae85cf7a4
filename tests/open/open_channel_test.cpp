/*
 * Opens channels through a fake host and checks what an open leaves behind: the fields of the
 * channel record, the keys read and their order, the receive handler on the port, the open count
 * and the message boxes. A test arranges the host first (keys, line speeds, port statuses, failing
 * timers), because the driver asks for these during the open. It then checks the returned Dcb, or
 * the record that qv::ChannelAt finds for its channel number. The open count and the program port
 * belong to the whole process and are read through qv::Process(), so the exact counts expected
 * here rely on no channel being left open by an earlier test.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "channel/lifecycle.h"
#include "engine/line_timing.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "support/fake_host.h"

using namespace qvtest;

namespace {

// GoogleTest builds a new fixture for each test, so keys, ports and timers arranged on the host in
// one test do not reach the next.
class OpenChannelTest : public ::testing::Test {
 protected:
  // Goes from the Dcb of the open to the record through the channel number. The checks are EXPECT_
  // ones because the ASSERT_ forms return without a value, which does not compile in a function
  // that returns a reference.
  qv::Channel& Open(const std::string& port = "COM1") {
    Dcb dcb = host.OpenChannel(port);
    EXPECT_EQ(dcb.driverError, 0);
    qv::Channel* channel = qv::ChannelAt(dcb.channel);
    EXPECT_NE(channel, nullptr);
    return *channel;
  }
  FakeHost host;
};

TEST_F(OpenChannelTest, DefaultsOfEveryKey) {
  // Set before the open because the defaults of BreakTime and PauseTime follow from the line
  // speed: 9600 gives the 5 expected for both below.
  host.Port("COM1").lineSpeed = 9600;
  qv::Channel& c = Open();
  EXPECT_EQ(c.DebugOnlyThisDevice, 0);
  EXPECT_EQ(c.CacheLiveTime, 30000u);
  EXPECT_EQ(c.CacheCleanTime, 300000u);
  EXPECT_EQ(c.MaxPollDelay, 4000u);
  EXPECT_EQ(c.TurnOffPoll, 0);
  EXPECT_EQ(c.ForceAllPolled, 0);
  EXPECT_EQ(c.ClearCacheAtInit, 1);
  EXPECT_EQ(c.ClearCacheAtModeChange, 1);
  EXPECT_EQ(c.ClearRxBufferOnSend, 1);
  EXPECT_EQ(c.ClearCacheAtEventFull, 1);
  EXPECT_EQ(c.AutoEvent, 1);
  EXPECT_EQ(c.AlignBlockReads, 0);
  EXPECT_EQ(c.RejectedPollsBeforeOffLine, 6);
  EXPECT_EQ(c.ShowTraceInHex, 0);
  EXPECT_EQ(c.ShowTraceDataOnly, 0);
  EXPECT_EQ(c.ShowTraceExtended, 0);
  EXPECT_EQ(c.NormaliseAllChannels, 0);
  EXPECT_EQ(c.SetRTCAtNormalise, 1);
  EXPECT_EQ(c.AllowSystemPollDisable, 0);
  EXPECT_EQ(c.StartupOffLineTime, 0);
  EXPECT_EQ(c.SetPDelayTime, 0u);
  EXPECT_EQ(c.ReturnEventVariablesAtOnce, 0);
  EXPECT_EQ(c.SysMsgDelay, 5);
  EXPECT_EQ(c.BreakTime, 5);
  EXPECT_EQ(c.PauseTime, 5);
  EXPECT_EQ(c.RtcMinutes, 150);
  EXPECT_EQ(c.RtcIntervalMode, 0);
  EXPECT_EQ(c.SetRTCAtInit, 0);
  EXPECT_EQ(c.RtcLastWeekday, -1);
  EXPECT_EQ(c.LastPollTime, host.Now());
  EXPECT_EQ(qv::LoadChannelEnabled(c), 1);
  EXPECT_STREQ(c.Name, "COM1");
  EXPECT_STREQ(c.Stats.labels[0], "DCB Requests");
  EXPECT_EQ(c.UnitCount, 8);
}

// An exact comparison of the whole list, so a key that is added, dropped, moved or read twice
// fails here. COM1 stays open while COM2 opens, which makes the second open a later one and not a
// first one again.
TEST_F(OpenChannelTest, KeysAreReadInTableOrderAndProcessKeysOnlyAtTheFirstOpen) {
  Open("COM1");
  const std::vector<std::string> channelKeys = {"DebugOnlyThisDevice",
                                                "CacheLiveTime",
                                                "CacheCleanTime",
                                                "MaxPollDelay",
                                                "TurnOffPoll",
                                                "ForceAllPolled",
                                                "ClearCacheAtInit",
                                                "ClearCacheAtModeChange",
                                                "ClearRxBufferOnSend",
                                                "ClearCacheAtEventFull",
                                                "AutoEvent",
                                                "AlignBlockReads",
                                                "RejectedPollsBeforeOffLine",
                                                "ShowTraceInHex",
                                                "ShowTraceDataOnly",
                                                "ShowTraceExtended",
                                                "NormaliseAllChannels",
                                                "SetRTCAtNormalise",
                                                "AllowSystemPollDisable",
                                                "StartupOffLineTime",
                                                "SetPDelayTime",
                                                "ReturnEventVariablesAtOnce",
                                                "SysMsgDelay",
                                                "BreakTime",
                                                "PauseTime",
                                                "GlobalRTCSet",
                                                "SetRTCAtInit"};
  // The line timing keys come last, once the log is set up.
  const std::vector<std::string> timingKeys = {"RequestGap", "IdlePollPeriod", "ResponseTimeout"};
  std::vector<std::string> expected = channelKeys;
  // These four keys apply to the process. They stand between the channel keys and the timing keys
  // at the first open and are missing from the list of the second.
  for (const char* key : {"TraceToLogFile", "ChannelControlFile", "ProgramPort", "ProgramPortAddress"})
    expected.push_back(key);
  expected.insert(expected.end(), timingKeys.begin(), timingKeys.end());
  EXPECT_EQ(host.keysRead, expected);

  // Without this the list would still hold the keys of COM1, and the second comparison would see
  // both opens together.
  host.keysRead.clear();
  Open("COM2");
  expected = channelKeys;
  expected.insert(expected.end(), timingKeys.begin(), timingKeys.end());
  EXPECT_EQ(host.keysRead, expected);
}

// The timing keys are kept as given (not given: the information block's figure is used at each
// use); the MaxPollDelay floor is a second above the idle wait in use (the idle poll period, or the
// request gap when that is longer).
TEST_F(OpenChannelTest, LineTimingKeysAndTheMaxPollDelayFloor) {
  // Marks a timing value expected to come from the information block, either because the key is
  // absent or because its value was refused. It cannot be mistaken for an expected setting, as the
  // lowest accepted value is 0.
  constexpr int64_t kNotGiven = -1;
  struct Case {
    std::map<std::string, int32_t> keys;
    int64_t gap, idle, timeout;
    uint32_t maxPollDelay;
  } cases[] = {
      {{}, kNotGiven, kNotGiven, kNotGiven, 4000},
      {{{"MaxPollDelay", 1000}}, kNotGiven, kNotGiven, kNotGiven, 1750},
      {{{"RequestGap", 1}, {"IdlePollPeriod", 60000}, {"ResponseTimeout", 30}}, 1, 60000, 30, 61000},
      {{{"RequestGap", 0}}, 0, kNotGiven, kNotGiven, 4000},
      {{{"IdlePollPeriod", 5000}}, kNotGiven, 5000, kNotGiven, 6000},
      {{{"IdlePollPeriod", 100}, {"MaxPollDelay", 500}}, kNotGiven, 100, kNotGiven, 1750},  // held to the gap
      {{{"RequestGap", 50}, {"IdlePollPeriod", 100}, {"MaxPollDelay", 500}}, 50, 100, kNotGiven, 1100},
      {{{"RequestGap", 1}, {"MaxPollDelay", 500}}, 1, kNotGiven, kNotGiven, 1750},
      {{{"RequestGap", 5000}}, 5000, kNotGiven, kNotGiven, 6000},  // the idle wait is the longer gap
      {{{"RequestGap", -1}, {"IdlePollPeriod", 0}, {"ResponseTimeout", 0}, {"MaxPollDelay", 100}},
       kNotGiven,
       kNotGiven,
       kNotGiven,
       1750},
      {{{"RequestGap", 60001}, {"IdlePollPeriod", -5}, {"ResponseTimeout", 60001}},
       kNotGiven,
       kNotGiven,
       kNotGiven,
       4000},
  };
  int port = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(port);
    // The host is shared by all rows, so the keys of the row before must go or they would count as
    // given in this one.
    host.ints.clear();
    for (const auto& [key, value] : c.keys) host.ints[key] = value;
    // Earlier channels stay open, so each row gets a port name of its own: T0, T1 and so on.
    const qv::Channel& channel = Open("T" + std::to_string(port++));
    // The flag is needed because 0 is a valid gap: RequestGap = 0 must read back as 0 and not fall
    // to the 750 of the information block.
    EXPECT_EQ(channel.RequestGapGiven, c.gap != kNotGiven ? 1 : 0);
    // Worked example: with a gap of 50 and an idle period of 100 the idle wait is 100, the floor
    // is 1100, and a configured 500 is raised to 1100. Without a RequestGap key the gap is 750, so
    // the same 500 becomes 1750.
    EXPECT_EQ(channel.MaxPollDelay, c.maxPollDelay);
    EXPECT_EQ(qv::RequestGap(channel), c.gap != kNotGiven ? c.gap : 750);
    EXPECT_EQ(qv::IdlePollPeriod(channel), c.idle != kNotGiven ? c.idle : 750);
    EXPECT_EQ(qv::ResponseTimeout(channel), c.timeout != kNotGiven ? c.timeout : 2000);
  }
}

// A fixed local time, so that the name of the log file is known in advance: year, month and day
// give 2025-03-04.
qv::platform::LocalTime LogDay() { return qv::platform::LocalTime{2025, 3, 4, 2, 10, 20, 30}; }

// Gives each timing key a value outside its range and checks both effects: the getters answer with
// the default figures, and the log holds one line for each refusal, in the order the keys are
// read.
TEST(LineTimingKeys, AValueOutOfRangeIsLoggedAndTheDefaultKept) {
  const std::filesystem::path directory = std::filesystem::path(::testing::TempDir()) / "open_timing_log";
  // Clears what an interrupted run may have left, since old log lines would be collected along
  // with the new ones.
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  qv::platform::SetLocalTimeSource(LogDay);
  {
    // The host lives in this inner block, so it is destroyed before the log is opened for reading.
    FakeHost host;
    host.Bind(directory.string());
    host.ints["TraceToLogFile"] = 1;
    host.ints["RequestGap"] = -1;
    host.ints["IdlePollPeriod"] = 0;
    host.ints["ResponseTimeout"] = 90000;
    Dcb open = host.OpenChannel("COM1");
    ASSERT_EQ(open.driverError, 0);
    const qv::Channel& channel = *qv::ChannelAt(open.channel);
    EXPECT_EQ(qv::RequestGap(channel), 750u);
    EXPECT_EQ(qv::IdlePollPeriod(channel), 750u);
    EXPECT_EQ(qv::ResponseTimeout(channel), 2000u);
  }
  // The time source is process-wide; left in place, it would give later tests the fixed day as
  // well.
  qv::platform::SetLocalTimeSource(nullptr);
  std::ifstream file(directory / "QuorvaneDLL_2025-03-04.Log");
  std::vector<std::string> refused;
  for (std::string line; std::getline(file, line);) {
    // The text compared is what follows the first blank at or after index 9, so the changing start
    // of the log line is left out and blanks within its first nine characters are passed over.
    if (line.find("the default is kept") != std::string::npos) refused.push_back(line.substr(line.find(' ', 9) + 1));
  }
  EXPECT_EQ(refused,
            (std::vector<std::string>{"RequestGap = -1 is not from 0 to 60000 ms; the default is kept",
                                      "IdlePollPeriod = 0 is not from 1 to 60000 ms; the default is kept",
                                      "ResponseTimeout = 90000 is not from 1 to 60000 ms; the default is kept"}));
  std::filesystem::remove_all(directory);
}

// Each row sets one key and names the value its field must hold. SysMsgDelay and
// StartupOffLineTime are divided by 1000 without rounding (2999 gives 2), and SysMsgDelay is at
// least 1, so 500 gives 1 and not 0. DebugOnlyThisDevice keeps the low 8 bits (300 - 256 = 44),
// and TurnOffPoll turns any non-zero number, here 5, into 1.
TEST_F(OpenChannelTest, ClampsDivisionsAndFlags) {
  struct IntCase {
    const char* key;
    int32_t configured;
    int64_t expected;
    // Reads one field, widened to int64_t, so that fields of different types fit one table.
    // Lambdas without captures convert to this plain function pointer.
    int64_t (*read)(const qv::Channel&);
  } cases[] = {
      {"MaxPollDelay", 1000, 1750, [](const qv::Channel& c) -> int64_t { return c.MaxPollDelay; }},
      {"MaxPollDelay", 1750, 1750, [](const qv::Channel& c) -> int64_t { return c.MaxPollDelay; }},
      {"MaxPollDelay", 9000, 9000, [](const qv::Channel& c) -> int64_t { return c.MaxPollDelay; }},
      {"SysMsgDelay", 500, 1, [](const qv::Channel& c) -> int64_t { return c.SysMsgDelay; }},
      {"SysMsgDelay", 2999, 2, [](const qv::Channel& c) -> int64_t { return c.SysMsgDelay; }},
      {"StartupOffLineTime", 1500, 1, [](const qv::Channel& c) -> int64_t { return c.StartupOffLineTime; }},
      {"DebugOnlyThisDevice", 300, 44, [](const qv::Channel& c) -> int64_t { return c.DebugOnlyThisDevice; }},
      {"TurnOffPoll", 5, 1, [](const qv::Channel& c) -> int64_t { return c.TurnOffPoll; }},
      {"AutoEvent", 0, 0, [](const qv::Channel& c) -> int64_t { return c.AutoEvent; }},
      {"RejectedPollsBeforeOffLine", 0x10003, 3,
       [](const qv::Channel& c) -> int64_t { return c.RejectedPollsBeforeOffLine; }},
      {"BreakTime", 12, 12, [](const qv::Channel& c) -> int64_t { return c.BreakTime; }},
      // Break and pause are held to 0..1000 ms, not cut to 16 bits.
      {"BreakTime", 1000, 1000, [](const qv::Channel& c) -> int64_t { return c.BreakTime; }},
      {"BreakTime", 8000, 1000, [](const qv::Channel& c) -> int64_t { return c.BreakTime; }},
      {"PauseTime", 70000, 1000, [](const qv::Channel& c) -> int64_t { return c.PauseTime; }},
      {"PauseTime", -5, 0, [](const qv::Channel& c) -> int64_t { return c.PauseTime; }},
  };
  int port = 0;
  for (const IntCase& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + std::to_string(c.configured));
    // MaxPollDelay, SysMsgDelay and the others must be tested one at a time, so the key of the
    // previous row is removed.
    host.ints.clear();
    host.ints[c.key] = c.configured;
    EXPECT_EQ(c.read(Open("P" + std::to_string(port++))), c.expected);
  }
}

// No key is set in the loop, so both times come from the speed alone: the slower the line, the
// longer they are.
TEST_F(OpenChannelTest, BreakAndPauseDefaultsFollowTheLineSpeed) {
  struct Case {
    uint32_t speed;
    int16_t expected;
  } cases[] = {{9600, 5}, {19200, 3}, {1200, 34}, {115200, 1}};
  for (const Case& c : cases) {
    std::string name = "S" + std::to_string(c.speed);
    host.Port(name).lineSpeed = c.speed;
    qv::Channel& channel = Open(name);
    EXPECT_EQ(channel.BreakTime, c.expected) << c.speed;
    EXPECT_EQ(channel.PauseTime, c.expected) << c.speed;
  }
  // Set after the loop so that they affect the last open alone. With a line speed of 0 both times
  // come out as 33, and the configured 9 and 8 have no effect.
  host.ints["BreakTime"] = 9;
  host.ints["PauseTime"] = 8;
  host.Port("NOSPEED").lineSpeed = 0;
  qv::Channel& noSpeed = Open("NOSPEED");
  EXPECT_EQ(noSpeed.BreakTime, 33);
  EXPECT_EQ(noSpeed.PauseTime, 33);
}

struct ProgramPortCase {
  const char* name;
  int32_t configured;
};

class ProgramPortKey : public ::testing::TestWithParam<ProgramPortCase> {};

// The open itself succeeds; a bad port number costs the program port and one message box. 113138
// shows why the full number must be checked: cut to 16 bits it is 113138 - 65536 = 47602, which
// would pass as a port.
TEST_P(ProgramPortKey, AValueThatIsNoTcpPortLeavesTheProgramPortOffWithAMessage) {
  FakeHost host;
  host.ints["ProgramPort"] = GetParam().configured;
  ASSERT_EQ(host.OpenChannel("COM1").driverError, 0);
  EXPECT_EQ(qv::Process().programPort, 0);
  ASSERT_EQ(host.messageBoxes.size(), 1u);
  EXPECT_EQ(host.messageBoxes[0].first, "ProgramPort " + std::to_string(GetParam().configured) +
                                            " is not a TCP port (1 to 65535): the program port is off");
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgramPortKey,
                         ::testing::Values(ProgramPortCase{"CutTo47602", 113138}, ProgramPortCase{"JustAbove", 65536},
                                           ProgramPortCase{"Negative", -1}),
                         [](const ::testing::TestParamInfo<ProgramPortCase>& info) {
                           // GoogleTest appends this to the test name, so it must be unique and
                           // made of letters, digits or underscores.
                           return std::string(info.param.name);
                         });

// A plain test may share the suite name, because the parameterised suite is registered as
// Cases/ProgramPortKey.
TEST(ProgramPortKey, ZeroIsOffWithoutAMessage) {
  FakeHost host;
  host.ints["ProgramPort"] = 0;
  ASSERT_EQ(host.OpenChannel("COM1").driverError, 0);
  EXPECT_EQ(qv::Process().programPort, 0);
  EXPECT_TRUE(host.messageBoxes.empty());
}

// Hours and minutes become minutes: "03:15:00" is 3 * 60 + 15 = 195, and "1:2:3:4" is 62, the
// later parts adding nothing. Text without a colon gives the default of 150, which "02:30:00" also
// reaches by calculation. The rows with interval mode 1 both have hour 0 and no seconds.
TEST(GlobalRtcSet, Parsing) {
  struct Case {
    const char* text;
    int16_t minutes;
    int16_t intervalMode;
  } cases[] = {{"03:15:00", 195, 0}, {"00:45", 45, 1}, {"7", 150, 0},      {"", 150, 0},
               {"02:30:00", 150, 0}, {"x", 150, 0},    {"1:2:3:4", 62, 0}, {"0:30", 30, 1}};
  for (const Case& c : cases) {
    // Starts both at -1, a value no row expects, so a parse that leaves an output unwritten is
    // caught even for text that gives the defaults.
    int16_t minutes = -1, intervalMode = -1;
    qv::ParseGlobalRtcSet(c.text, minutes, intervalMode);
    EXPECT_EQ(minutes, c.minutes) << c.text;
    EXPECT_EQ(intervalMode, c.intervalMode) << c.text;
  }
}

TEST_F(OpenChannelTest, GlobalRtcSetKeyReachesTheChannel) {
  host.strings["GlobalRTCSet"] = "00:45";
  qv::Channel& c = Open();
  EXPECT_EQ(c.RtcMinutes, 45);
  EXPECT_EQ(c.RtcIntervalMode, 1);
}

// The handler is given the channel number, which must equal the one the caller receives in the
// Dcb. The open also completes exactly once and leaves nothing pending.
TEST_F(OpenChannelTest, ReceiveHandlerInstalledWithTheChannelNumber) {
  Dcb open = host.OpenChannel("COM3");
  FakePort& port = host.Port("COM3");
  EXPECT_EQ(port.handlerInstalls, 1);
  EXPECT_EQ(port.handlerChannel, open.channel);
  EXPECT_EQ(host.completions.size(), 1u);
  EXPECT_EQ(open.hostError, 0);
  EXPECT_EQ(open.pending, 0);
}

TEST_F(OpenChannelTest, NoReceiveHandlerWhenTheInfoBlockSaysSo) {
  Dcb infoDcb = FakeHost::MakeDcb(16);
  intptr_t word = 0;
  // Call 16 stores the address of the driver's information block in the word that buf points to,
  // so the word must outlive the call.
  infoDcb.buf = &word;
  Driver(&infoDcb);
  auto* info = reinterpret_cast<DriverInfo*>(word);
  info->noReceiveHandler = 1;
  Dcb open = host.OpenChannel("COM4");
  // The block outlives this open, so the flag is put back at once; otherwise later opens would go
  // without a handler too.
  info->noReceiveHandler = 0;
  EXPECT_EQ(open.driverError, 0);
  EXPECT_EQ(host.Port("COM4").handlerInstalls, 0);
}

// 256 channels fill the table, and the next open must fail with 17 (0x11 in the message), channel
// -1 and an unchanged open count. One unit for each channel keeps the memory needed small.
TEST_F(OpenChannelTest, AllSlotsTakenGives17AndTouchesNoRecord) {
  for (int i = 0; i < 256; ++i) ASSERT_EQ(host.OpenChannel("C" + std::to_string(i), 1).driverError, 0);
  const int32_t openBefore = qv::Process().openChannels.load();
  Dcb full = host.OpenChannel("LAST", 1);
  EXPECT_EQ(full.driverError, 17);
  EXPECT_EQ(full.hostError, 8200);
  EXPECT_EQ(full.channel, -1);
  EXPECT_EQ(qv::Process().openChannels.load(), openBefore);
  // Must stop the test when it fails, since back() on an empty vector is undefined.
  ASSERT_FALSE(host.messageBoxes.empty());
  EXPECT_EQ(host.messageBoxes.back().first, "Error 0x11 on opening 'LAST'");
  EXPECT_EQ(host.messageBoxes.back().second, "Error");
}

// One way for an open to fail: arrange prepares the host just before the open, code is the
// expected driverError, and message shows the same code in hexadecimal, so 16 appears as 0x10 and
// 34 as 0x22.
struct FailureCase {
  const char* name;
  void (*arrange)(FakeHost&);
  int32_t code;
  const char* message;
};

class OpenChannelFailure : public ::testing::TestWithParam<FailureCase> {};

// Whatever step fails, the earlier ones must be undone: no record in slot 0, no open channel
// counted, every created timer deleted and no handler on the port. The loop over the timers also
// passes when none was created.
TEST_P(OpenChannelFailure, ReportsAndLeavesTheSlotEmpty) {
  FakeHost host;
  const FailureCase& c = GetParam();
  c.arrange(host);
  Dcb dcb = host.OpenChannel("COM7");
  EXPECT_EQ(dcb.driverError, c.code);
  EXPECT_EQ(dcb.hostError, 8200);
  EXPECT_EQ(qv::ChannelAt(0), nullptr);
  EXPECT_EQ(qv::Process().openChannels.load(), 0);
  ASSERT_EQ(host.messageBoxes.size(), 1u);
  EXPECT_EQ(host.messageBoxes[0].first, c.message);
  for (const FakeTimer& timer : host.timers) EXPECT_TRUE(timer.deleted);
  EXPECT_EQ(host.Port("COM7").handler, nullptr);
}

// failTimerCreateAt counts creations from 0, so 0, 1 and 2 hit the cache, request and time-out
// timers in the order the open creates them. All three give 16, whereas a port status is passed on
// as it is (5 stays 5).
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenChannelFailure,
    ::testing::Values(
        FailureCase{"PortStatus5", [](FakeHost& h) { h.Port("COM7").openStatus = 5; }, 5,
                    "Error 0x5 on opening 'COM7'"},
        FailureCase{"CacheTimer", [](FakeHost& h) { h.failTimerCreateAt = 0; }, 16, "Error 0x10 on opening 'COM7'"},
        FailureCase{"RequestTimer", [](FakeHost& h) { h.failTimerCreateAt = 1; }, 16, "Error 0x10 on opening 'COM7'"},
        FailureCase{"TimeOutTimer", [](FakeHost& h) { h.failTimerCreateAt = 2; }, 16, "Error 0x10 on opening 'COM7'"},
        FailureCase{"ReceiveHandler", [](FakeHost& h) { h.Port("COM7").handlerStatus = 3; }, 34,
                    "Error 0x22 on opening 'COM7'"},
        FailureCase{"Unbound", [](FakeHost&) { BindHostRuntime(nullptr); }, 1, "Error 0x1 on opening 'COM7'"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The fourth timer, index 3, is the exception to the failure cases above: the open still succeeds
// and the record keeps -1 as the handle.
TEST_F(OpenChannelTest, HousekeepingTimerIsNotChecked) {
  host.failTimerCreateAt = 3;
  Dcb dcb = host.OpenChannel("COM8");
  EXPECT_EQ(dcb.driverError, 0);
  EXPECT_EQ(qv::ChannelAt(dcb.channel)->SysMsgTimerHandle, -1);
}

TEST_F(OpenChannelTest, PortNameFailureStillCopiesTheName) {
  host.Port("BAD").openStatus = 2;
  std::string longName(300, 'x');
  host.Port(longName).openStatus = 0;
  Dcb bad = host.OpenChannel("BAD");
  EXPECT_EQ(bad.driverError, 2);
  Dcb ok = host.OpenChannel(longName);
  ASSERT_EQ(ok.driverError, 0);
  // The record keeps 255 of the 300 characters.
  EXPECT_EQ(std::string(qv::ChannelAt(ok.channel)->Name), std::string(255, 'x'));
  // The message box text is built in 80 bytes: a long name is cut.
  host.Port(longName + "y").openStatus = 9;
  host.OpenChannel(longName + "y");
  // 79 characters are the 80 bytes less the terminating zero.
  EXPECT_EQ(host.messageBoxes.back().first.size(), 79u);
  EXPECT_EQ(host.messageBoxes.back().first.substr(0, 24), "Error 0x9 on opening 'xx");
}

// Binding must be refused with a non-zero result while a channel is open, since that channel still
// depends on the table it was opened with.
TEST_F(OpenChannelTest, RuntimeCannotBeReplacedWhileAChannelIsOpen) {
  Open();
  HostRuntime empty{};
  EXPECT_NE(BindHostRuntime(&empty), 0);
  // Still bound: a second channel opens through the old table.
  EXPECT_EQ(host.OpenChannel("COM2").driverError, 0);
}

TEST_F(OpenChannelTest, HostMemoryIsClearedRecordAndUnitTable) {
  // Makes the host hand out memory full of 0xA5 instead of zeros, so a zero found below must have
  // been written by the driver.
  host.memoryFill = 0xA5;
  Dcb dcb = host.OpenChannel("COM1", 4);
  ASSERT_EQ(dcb.driverError, 0);
  qv::Channel* channel = qv::ChannelAt(dcb.channel);
  EXPECT_EQ(channel->CurrentTransaction, 0);
  EXPECT_EQ(channel->OutstandingDcb, nullptr);
  const auto* units = reinterpret_cast<const uint8_t*>(channel->Units);
  // Covers all four units asked for in the open. ASSERT_ stops at the first wrong byte instead of
  // reporting each one.
  for (size_t i = 0; i < sizeof(qv::Unit) * 4; ++i) ASSERT_EQ(units[i], 0) << "unit byte " << i;
}

// The port must receive a pointer into the host's own parameter block, not to a copy. It sees the
// 0x0102 placed there, and its answer 0x7A5B must then be found in that same block.
TEST_F(OpenChannelTest, PortOpenWorksOnTheHostsOwnPortParam) {
  host.nextPortParam = 0x0102;
  host.Port("COM4").portParamAnswer = 0x7A5B;
  ASSERT_EQ(host.OpenChannel("COM4").driverError, 0);
  auto* params = reinterpret_cast<ChannelOpenParams*>(host.memories.back()->params.data());
  const FakePort& port = host.Port("COM4");
  EXPECT_EQ(port.portParamSeenValue, 0x0102);
  EXPECT_EQ(static_cast<void*>(port.portParamSeen),
            static_cast<void*>(host.memories.back()->params.data() + offsetof(ChannelOpenParams, portParam)));
  // The braces make a temporary, so the reference parameters of EXPECT_EQ do not bind to the field
  // itself.
  EXPECT_EQ(int16_t{params->portParam}, 0x7A5B);
}

TEST_F(OpenChannelTest, CountsOpenChannels) {
  Open("A");
  Open("B");
  EXPECT_EQ(qv::Process().openChannels.load(), 2);
}

}  // namespace
