// The whole driver against simulated units: requests handed to Driver, answers from the unit
// simulator on the fake host's virtual clock, and what reaches the line, the units and the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e/driver_session.h"
#include "host/codes.h"
#include "records/channel.h"
#include "records/driver_info.h"
#include "support/sim_line.h"
#include "unitsim/simulator.h"

namespace {

using qve2e::Answer;
using qve2e::Bytes;
using qve2e::CodeOf;
using qve2e::ControlOf;
using qve2e::DataOf;
using qve2e::FakeHost;
using qve2e::FromHex;
using qve2e::Hex;
using qve2e::ParamAddress;
using qve2e::Request;
using qve2e::Session;
using qve2e::WordAddress;
using qvtest::FakeTimer;
using ::testing::ElementsAre;

constexpr uint8_t kStatus = 0x05;
constexpr uint8_t kNormalise = 0x03;
constexpr uint8_t kClock = 0x0D;
constexpr uint8_t kWrite = 0x0F;
constexpr uint8_t kRead = 0x17;

// The request as it must have been written, with the alternating bit the written packet carries
// (polls and earlier packets decide that bit).
std::string AsSent(const std::string& written, uint8_t address, uint8_t code, const std::string& data, bool extended) {
  return Request(address, static_cast<uint8_t>(code | (ControlOf(FromHex(written)) & 0x80)), data, extended);
}

bool IsPoll(const Bytes& packet) { return CodeOf(packet) == kRead && DataOf(packet).empty(); }

std::string ClockHex(const qvsim::UnitClock& clock) {
  return Hex(Bytes{clock.weekday, clock.hour, clock.minute, clock.second});
}

// uaddr of UT_SYSMSGD: unit address in byte 2, message code in byte 1.
uint32_t MessageAddress(int unitAddress, int code) { return static_cast<uint32_t>(unitAddress << 16 | code << 8); }

class EndToEnd : public ::testing::Test {
 protected:
  void StartWithoutPolls(std::initializer_list<std::pair<const char*, int32_t>> keys = {}) {
    host.ints["TurnOffPoll"] = 1;
    s.Open(keys);
  }

  // Runs the clock until the test holds, in steps of stepMs, at most limitMs.
  bool RunUntil(const std::function<bool()>& test, uint32_t limitMs, uint32_t stepMs = 10) {
    for (uint32_t waited = 0; waited < limitMs && !test(); waited += stepMs) host.Advance(stepMs);
    return test();
  }

  // A read served in the walk (modes, counts, messages): queued, answered at the next tick.
  Bytes ReadNow(int16_t unit, int32_t utype, uint32_t uaddr, int16_t bytes) {
    Dcb& read = s.Read(unit, utype, uaddr, qv::DT_INT16, bytes);
    EXPECT_TRUE(s.RunUntilDone(read));
    EXPECT_EQ(read.driverError, 0);
    return s.Buffer(read, static_cast<size_t>(bytes));
  }
  std::string OnlineCount(int16_t system) { return Hex(ReadNow(system, qv::UT_ONLINE, 0, 2)); }

  FakeHost host;
  qvtest::SimLine line{host, "COM1"};
  Session s{host};
  qvsim::Unit& unit5 = *line.sim.AddUnit(5);
};

// ---- a unit's init sequence ---------------------------------------------------------------------

TEST_F(EndToEnd, InitSequenceReadsTheStatusNormalisesAndSetsTheClock) {
  StartWithoutPolls();
  const int16_t system = s.AddUnit("system");
  const size_t mark = s.WriteCount();
  Dcb& init = s.InitUnit("5");
  ASSERT_TRUE(s.RunUntilDone(init));
  EXPECT_EQ(init.driverError, 0);
  EXPECT_THAT(s.LabelsOf(init), ElementsAre("ReceiverResponse/ORT_CLOCK"));

  const qvsim::UnitClock clock = unit5.clock();
  EXPECT_GE(clock.weekday, 1);
  EXPECT_LE(clock.weekday, 7);
  EXPECT_LT(clock.hour, 24);
  EXPECT_THAT(s.Writes(mark), ElementsAre(Request(5, kStatus, "", false), Request(5, kNormalise, "", false),
                                          Request(5, kClock, ClockHex(clock), false)));
  EXPECT_EQ(unit5.counters.statusReads, 1u);
  EXPECT_EQ(unit5.counters.normalises, 1u);
  EXPECT_EQ(unit5.counters.clockSets, 1u);
  EXPECT_EQ(OnlineCount(system), "01 00");

  // A status request runs the same sequence again.
  const size_t again = s.WriteCount();
  Dcb& status = s.Status(init.unitIndex);
  ASSERT_TRUE(s.RunUntilDone(status));
  EXPECT_EQ(status.driverError, 0);
  ASSERT_EQ(s.Writes(again).size(), 3u);
  EXPECT_EQ(s.Writes(again)[0], Request(5, kStatus, "", false));
}

TEST_F(EndToEnd, UnitInAnotherModeFailsItsInitAfterTheStatusWord) {
  StartWithoutPolls();
  qvsim::Unit& unit6 = *line.sim.AddUnit(6);
  unit6.SetMode(2, false);
  const int16_t system = s.AddUnit("system");
  const size_t mark = s.WriteCount();
  Dcb& init = s.InitUnit("6");
  ASSERT_TRUE(s.RunUntilDone(init));
  EXPECT_EQ(init.driverError, qv::DRIVER_UNIT_OFFLINE);
  EXPECT_THAT(s.LabelsOf(init), ElementsAre("ReceiverResponse/ORT_PDSW"));
  EXPECT_THAT(s.Writes(mark), ElementsAre(Request(6, kStatus, "", false)));
  EXPECT_EQ(Hex(ReadNow(system, qv::UT_MODE, WordAddress(6), 2)), "02 00");
  EXPECT_EQ(OnlineCount(system), "00 00");

  // Back in mode 0, the next status request brings it on line.
  unit6.SetMode(0, false);
  Dcb& status = s.Status(init.unitIndex);
  ASSERT_TRUE(s.RunUntilDone(status));
  EXPECT_EQ(status.driverError, 0);
  EXPECT_EQ(OnlineCount(system), "01 00");
}

TEST_F(EndToEnd, NormaliseAllChannelsSendsTheWholeNormalise) {
  StartWithoutPolls({{"NormaliseAllChannels", 1}, {"SetRTCAtNormalise", 0}});
  const size_t mark = s.WriteCount();
  s.AddUnit("5");
  EXPECT_THAT(s.Writes(mark), ElementsAre(Request(5, kStatus, "", false), Request(5, kNormalise, "FF FF", false)));
  EXPECT_EQ(unit5.counters.normalises, 1u);
  EXPECT_EQ(unit5.counters.clockSets, 0u);
}

// ---- value reads and writes ---------------------------------------------------------------------

TEST_F(EndToEnd, PolledReadIsServedByTheLineThenFromTheCache) {
  StartWithoutPolls();
  unit5.SetWord(100, 0xABCD);
  unit5.SetWord(105, 0x0102);
  const int16_t unit = s.AddUnit("5");

  const size_t mark = s.WriteCount();
  Dcb& first = s.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(100), qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilDone(first));
  EXPECT_EQ(first.driverError, 0);
  EXPECT_EQ(Hex(s.Buffer(first, 2)), "CD AB");
  EXPECT_THAT(s.LabelsOf(first), ElementsAre("ReceiverResponse/ORT_DCB"));
  EXPECT_THAT(s.Writes(mark), ElementsAre(Request(5, kRead, "00 64 10", true)));

  // The same word and another of the block come from the cache; the unit's later change is not
  // seen while the words are fresh.
  unit5.SetWord(100, 0x1111);
  const DriverStats before = s.Stats();
  Dcb& again = s.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(100), qv::DT_INT16, 2);
  Dcb& neighbour = s.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(105), qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilDone(again));
  ASSERT_TRUE(s.RunUntilDone(neighbour));
  EXPECT_EQ(Hex(s.Buffer(again, 2)), "CD AB");
  EXPECT_EQ(Hex(s.Buffer(neighbour, 2)), "02 01");
  EXPECT_THAT(s.LabelsOf(again), ElementsAre("RequestTimer/CTDRV_READ/Cached"));
  EXPECT_EQ(s.Writes(mark).size(), 1u);
  const DriverStats after = s.Stats();
  EXPECT_EQ(after.cacheHits - before.cacheHits, 2);
  EXPECT_EQ(after.cacheHitRate, after.cacheHits * 100 / after.dcbRequests + 1);

  // Older than CacheLiveTime (30 s): read from the unit again.
  host.Advance(31000);
  Dcb& late = s.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(100), qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilDone(late));
  EXPECT_EQ(Hex(s.Buffer(late, 2)), "11 11");
  ASSERT_EQ(s.Writes(mark).size(), 2u);
  EXPECT_EQ(s.Writes(mark)[1], Request(5, 0x80 | kRead, "00 64 10", true));
}

TEST_F(EndToEnd, EventWordsAreKeptCurrentByPolls) {
  s.Open();
  unit5.SetWord(7, 0x0001);
  const int16_t unit = s.AddUnit("5");

  Dcb& first = s.Read(unit, qv::UT_INTEGEREVENT, WordAddress(7), qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilDone(first));
  EXPECT_EQ(Hex(s.Buffer(first, 2)), "01 00");

  // The unit reports its changes as events; the polls bring them into the cache.
  line.sim.ScriptWord(5, host.Now() + 1000, 7, 0x0042);
  const size_t mark = s.WriteCount();
  const DriverStats before = s.Stats();
  host.Advance(5000);
  const DriverStats polled = s.Stats();
  EXPECT_GT(polled.eventQueuePolls - before.eventQueuePolls, 2);
  Dcb& changed = s.Read(unit, qv::UT_INTEGEREVENT, WordAddress(7), qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilDone(changed));
  EXPECT_EQ(Hex(s.Buffer(changed, 2)), "42 00");
  EXPECT_THAT(s.LabelsOf(changed), ElementsAre("RequestTimer/CTDRV_READ/Cached"));

  // An event word does not age: a minute later it is still answered from the cache, and the
  // next change arrives the same way.
  host.Advance(60000);
  line.sim.ScriptWord(5, host.Now() + 500, 7, 0x0043);
  host.Advance(3000);
  Dcb& later = s.Read(unit, qv::UT_INTEGEREVENT, WordAddress(7), qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilDone(later));
  EXPECT_EQ(Hex(s.Buffer(later, 2)), "43 00");
  EXPECT_THAT(s.LabelsOf(later), ElementsAre("RequestTimer/CTDRV_READ/Cached"));
  for (const std::string& packet : s.Writes(mark)) EXPECT_TRUE(IsPoll(FromHex(packet))) << packet;
}

TEST_F(EndToEnd, SixteenBitRealAndBitWrites) {
  StartWithoutPolls();
  unit5.SetWord(40, 0x00F0);
  const int16_t unit = s.AddUnit("5");
  const size_t mark = s.WriteCount();

  Dcb& word = s.WriteInt16(unit, qv::UT_INTEGERPOLLED, WordAddress(20), 0x1234);
  ASSERT_TRUE(s.RunUntilDone(word));
  Dcb& real = s.WriteReal(unit, qv::UT_REALPOLLED, WordAddress(30), 2.5f);
  ASSERT_TRUE(s.RunUntilDone(real));
  // Bits 0..3 of word 40, whose value the driver does not have: it reads the word first.
  Dcb& bits = s.WriteBytes(unit, qv::UT_DIGITALPOLLED, WordAddress(40, 0), qv::DT_BITS, Bytes{0x05, 0x00}, 4);
  ASSERT_TRUE(s.RunUntilDone(bits));

  EXPECT_EQ(word.driverError, 0);
  EXPECT_EQ(real.driverError, 0);
  EXPECT_EQ(bits.driverError, 0);
  EXPECT_THAT(
      s.Writes(mark),
      ElementsAre(Request(5, kWrite, "00 14 01 12 34", true), Request(5, 0x80 | kWrite, "00 1E 02 40 20 00 00", true),
                  Request(5, kRead, "00 28 10", true), Request(5, kWrite, "00 28 01 00 F5", true)));
  EXPECT_EQ(unit5.Word(20), 0x1234);
  EXPECT_EQ(unit5.Word(30), 0x4020);
  EXPECT_EQ(unit5.Word(31), 0x0000);
  EXPECT_EQ(unit5.Word(40), 0x00F5);
  EXPECT_EQ(unit5.counters.valueWrites, 3u);
}

TEST_F(EndToEnd, WriteToAProtectedWordIsRefused) {
  StartWithoutPolls();
  unit5.ProtectWords(50, 1);
  const int16_t unit = s.AddUnit("5");
  Dcb& write = s.WriteInt16(unit, qv::UT_INTEGERPOLLED, WordAddress(50), 7);
  ASSERT_TRUE(s.RunUntilDone(write));
  EXPECT_EQ(write.driverError, qv::DRIVER_CANNOT_WRITE);
  EXPECT_EQ(unit5.Word(50), 0);
}

// ---- parameters ---------------------------------------------------------------------------------

TEST_F(EndToEnd, ParameterReadRequestIsAnsweredByTheUnit) {
  StartWithoutPolls();
  qvsim::Unit& unit1 = *line.sim.AddUnit(1);
  unit1.DefineIntegerSet(1, 1, 8);
  for (int number = 1; number <= 8; ++number)
    unit1.SetIntegerParameter(1, 1, number, static_cast<uint8_t>(10 * number));
  const int16_t unit = s.AddUnit("1");
  const size_t mark = s.WriteCount();
  Dcb& read = s.Read(unit, qv::UT_IPARLIST, ParamAddress(1, 1, 8), qv::DT_TEXT, 100);
  ASSERT_TRUE(s.RunUntilDone(read));
  EXPECT_EQ(read.driverError, 0);
  EXPECT_THAT(s.Writes(mark), ElementsAre("00 00 01 17 2A 00 FD 01 01 01 08 55 9D 00"));
  EXPECT_EQ(s.Text(read), "10;20;30;40;50;60;70;80;");
  EXPECT_EQ(unit1.counters.parameterReads, 1u);
}

TEST_F(EndToEnd, ParameterBlocksBothWays) {
  StartWithoutPolls();
  unit5.DefineIntegerSet(1, 2, 10);
  unit5.DefineIntegerSet(3, 4, 30);
  unit5.DefineRealSet(5, 6, 5);
  const int16_t unit = s.AddUnit("5");

  // UT_IPAR: three-digit groups.
  size_t mark = s.WriteCount();
  Dcb& iparWrite = s.WriteText(unit, qv::UT_IPAR, ParamAddress(1, 2, 3), "010020030");
  ASSERT_TRUE(s.RunUntilDone(iparWrite));
  EXPECT_EQ(iparWrite.driverError, 0);
  EXPECT_THAT(s.LabelsOf(iparWrite), ElementsAre("ReceiverResponse/PARWRITE"));
  Dcb& iparRead = s.Read(unit, qv::UT_IPAR, ParamAddress(1, 2, 3), qv::DT_TEXT, 40);
  ASSERT_TRUE(s.RunUntilDone(iparRead));
  EXPECT_EQ(iparRead.driverError, 0);
  EXPECT_THAT(s.LabelsOf(iparRead), ElementsAre("ReceiverResponse/PARREAD"));
  EXPECT_EQ(s.Text(iparRead), "010020030");
  EXPECT_THAT(s.Writes(mark), ElementsAre(Request(5, kWrite, "00 FD 01 02 01 03 0A 14 1E", true),
                                          Request(5, kRead, "00 FD 01 02 01 03", true)));
  EXPECT_EQ(unit5.IntegerParameter(1, 2, 2), 20);

  // UT_IPARLIST of 25 values: two blocks each way.
  std::string list;
  std::string readBack;
  for (int number = 1; number <= 25; ++number) {
    list += (number > 1 ? ";" : "") + std::to_string(3 * number);
    readBack += std::to_string(3 * number) + ";";
  }
  mark = s.WriteCount();
  Dcb& listWrite = s.WriteText(unit, qv::UT_IPARLIST, ParamAddress(3, 4, 25), list);
  ASSERT_TRUE(s.RunUntilDone(listWrite));
  EXPECT_EQ(listWrite.driverError, 0);
  Dcb& listRead = s.Read(unit, qv::UT_IPARLIST, ParamAddress(3, 4, 25), qv::DT_TEXT, 200);
  ASSERT_TRUE(s.RunUntilDone(listRead));
  EXPECT_EQ(listRead.driverError, 0);
  EXPECT_EQ(s.Text(listRead), readBack);
  const std::vector<std::string> blocks = s.Writes(mark);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(DataOf(FromHex(blocks[1])), FromHex("00 FD 03 04 16 04 42 45 48 4B 55"));
  EXPECT_EQ(blocks[2], AsSent(blocks[2], 5, kRead, "00 FD 03 04 01 15", true));
  EXPECT_EQ(blocks[3], AsSent(blocks[3], 5, kRead, "00 FD 03 04 16 15", true));
  for (int number = 1; number <= 25; ++number) EXPECT_EQ(unit5.IntegerParameter(3, 4, number), 3 * number);

  // UT_RPARLIST: reals, a decimal comma accepted.
  mark = s.WriteCount();
  Dcb& realWrite = s.WriteText(unit, qv::UT_RPARLIST, ParamAddress(5, 6, 3), "1.5;2,25;-3");
  ASSERT_TRUE(s.RunUntilDone(realWrite));
  EXPECT_EQ(realWrite.driverError, 0);
  Dcb& realRead = s.Read(unit, qv::UT_RPARLIST, ParamAddress(5, 6, 3), qv::DT_TEXT, 100);
  ASSERT_TRUE(s.RunUntilDone(realRead));
  EXPECT_EQ(realRead.driverError, 0);
  EXPECT_EQ(s.Text(realRead), "1.5;2.25;-3.;");
  const std::vector<std::string> reals = s.Writes(mark);
  ASSERT_EQ(reals.size(), 2u);
  EXPECT_EQ(reals[0], AsSent(reals[0], 5, kWrite, "00 FC 05 06 01 03 3F C0 00 00 40 10 00 00 C0 40 00 00", true));
  EXPECT_EQ(unit5.RealParameter(5, 6, 2), 2.25f);

  // More than five reals are refused before anything goes out.
  mark = s.WriteCount();
  Dcb& tooMany = s.Read(unit, qv::UT_RPARLIST, ParamAddress(5, 6, 6), qv::DT_TEXT, 100);
  ASSERT_TRUE(s.RunUntilDone(tooMany));
  EXPECT_EQ(tooMany.driverError, qv::DRIVER_ADDRESS_RANGE_ERROR);
  EXPECT_TRUE(s.Writes(mark).empty());
}

TEST_F(EndToEnd, SelectedParametersBothWays) {
  StartWithoutPolls();
  unit5.DefineIntegerSet(1, 2, 4);
  unit5.DefineRealSet(5, 6, 3);
  const int16_t system = s.AddUnit("system");
  s.AddUnit("5");

  Dcb& isa = s.WriteText(system, qv::UT_ISA, 0, "5.1.2.2");
  Dcb& rsa = s.WriteText(system, qv::UT_RSA, 0, "5.5.6.3");
  ASSERT_TRUE(s.RunUntilDone(isa));
  ASSERT_TRUE(s.RunUntilDone(rsa));
  ASSERT_EQ(isa.driverError, 0);
  ASSERT_EQ(rsa.driverError, 0);

  const size_t mark = s.WriteCount();
  Dcb& isdWrite = s.WriteBytes(system, qv::UT_ISD, 0, qv::DT_INT16, Bytes{77, 0});
  ASSERT_TRUE(s.RunUntilDone(isdWrite));
  Dcb& isdRead = s.Read(system, qv::UT_ISD, 0, qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilDone(isdRead));
  Dcb& rsdWrite = s.WriteReal(system, qv::UT_RSD, 0, 9.5f);
  ASSERT_TRUE(s.RunUntilDone(rsdWrite));
  Dcb& rsdRead = s.Read(system, qv::UT_RSD, 0, qv::DT_REAL, 4);
  ASSERT_TRUE(s.RunUntilDone(rsdRead));

  EXPECT_EQ(isdWrite.driverError, 0);
  EXPECT_EQ(isdRead.driverError, 0);
  EXPECT_EQ(rsdWrite.driverError, 0);
  EXPECT_EQ(rsdRead.driverError, 0);
  EXPECT_EQ(unit5.IntegerParameter(1, 2, 2), 77);
  EXPECT_EQ(unit5.RealParameter(5, 6, 3), 9.5f);
  EXPECT_EQ(Hex(s.Buffer(isdRead, 2)), "4D 00");
  EXPECT_EQ(Session::RealOf(s.Buffer(rsdRead, 4)), 9.5f);
  EXPECT_THAT(s.Writes(mark), ElementsAre(Request(5, kWrite, "00 FD 01 02 02 01 4D", true),
                                          Request(5, kRead, "00 FD 01 02 02 01", true),
                                          Request(5, 0x80 | kWrite, "00 FC 05 06 03 01 41 18 00 00", true),
                                          Request(5, 0x80 | kRead, "00 FC 05 06 03 01", true)));

  Dcb& selection = s.Read(system, qv::UT_ISA, 0, qv::DT_TEXT, 32);
  ASSERT_TRUE(s.RunUntilDone(selection));
  EXPECT_EQ(s.Text(selection), "5.1.2.2");
}

TEST_F(EndToEnd, SetPointFollowsAParameterWrite) {
  StartWithoutPolls({{"SetPDelayTime", 2000}});
  unit5.DefineIntegerSet(1, 1, 3);
  const int16_t system = s.AddUnit("system");
  const int16_t unit = s.AddUnit("5");

  const size_t mark = s.WriteCount();
  Dcb& parameters = s.WriteText(unit, qv::UT_IPARLIST, ParamAddress(1, 1, 3), "4;5;6");
  Dcb& setPoint = s.WriteBytes(system, qv::UT_SETP, 0, qv::DT_INT16, Bytes{0, 0});
  ASSERT_TRUE(s.RunUntilDone(setPoint));
  EXPECT_EQ(parameters.driverError, 0);
  EXPECT_EQ(setPoint.driverError, 0);
  EXPECT_THAT(s.LabelsOf(setPoint), ElementsAre("ORT_SETP"));
  EXPECT_THAT(s.Writes(mark), ElementsAre(Request(5, kWrite, "00 FD 01 01 01 03 04 05 06", true),
                                          Request(5, 0x80 | kWrite, "00 FB 01 01 00", true)));
  // The set point waited SetPDelayTime after the parameter write.
  EXPECT_GE(s.writeTimes[mark + 1] - s.writeTimes[mark], 2000u);
  EXPECT_EQ(Hex(unit5.lastSetPoint()), "01 01 00");

  // Without a parameter write since, a set point of 0 names no unit and completes at once.
  Dcb& none = s.WriteBytes(system, qv::UT_SETP, 0, qv::DT_INT16, Bytes{0, 0});
  ASSERT_TRUE(s.RunUntilDone(none));
  EXPECT_EQ(none.driverError, 0);
  EXPECT_THAT(s.LabelsOf(none), ElementsAre("RequestTimer/CTDRV_WRITE/UT_SETP/2"));
  EXPECT_EQ(unit5.counters.setPoints, 1u);

  // A set point that names the unit goes to it directly.
  Dcb& named = s.WriteBytes(system, qv::UT_SETP, 0, qv::DT_INT16, Bytes{5, 0});
  ASSERT_TRUE(s.RunUntilDone(named));
  EXPECT_EQ(named.driverError, 0);
  EXPECT_EQ(unit5.counters.setPoints, 2u);
}

// ---- program packets ----------------------------------------------------------------------------

TEST_F(EndToEnd, ProgramPacketWriteAndRead) {
  StartWithoutPolls();
  const int16_t system = s.AddUnit("system");
  s.AddUnit("5");

  const size_t mark = s.WriteCount();
  // Unit 5, two data bytes, command code 33: the unit echoes code, count and data.
  Dcb& write = s.WriteText(system, qv::UT_PROGRAM, 0, "005002033007008");
  ASSERT_TRUE(s.RunUntilDone(write));
  EXPECT_EQ(write.driverError, 0);
  EXPECT_THAT(s.LabelsOf(write), ElementsAre("ReceiverResponse/ORT_PROGRAM"));
  EXPECT_THAT(s.Writes(mark), ElementsAre(Request(5, 0x21, "07 08", false)));
  EXPECT_EQ(unit5.counters.programPackets, 1u);

  // The entry: its length byte (data length + 6), then the answer from its address through its
  // trailing zero, three digits a byte.
  const Bytes answer = Answer(5, 0x00, "21 02 07 08");
  std::string expected;
  char digits[4];
  std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(answer.size()));  // n + 6
  expected += digits;
  for (size_t i = 1; i < answer.size(); ++i) {
    std::snprintf(digits, sizeof digits, "%03u", answer[i]);
    expected += digits;
  }
  Dcb& read = s.Read(system, qv::UT_PROGRAM, 0, qv::DT_TEXT, 100);
  ASSERT_TRUE(s.RunUntilDone(read));
  EXPECT_EQ(read.driverError, 0);
  EXPECT_EQ(s.Text(read), expected);
  Dcb& empty = s.Read(system, qv::UT_PROGRAM, 0, qv::DT_TEXT, 100);
  ASSERT_TRUE(s.RunUntilDone(empty));
  EXPECT_EQ(s.Text(empty), "");
}

// ---- silence, rejected polls, coming back -------------------------------------------------------

TEST_F(EndToEnd, SilentUnitIsAskedThreeTimesThenGoesOffLine) {
  StartWithoutPolls();
  const int16_t system = s.AddUnit("system");
  const int16_t unit = s.AddUnit("5");
  unit5.SetSilent(true);

  const size_t mark = s.WriteCount();
  const int32_t resent = s.Stats().resentPackets;
  Dcb& read = s.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(3), qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilDone(read, 20000, 1));
  EXPECT_EQ(read.driverError, qv::DRIVER_TIMEOUT);
  EXPECT_EQ(read.hostError, 8200);
  EXPECT_THAT(s.LabelsOf(read), ElementsAre("TimeOut/ORT_PARREAD/ORT_PARWRITE/default"));
  const std::string packet = Request(5, kRead, "00 03 10", true);
  EXPECT_THAT(s.Writes(mark), ElementsAre(packet, packet, packet));
  EXPECT_EQ(s.writeTimes[mark + 1] - s.writeTimes[mark], 2000u);
  EXPECT_EQ(s.writeTimes[mark + 2] - s.writeTimes[mark + 1], 2000u);
  EXPECT_EQ(host.Now() - s.writeTimes[mark + 2], 2000u);
  EXPECT_EQ(s.Stats().resentPackets - resent, 2);
  EXPECT_EQ(OnlineCount(system), "00 00");

  Dcb& offline = s.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(3), qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilDone(offline));
  EXPECT_EQ(offline.driverError, qv::DRIVER_UNIT_OFFLINE);
  EXPECT_THAT(s.LabelsOf(offline), ElementsAre("RequestTimer/CTDRV_READ/Offline"));
}

TEST_F(EndToEnd, RejectedPollsTakeAUnitOffLineAndItsReportBringsItBack) {
  s.Open();
  const int16_t system = s.AddUnit("system");
  const int16_t unit = s.AddUnit("5");
  unit5.SetSilent(true);

  // Each silent poll is rejected once; the sixth takes the unit off line.
  for (int rejected = 1; rejected <= 6; ++rejected) {
    ASSERT_TRUE(RunUntil([&] { return s.Stats().rejectedPolls == rejected; }, 10000)) << rejected;
    EXPECT_EQ(OnlineCount(system), rejected < 6 ? "01 00" : "00 00") << rejected;
  }
  const int32_t polls = s.Stats().eventQueuePolls;
  host.Advance(20000);
  EXPECT_EQ(s.Stats().rejectedPolls, 6);        // off line: no more counted
  EXPECT_GT(s.Stats().eventQueuePolls, polls);  // but still polled

  // The unit comes back and reports its mode, 0: the next poll brings it on line.
  unit5.SetSilent(false);
  unit5.RaiseSystemMessage(17);
  ASSERT_TRUE(RunUntil([&] { return OnlineCount(system) == "01 00"; }, 10000, 500));
  EXPECT_EQ(Hex(ReadNow(system, qv::UT_SYSMSGD, MessageAddress(5, 17), 2)), "FF FF");
  unit5.SetWord(9, 0x0909);
  Dcb& read = s.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(9), qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilDone(read));
  EXPECT_EQ(read.driverError, 0);
  EXPECT_EQ(Hex(s.Buffer(read, 2)), "09 09");
}

// ---- the clock broadcast ------------------------------------------------------------------------

TEST_F(EndToEnd, ClockBroadcastGoesOutThreeTimesAndEndsSilently) {
  StartWithoutPolls({{"SetRTCAtInit", 1}, {"CacheCleanTime", 10000}});
  qvsim::Unit& unit6 = *line.sim.AddUnit(6);
  const size_t initMark = s.WriteCount();
  const int16_t unit = s.AddUnit("5");
  s.AddUnit("6");
  // While the broadcast is still to come, the init sequences leave out their own clock step.
  EXPECT_TRUE(s.WritesWithCode(kClock, initMark).empty());

  const size_t mark = s.WriteCount();
  const DriverStats before = s.Stats();
  ASSERT_TRUE(RunUntil([&] { return !s.WritesWithCode(kClock, mark).empty(); }, 15000, 5));
  host.Advance(7000);
  const std::vector<std::string> broadcasts = s.WritesWithCode(kClock, mark);
  ASSERT_EQ(broadcasts.size(), 3u);
  const Bytes first = FromHex(broadcasts[0]);
  EXPECT_EQ(qve2e::AddressOf(first), 255);
  EXPECT_EQ(broadcasts[0], Request(255, kClock, Hex(DataOf(first)), false));
  EXPECT_EQ(broadcasts[1], broadcasts[0]);
  EXPECT_EQ(broadcasts[2], broadcasts[0]);
  EXPECT_EQ(s.writeTimes[mark + 1] - s.writeTimes[mark], 2000u);
  EXPECT_EQ(s.writeTimes[mark + 2] - s.writeTimes[mark + 1], 2000u);
  const DriverStats after = s.Stats();
  EXPECT_EQ(after.sentPackets - before.sentPackets, 3);
  EXPECT_EQ(after.resentPackets, before.resentPackets);
  EXPECT_EQ(line.sim.counters.broadcasts, 3u);
  EXPECT_EQ(ClockHex(unit5.clock()), Hex(DataOf(first)));
  EXPECT_EQ(ClockHex(unit6.clock()), Hex(DataOf(first)));

  // The line is free again afterwards.
  Dcb& read = s.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(1), qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilDone(read));
  EXPECT_EQ(read.driverError, 0);
}

// ---- system messages ----------------------------------------------------------------------------

TEST_F(EndToEnd, SystemMessagesAreReadAndExpire) {
  s.Open();
  const int16_t system = s.AddUnit("system");
  s.AddUnit("5");
  line.sim.ScriptSystemMessage(5, host.Now() + 100, 3, 0x12, 0x34);
  host.Advance(4000);  // polls bring the message in

  EXPECT_EQ(Hex(ReadNow(system, qv::UT_SYSMSGD, MessageAddress(5, 3), 2)), "FF FF");
  EXPECT_EQ(Hex(ReadNow(system, qv::UT_SYSMSGD, MessageAddress(5, 4), 2)), "00 00");
  EXPECT_EQ(Hex(ReadNow(system, qv::UT_SYSMSG, WordAddress(5), 4)), "34 12 03 01");
  EXPECT_EQ(Hex(ReadNow(system, qv::UT_SYSMSG, WordAddress(5), 4)), "00 00 00 00");

  // Read once, the flag holds for SysMsgDelay (5 s), then clears.
  EXPECT_EQ(Hex(ReadNow(system, qv::UT_SYSMSGD, MessageAddress(5, 3), 2)), "FF FF");
  host.Advance(6000);
  EXPECT_EQ(Hex(ReadNow(system, qv::UT_SYSMSGD, MessageAddress(5, 3), 2)), "00 00");

  Dcb& badCode = s.Read(system, qv::UT_SYSMSGD, MessageAddress(5, 32), qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilDone(badCode));
  EXPECT_EQ(badCode.driverError, qv::DRIVER_ADDRESS_RANGE_ERROR);
  EXPECT_THAT(s.LabelsOf(badCode), ElementsAre("RequestTimer/CTDRV_READ/UT_SYSMSGD/1"));
}

// ---- the line's timing keys ---------------------------------------------------------------------

// What a line does with a set of timing keys, measured on the virtual clock: the wait from an
// answer to the next request, from a given-up exchange to the next request, between the sends of
// an unanswered request, from a tick that sent nothing to the next, and between the event polls of
// an idle line.
struct LineTiming {
  uint32_t afterAnswer = 0;
  uint32_t afterGiveUp = 0;
  uint32_t resendEvery = 0;
  uint32_t afterNothingSent = 0;
  std::vector<uint32_t> idlePollGaps;
};

constexpr uint32_t kAnswerDelayMs = 20;  // the simulator's

LineTiming MeasureRequests(std::initializer_list<std::pair<const char*, int32_t>> keys) {
  LineTiming timing;
  FakeHost host;
  qvtest::SimLine line{host, "COM1"};
  Session s{host};
  line.sim.AddUnit(5);
  qvsim::Unit& silent = *line.sim.AddUnit(6);
  host.ints["TurnOffPoll"] = 1;
  s.Open(keys);
  const int16_t unit5 = s.AddUnit("5");
  const int16_t unit6 = s.AddUnit("6");
  const qv::Channel& channel = *qv::ChannelAt(s.channel);

  // The start-up's last answer armed the request gap; its tick sends nothing.
  const FakeTimer* requestTimer = host.TimerOf(channel.RequestTimerHandle);
  host.Advance(static_cast<uint32_t>(requestTimer->due - host.Now()));
  timing.afterNothingSent = requestTimer->lastStartMs;

  size_t mark = s.WriteCount();
  Dcb& first = s.Read(unit5, qv::UT_INTEGERPOLLED, WordAddress(3), qv::DT_INT16, 2);
  Dcb& second = s.Read(unit5, qv::UT_INTEGERPOLLED, WordAddress(100), qv::DT_INT16, 2);
  EXPECT_TRUE(s.RunUntilDone(second, 200000, 1));
  EXPECT_EQ(first.driverError, 0);
  EXPECT_EQ(s.WriteCount() - mark, 2u);
  timing.afterAnswer = static_cast<uint32_t>(s.writeTimes[mark + 1] - s.writeTimes[mark]) - kAnswerDelayMs;

  silent.SetSilent(true);
  mark = s.WriteCount();
  Dcb& unanswered = s.Read(unit6, qv::UT_INTEGERPOLLED, WordAddress(3), qv::DT_INT16, 2);
  Dcb& next = s.Read(unit5, qv::UT_INTEGERPOLLED, WordAddress(50), qv::DT_INT16, 2);
  EXPECT_TRUE(s.RunUntilDone(next, 600000, 1));
  EXPECT_EQ(unanswered.driverError, qv::DRIVER_TIMEOUT);
  EXPECT_EQ(next.driverError, 0);
  EXPECT_EQ(s.WriteCount() - mark, 4u);  // three sends to the silent unit, then the next request
  timing.resendEvery = static_cast<uint32_t>(s.writeTimes[mark + 1] - s.writeTimes[mark]);
  EXPECT_EQ(s.writeTimes[mark + 2] - s.writeTimes[mark + 1], timing.resendEvery);
  timing.afterGiveUp = static_cast<uint32_t>(s.writeTimes[mark + 3] - s.writeTimes[mark + 2]) - timing.resendEvery;
  return timing;
}

std::vector<uint32_t> MeasureIdlePolls(std::initializer_list<std::pair<const char*, int32_t>> keys) {
  FakeHost host;
  qvtest::SimLine line{host, "COM1"};
  Session s{host};
  line.sim.AddUnit(5);
  s.Open(keys);
  s.AddUnit("5");
  const size_t mark = s.WriteCount();
  host.Advance(10000);
  std::vector<uint32_t> gaps;
  for (size_t i = mark + 1; i < s.WriteCount(); ++i) {
    EXPECT_TRUE(IsPoll(host.Port("COM1").writes[i])) << i;
    gaps.push_back(static_cast<uint32_t>(s.writeTimes[i] - s.writeTimes[i - 1]) - kAnswerDelayMs);
  }
  return gaps;
}

TEST(LineTimingKeys, GapIdlePeriodAndTimeOutEachFollowTheirKey) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<const char*, int32_t>> keys;
    uint32_t gap, idle, timeout;
  } cases[] = {
      {"no keys: the information block's 750 and 2000 ms", {}, 750, 750, 2000},
      {"shortest gap", {{"RequestGap", 1}}, 1, 750, 2000},
      {"gap only", {{"RequestGap", 40}}, 40, 750, 2000},
      {"idle period only: held to the gap", {{"IdlePollPeriod", 300}}, 750, 750, 2000},
      {"gap and a longer idle period", {{"RequestGap", 40}, {"IdlePollPeriod", 300}}, 40, 300, 2000},
      {"time-out only", {{"ResponseTimeout", 150}}, 750, 750, 150},
      {"all three", {{"RequestGap", 5}, {"IdlePollPeriod", 1200}, {"ResponseTimeout", 400}}, 5, 1200, 400},
      {"no gap", {{"RequestGap", 0}}, 0, 750, 2000},
      {"a gap longer than the idle period holds after polls too", {{"RequestGap", 1500}}, 1500, 1500, 2000},
      {"out of range: defaults kept",
       {{"RequestGap", -1}, {"IdlePollPeriod", 0}, {"ResponseTimeout", 60001}},
       750,
       750,
       2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LineTiming timing = MeasureRequests(c.keys);
    EXPECT_EQ(timing.afterAnswer, c.gap);
    EXPECT_EQ(timing.afterGiveUp, c.gap);
    EXPECT_EQ(timing.resendEvery, c.timeout);
    EXPECT_EQ(timing.afterNothingSent, c.idle);
    const std::vector<uint32_t> polls = MeasureIdlePolls(c.keys);
    ASSERT_GE(polls.size(), 3u);
    for (uint32_t gap : polls) EXPECT_EQ(gap, c.idle);
  }
}

TEST(LineTimingKeys, AnIdleLineWithTheShortestGapPollsNoFasterThanItsIdlePeriod) {
  const std::vector<uint32_t> polls = MeasureIdlePolls({{"RequestGap", 0}});
  ASSERT_GE(polls.size(), 10u);  // 10 s at one poll every 770 ms
  for (uint32_t gap : polls) EXPECT_GE(gap, 750u);
}

// A request queued while an idle line waits out its idle poll period, or while its idle poll is
// out, goes once the request gap has passed since the last exchange, not at the end of the idle
// period; with the two equal (no keys) it waits for the tick as it always has.
TEST(LineTimingKeys, ARequestQueuedInAnIdleWaitGoesAfterTheGap) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<const char*, int32_t>> keys;
    int32_t queuedAfterAnswer;  // ms after the poll's answer (before it: while the poll is out)
    uint32_t sentAfterAnswer;
  } cases[] = {
      {"past the gap: at once", {{"RequestGap", 5}, {"IdlePollPeriod", 1000}}, 300, 300},
      {"while the idle poll is out", {{"RequestGap", 5}, {"IdlePollPeriod", 1000}}, -10, 5},
      {"while the idle poll is out, no gap", {{"RequestGap", 0}, {"IdlePollPeriod", 1000}}, -10, 0},
      {"within the gap: when it ends", {{"RequestGap", 5}, {"IdlePollPeriod", 1000}}, 2, 5},
      {"gap as long as the idle period", {{"RequestGap", 400}, {"IdlePollPeriod", 400}}, 100, 400},
      {"no keys", {}, 300, 750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    qvtest::SimLine line{host, "COM1"};
    Session s{host};
    line.sim.AddUnit(5);
    s.Open(c.keys);
    const int16_t unit = s.AddUnit("5");
    // Wait for an idle poll's answer.
    const size_t polls = s.WriteCount();
    ASSERT_TRUE(s.RunUntilWritten([](const Bytes& packet) { return IsPoll(packet); }, polls, 5000, 1));
    size_t poll = polls;
    while (!IsPoll(host.Port("COM1").writes[poll])) ++poll;
    const uint64_t answered = s.writeTimes[poll] + kAnswerDelayMs;
    host.Advance(
        static_cast<uint32_t>(static_cast<int64_t>(answered) + c.queuedAfterAnswer - static_cast<int64_t>(host.Now())));
    const size_t mark = s.WriteCount();
    Dcb& write = s.WriteInt16(unit, qv::UT_INTEGERPOLLED, WordAddress(7), 0x1234);
    ASSERT_TRUE(s.RunUntilDone(write, 5000, 1));
    EXPECT_EQ(write.driverError, 0);
    ASSERT_GT(s.WriteCount(), mark);
    EXPECT_FALSE(IsPoll(host.Port("COM1").writes[mark]));
    EXPECT_EQ(s.writeTimes[mark] - answered, c.sentAfterAnswer);
  }
}

// A key given takes the place of the information block's figure; without it, the block is read at
// each use.
TEST(LineTimingKeys, AKeyIsNotOverriddenByTheInformationBlock) {
  DriverInfo* info = qv::InfoAddress();
  const uint16_t period = info->requestPeriod;
  const uint16_t timeout = info->responseTimeout;
  info->requestPeriod = 900;
  info->responseTimeout = 1100;
  const LineTiming keyed = MeasureRequests({{"RequestGap", 60}, {"ResponseTimeout", 700}});
  const LineTiming plain = MeasureRequests({});
  info->requestPeriod = period;
  info->responseTimeout = timeout;
  EXPECT_EQ(keyed.afterAnswer, 60u);
  EXPECT_EQ(keyed.resendEvery, 700u);
  EXPECT_EQ(keyed.afterNothingSent, 900u);  // no idle key: the block's period
  EXPECT_EQ(plain.afterAnswer, 900u);
  EXPECT_EQ(plain.resendEvery, 1100u);
}

}  // namespace
