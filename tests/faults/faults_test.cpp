// Fourteen ways the driver could corrupt unit or host data, report a failure as success or lose a
// request, each shown end to end: Dcbs handed to Driver, time on the fake host's clock, units
// simulated on the line or answered by script, and the packets or host bytes that tell the sound
// behaviour from the faulty one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/driver_session.h"
#include "host/codes.h"
#include "remote/program_port.h"
#include "support/sim_line.h"
#include "unitsim/simulator.h"

namespace {

using qve2e::Answer;
using qve2e::Bytes;
using qve2e::CodeOf;
using qve2e::DataOf;
using qve2e::FakeHost;
using qve2e::ParamAddress;
using qve2e::Request;
using qve2e::Session;
using qve2e::WordAddress;
using ::testing::ElementsAre;

// "01 02 .. " of the numbers from..to.
std::string HexNumbers(int from, int to) {
  Bytes bytes;
  for (int n = from; n <= to; ++n) bytes.push_back(static_cast<uint8_t>(n));
  return qve2e::Hex(bytes);
}

// "1;2;..;n" of the numbers from..to.
std::string ListOf(int from, int to) {
  std::string text;
  for (int n = from; n <= to; ++n) text += (text.empty() ? "" : ";") + std::to_string(n);
  return text;
}

// A value read: 00, first word, 16, sent with one byte more than its type byte codes.
bool IsValueRead(const Bytes& packet) { return CodeOf(packet) == 0x17 && DataOf(packet).size() == 3; }
bool IsAnyWrite(const Bytes&) { return true; }

class Faults : public ::testing::Test {
 protected:
  // Polls off and no clock step in the init sequence, so that only the requests of a test go out.
  void Start(std::initializer_list<std::pair<const char*, int32_t>> keys = {}) {
    host.ints["TurnOffPoll"] = 1;
    host.ints["SetRTCAtNormalise"] = 0;
    s.Open(keys);
  }

  FakeHost host;
  qvtest::SimLine line{host, "COM1"};
  Session s{host};
  qvsim::Unit& unit5 = *line.sim.AddUnit(5);
};

// A parameter transfer belongs to the request that set it up: a list write cancelled between its
// blocks leaves the transfer behind, and the next list write must still send its own set and
// numbers instead of going on with the cancelled one.
TEST_F(Faults, Fault01_ParameterTransferBelongsToTheRequestThatSetItUp) {
  Start();
  unit5.DefineIntegerSet(5, 7, 30);
  unit5.DefineIntegerSet(2, 9, 3);
  const int16_t unit = s.AddUnit("5");

  const size_t mark = s.WriteCount();
  Dcb& first = s.WriteText(unit, qv::UT_IPARLIST, ParamAddress(5, 7, 25), ListOf(1, 25));
  ASSERT_TRUE(s.RunUntilWritten(IsAnyWrite, mark));
  host.Advance(100);  // the first block is confirmed; the request waits for its second block
  ASSERT_FALSE(s.Done(first));
  s.Cancel(first);
  EXPECT_EQ(first.driverError, 0);

  Dcb& second = s.WriteText(unit, qv::UT_IPARLIST, ParamAddress(2, 9, 3), "1;2;3");
  ASSERT_TRUE(s.RunUntilDone(second));
  EXPECT_EQ(second.driverError, 0);
  EXPECT_THAT(s.Writes(mark), ElementsAre(Request(5, 0x0F, "00 FD 05 07 01 15 " + HexNumbers(1, 21), true),
                                          Request(5, 0x8F, "00 FD 02 09 01 03 01 02 03", true)));
  EXPECT_EQ(unit5.IntegerParameter(2, 9, 1), 1);
  EXPECT_EQ(unit5.IntegerParameter(2, 9, 3), 3);
  EXPECT_EQ(unit5.IntegerParameter(5, 7, 22), 0);
  EXPECT_EQ(s.Completions(first), 0);
}

// The same when the request is completed off line between its blocks and the host hands the same
// Dcb in again for another list: the transfer ended with the completion.
TEST_F(Faults, Fault01_TransferEndsWhenItsRequestCompletesOffLine) {
  host.ints["SetRTCAtNormalise"] = 0;
  s.Open({{"MaxPollDelay", 1750}});
  // Answers 1800 ms late: the tick after the first block's answer goes to an event poll.
  line.SetAnswerDelay(1800);
  unit5.DefineIntegerSet(5, 7, 30);
  unit5.DefineIntegerSet(2, 9, 3);
  const int16_t system = s.AddUnit("system");
  const int16_t unit = s.AddUnit("5", 40000);

  const size_t mark = s.WriteCount();
  Dcb& dcb = s.WriteText(unit, qv::UT_IPARLIST, ParamAddress(5, 7, 25), ListOf(1, 25));
  ASSERT_TRUE(s.RunUntilWritten([](const Bytes& packet) { return CodeOf(packet) == 0x0F; }, mark, 40000));
  unit5.SetMode(1, true);  // that poll brings the mode change: the unit is off line
  ASSERT_TRUE(s.RunUntilDone(dcb, 40000));
  ASSERT_EQ(dcb.driverError, qv::DRIVER_UNIT_OFFLINE);
  ASSERT_THAT(s.LabelsOf(dcb), ElementsAre("RequestTimer/CTDRV_WRITE/Offline"));
  ASSERT_EQ(unit5.IntegerParameter(5, 7, 21), 21);  // the first block went through

  unit5.SetMode(0, true);  // and back on line with the next poll
  for (int waited = 0; waited < 20; ++waited) {
    Dcb& online = s.Read(system, qv::UT_ONLINE, 0, qv::DT_INT16, 2);
    ASSERT_TRUE(s.RunUntilDone(online, 40000));
    if (s.Buffer(online, 1)[0] == 1) break;
    host.Advance(1000);
  }

  // The host reuses the Dcb for another list.
  std::vector<uint8_t>& text = s.buffers.emplace_back();
  const std::string list = "1;2;3";
  text.assign(list.begin(), list.end());
  text.push_back(0);
  dcb.cmd = qv::CTDRV_WRITE;
  dcb.uaddr = ParamAddress(2, 9, 3);
  dcb.buf = text.data();
  dcb.bufLen = static_cast<int16_t>(text.size());
  const size_t again = s.WriteCount();
  FakeHost::Call(dcb);
  for (int waited = 0; waited < 40000 && s.Completions(dcb) < 2; waited += 5) host.Advance(5);
  ASSERT_EQ(s.Completions(dcb), 2);
  EXPECT_EQ(dcb.driverError, 0);
  const std::vector<std::string> writes = s.WritesWithCode(0x0F, again);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(DataOf(qve2e::FromHex(writes[0])), qve2e::FromHex("00 FD 02 09 01 03 01 02 03"));
  EXPECT_EQ(unit5.IntegerParameter(2, 9, 1), 1);
  EXPECT_EQ(unit5.IntegerParameter(2, 9, 3), 3);
  EXPECT_EQ(unit5.IntegerParameter(5, 7, 22), 0);
}

// A list write of more than 21 values: every block carries the values of its own parameter
// numbers, so parameters 22 to 25 receive values 22 to 25.
TEST_F(Faults, Fault02_EachListBlockCarriesItsOwnValues) {
  Start();
  unit5.DefineIntegerSet(1, 1, 30);
  const int16_t unit = s.AddUnit("5");

  const size_t mark = s.WriteCount();
  Dcb& write = s.WriteText(unit, qv::UT_IPARLIST, ParamAddress(1, 1, 25), ListOf(1, 25));
  ASSERT_TRUE(s.RunUntilDone(write));
  EXPECT_EQ(write.driverError, 0);
  EXPECT_THAT(s.Writes(mark), ElementsAre(Request(5, 0x0F, "00 FD 01 01 01 15 " + HexNumbers(1, 21), true),
                                          Request(5, 0x8F, "00 FD 01 01 16 04 16 17 18 19", true)));
  for (int number = 1; number <= 25; ++number) EXPECT_EQ(unit5.IntegerParameter(1, 1, number), number) << number;
}

// A UT_ISA selection does not survive StopUnit of the unit it names: the freed record is bound to
// unit 6 next, and a UT_ISD write must not change unit 6's parameter.
TEST_F(Faults, Fault03_StopUnitDropsTheSelectionOfItsRecord) {
  Start();
  qvsim::Unit& unit6 = *line.sim.AddUnit(6);
  unit5.DefineIntegerSet(1, 1, 5);
  unit6.DefineIntegerSet(1, 1, 5);
  const int16_t system = s.AddUnit("system");
  const int16_t five = s.AddUnit("5");
  Dcb& select = s.WriteText(system, qv::UT_ISA, 0, "5.1.1.3");
  ASSERT_TRUE(s.RunUntilDone(select));
  ASSERT_EQ(select.driverError, 0);

  ASSERT_EQ(s.StopUnit(five), 0);
  const int16_t six = s.AddUnit("6");
  ASSERT_EQ(six, five);  // the freed record, now unit 6's

  const size_t mark = s.WriteCount();
  Dcb& write = s.WriteBytes(system, qv::UT_ISD, 0, qv::DT_INT16, Bytes{99, 0});
  ASSERT_TRUE(s.RunUntilDone(write));
  host.Advance(3000);
  EXPECT_EQ(write.driverError, qv::DRIVER_ADDRESS_RANGE_ERROR);
  EXPECT_THAT(s.LabelsOf(write), ElementsAre("RequestTimer/CTDRV_WRITE/UT_ISD/UT_RSD"));
  EXPECT_TRUE(s.Writes(mark).empty());
  EXPECT_EQ(unit6.IntegerParameter(1, 1, 3), 0);

  Dcb& read = s.Read(system, qv::UT_ISA, 0, qv::DT_TEXT);
  ASSERT_TRUE(s.RunUntilDone(read));
  EXPECT_EQ(s.Text(read), "0.1.1.3");
}

// StopChannel hands the Dcb of the outstanding exchange back to the host: the unit's late answer
// must not be written into that Dcb's buffer.
TEST_F(Faults, Fault04_StopChannelForgetsTheOutstandingRequest) {
  Start();
  line.SetAnswerDelay(300);
  unit5.SetWord(10, 0x1234);
  const int16_t unit = s.AddUnit("5");

  const size_t mark = s.WriteCount();
  Dcb& read = s.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(10), qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilWritten(IsValueRead, mark));
  s.StopChannel();
  EXPECT_EQ(read.hostError, qve2e::kHostErrorDrained);
  EXPECT_EQ(read.pending, 0);

  host.Advance(400);  // the answer arrives after the drain
  EXPECT_EQ(qve2e::Hex(s.Buffer(read, 2)), "EE EE");
  EXPECT_EQ(read.driverError, 0);
  EXPECT_EQ(read.hostError, qve2e::kHostErrorDrained);
  EXPECT_EQ(s.Completions(read), 0);
  EXPECT_EQ(s.Stats().outstandingDcbs, 0);
}

// A bit write merges its bits only into a word the unit has reported within CacheLiveTime: a word
// still marked valid but read 40 s ago (the cache job has not aged it yet) is read again first,
// so the bit the unit has set since survives.
TEST_F(Faults, Fault05_BitWriteReadsAnAgedWordFirst) {
  Start({{"CacheLiveTime", 30000}, {"CacheCleanTime", 300000}});
  unit5.SetWord(10, 0x0001);
  const int16_t unit = s.AddUnit("5");
  Dcb& read = s.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(10), qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilDone(read));
  ASSERT_EQ(qve2e::Hex(s.Buffer(read, 2)), "01 00");

  unit5.SetWord(10, 0x0003);  // the unit sets bit 1 on its own
  host.Advance(40000);

  const size_t mark = s.WriteCount();
  Dcb& write = s.WriteBytes(unit, qv::UT_DIGITALPOLLED, WordAddress(10, 8), qv::DT_BITS, Bytes{1, 0}, 1);
  ASSERT_TRUE(s.RunUntilDone(write));
  EXPECT_EQ(write.driverError, 0);
  EXPECT_THAT(s.Writes(mark),
              ElementsAre(Request(5, 0x97, "00 0A 10", true), Request(5, 0x0F, "00 0A 01 01 03", true)));
  EXPECT_EQ(unit5.Word(10), 0x0103);
}

// A real takes words w and w + 1: when only w is in the cache, the real is read from the unit
// and arrives whole.
TEST_F(Faults, Fault06_RealReadNeedsBothWordsFresh) {
  Start();
  unit5.SetWord(35, 0x4048);
  unit5.SetWord(36, 0xF5C3);
  const int16_t unit = s.AddUnit("5");
  Dcb& word = s.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(20), qv::DT_INT16, 2);  // brings 20..35
  ASSERT_TRUE(s.RunUntilDone(word));
  ASSERT_EQ(word.driverError, 0);

  const size_t mark = s.WriteCount();
  Dcb& real = s.Read(unit, qv::UT_REALPOLLED, WordAddress(35), qv::DT_REAL, 4);
  ASSERT_TRUE(s.RunUntilDone(real));
  EXPECT_EQ(real.driverError, 0);
  EXPECT_THAT(s.Writes(mark), ElementsAre(Request(5, 0x97, "00 23 10", true)));
  EXPECT_EQ(qve2e::Hex(s.Buffer(real, 4)), "C3 F5 48 40");
}

// The same for an event real answered at intake: the unit reported word 35 alone as an event, so
// the real at 35 is not answered from the cache at once but read from the unit.
TEST_F(Faults, Fault06_EventRealAtIntakeNeedsBothWords) {
  host.ints["SetRTCAtNormalise"] = 0;
  s.Open({{"ReturnEventVariablesAtOnce", 1}});
  unit5.SetWord(36, 0xF5C3);
  const int16_t unit = s.AddUnit("5");
  unit5.ChangeWord(35, 0x4048);  // an event entry for word 35 only
  const DriverStats before = s.Stats();
  ASSERT_TRUE(s.RunUntilWritten([](const Bytes& packet) { return CodeOf(packet) == 0x17 && DataOf(packet).empty(); },
                                s.WriteCount()));
  host.Advance(100);  // the poll answer has brought word 35
  Dcb& word = s.Read(unit, qv::UT_INTEGEREVENT, WordAddress(35), qv::DT_INT16, 2);
  ASSERT_TRUE(s.Done(word));  // valid and event-driven: answered at intake
  ASSERT_EQ(qve2e::Hex(s.Buffer(word, 2)), "48 40");

  const size_t mark = s.WriteCount();
  Dcb& real = s.Read(unit, qv::UT_REALEVENT, WordAddress(35), qv::DT_REAL, 4);
  EXPECT_FALSE(s.Done(real));
  ASSERT_TRUE(s.RunUntilDone(real));
  EXPECT_EQ(real.driverError, 0);
  EXPECT_EQ(qve2e::Hex(s.Buffer(real, 4)), "C3 F5 48 40");
  EXPECT_EQ(s.Stats().cacheHits - before.cacheHits, 1);
  std::vector<std::string> reads;
  for (const std::string& packet : s.Writes(mark)) {
    const Bytes bytes = qve2e::FromHex(packet);
    if (IsValueRead(bytes)) reads.push_back(qve2e::Hex(DataOf(bytes)));
  }
  EXPECT_THAT(reads, ElementsAre("00 23 10"));
}

// A parameter read transfers at most 42 values: a longer UT_IPAR or UT_IPARLIST read is refused
// with 30 before anything goes out, instead of completing with values never read. 42 is read whole.
TEST_F(Faults, Fault07_ParameterReadOfMoreThan42IsRefused) {
  Start();
  unit5.DefineIntegerSet(1, 1, 60);
  for (int number = 1; number <= 60; ++number) unit5.SetIntegerParameter(1, 1, number, static_cast<uint8_t>(number));
  const int16_t unit = s.AddUnit("5");

  struct Case {
    int32_t utype;
    int count;
    int32_t code;
  };
  const Case cases[] = {{qv::UT_IPAR, 43, qv::DRIVER_ADDRESS_RANGE_ERROR},
                        {qv::UT_IPARLIST, 50, qv::DRIVER_ADDRESS_RANGE_ERROR},
                        {qv::UT_IPAR, 255, qv::DRIVER_ADDRESS_RANGE_ERROR},
                        {qv::UT_IPAR, 42, qv::NO_ERROR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.utype) + " of " + std::to_string(c.count));
    const size_t mark = s.WriteCount();
    Dcb& read = s.Read(unit, c.utype, ParamAddress(1, 1, c.count), qv::DT_TEXT, 400);
    ASSERT_TRUE(s.RunUntilDone(read));
    EXPECT_EQ(read.driverError, c.code);
    if (c.code != qv::NO_ERROR) {
      EXPECT_TRUE(s.Writes(mark).empty());
      EXPECT_EQ(s.Buffer(read, 1)[0], 0xEE);
    } else {
      EXPECT_EQ(s.Writes(mark).size(), 2u);
      std::string text;
      for (int number = 1; number <= 42; ++number) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%03d", number);
        text += digits;
      }
      EXPECT_EQ(s.Text(read), text);
    }
  }
}

// A set point of 0 goes to the unit of the last parameter write even when an event poll takes the
// tick at which it was first chosen.
TEST_F(Faults, Fault08_SetPointSurvivesAPollTakingItsTick) {
  host.ints["SetRTCAtNormalise"] = 0;
  s.Open({{"MaxPollDelay", 1750}});
  // With answers 1800 ms late, the tick after the parameter write's answer is always more than
  // MaxPollDelay after the last poll: the poll takes it.
  line.SetAnswerDelay(1800);
  unit5.DefineIntegerSet(1, 1, 5);
  const int16_t system = s.AddUnit("system");
  const int16_t unit = s.AddUnit("5", 40000);

  const size_t mark = s.WriteCount();
  Dcb& parameters = s.WriteText(unit, qv::UT_IPARLIST, ParamAddress(1, 1, 3), "1;2;3");
  Dcb& setPoint = s.WriteBytes(system, qv::UT_SETP, 0, qv::DT_INT16, Bytes{0, 0});
  ASSERT_TRUE(s.RunUntilDone(setPoint, 40000));
  EXPECT_EQ(parameters.driverError, 0);
  EXPECT_EQ(setPoint.driverError, 0);
  EXPECT_THAT(s.LabelsOf(setPoint), ElementsAre("ORT_SETP"));
  EXPECT_EQ(qve2e::Hex(unit5.lastSetPoint()), "01 01 00");
  EXPECT_EQ(unit5.counters.setPoints, 1u);

  // The line: the parameter write, a poll in the set point's first tick, then the set point.
  std::vector<std::string> sequence;
  bool sawWrite = false;
  for (const std::string& packet : s.Writes(mark)) {
    const Bytes bytes = qve2e::FromHex(packet);
    if (CodeOf(bytes) == 0x0F && DataOf(bytes).size() > 1 && DataOf(bytes)[1] == 0xFD) sawWrite = true;
    if (!sawWrite) continue;
    if (CodeOf(bytes) == 0x17 && DataOf(bytes).empty()) {
      sequence.push_back("poll");
    } else {
      sequence.push_back(packet);
    }
  }
  ASSERT_GE(sequence.size(), 3u);
  EXPECT_EQ(sequence[0], Request(5, 0x0F, "00 FD 01 01 01 03 01 02 03", true));
  EXPECT_EQ(sequence[1], "poll");
  EXPECT_EQ(sequence[2], Request(5, 0x8F, "00 FB 01 01 00", true));
}

// A UT_ISD or UT_RSD request whose selected unit never answers fails with 21 after its resends,
// and the silent unit goes off line; the request is made on the system unit, but the system unit
// was not the one asked.
TEST(FaultsAlone, Fault09_SilentSelectedUnitFailsTheSelectedParameterRequest) {
  struct Case {
    const char* name;
    int8_t cmd;
    int32_t selectUtype;
    const char* selection;
    int32_t utype;
    uint8_t control;
    const char* data;
  };
  const Case cases[] = {
      {"UT_ISD read", qv::CTDRV_READ, qv::UT_ISA, "5.1.1.3", qv::UT_ISD, 0x17, "00 FD 01 01 03 01"},
      {"UT_RSD write", qv::CTDRV_WRITE, qv::UT_RSA, "5.2.2.1", qv::UT_RSD, 0x0F, "00 FC 02 02 01 01 40 20 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    qvtest::SimLine line(host, "COM1");
    qvsim::Unit& unit5 = *line.sim.AddUnit(5);
    unit5.DefineIntegerSet(1, 1, 5);
    unit5.DefineRealSet(2, 2, 2);
    Session s(host);
    host.ints["TurnOffPoll"] = 1;
    host.ints["SetRTCAtNormalise"] = 0;
    s.Open();
    const int16_t system = s.AddUnit("system");
    s.AddUnit("5");
    Dcb& select = s.WriteText(system, c.selectUtype, 0, c.selection);
    ASSERT_TRUE(s.RunUntilDone(select));
    ASSERT_EQ(select.driverError, 0);
    unit5.SetSilent(true);

    const size_t mark = s.WriteCount();
    const int32_t resentBefore = s.Stats().resentPackets;
    Dcb& request =
        c.cmd == qv::CTDRV_READ ? s.Read(system, c.utype, 0, qv::DT_INT16, 2) : s.WriteReal(system, c.utype, 0, 2.5f);
    ASSERT_TRUE(s.RunUntilDone(request, 10000));
    EXPECT_EQ(request.driverError, qv::DRIVER_TIMEOUT);
    EXPECT_THAT(s.LabelsOf(request), ElementsAre("TimeOut/ORT_PARREAD/ORT_PARWRITE/default"));
    const std::string packet = Request(5, c.control, c.data, true);
    EXPECT_THAT(s.Writes(mark), ElementsAre(packet, packet, packet));
    EXPECT_EQ(s.Stats().resentPackets - resentBefore, 2);

    Dcb& online = s.Read(system, qv::UT_ONLINE, 0, qv::DT_INT16, 2);
    ASSERT_TRUE(s.RunUntilDone(online));
    EXPECT_EQ(qve2e::Hex(s.Buffer(online, 2)), "00 00");  // unit 5 is off line
  }
}

// A request whose unit record was freed by StopUnit while it waited, or with a negative unit
// index, is refused with 22: it is neither answered as the system unit's nor sent to address 0.
TEST_F(Faults, Fault10_RequestOfAFreedOrNegativeRecordIsRefused) {
  Start();
  const int16_t unit = s.AddUnit("5");

  const size_t mark = s.WriteCount();
  Dcb& write = s.WriteInt16(unit, qv::UT_INTEGERPOLLED, WordAddress(10), 0x1234);
  Dcb& status = s.Status(unit);
  ASSERT_EQ(s.StopUnit(unit), 0);
  ASSERT_TRUE(s.RunUntilDone(write));
  ASSERT_TRUE(s.RunUntilDone(status));
  host.Advance(3000);
  EXPECT_EQ(write.driverError, qv::DRIVER_BAD_UNIT);
  EXPECT_EQ(status.driverError, qv::DRIVER_BAD_UNIT);
  EXPECT_TRUE(s.Writes(mark).empty());
  EXPECT_EQ(unit5.Word(10), 0);

  const DriverStats before = s.Stats();
  Dcb& negativeRead = s.Read(-1, qv::UT_INTEGERPOLLED, WordAddress(10), qv::DT_INT16, 2);
  Dcb& negativeStatus = s.Status(-1);
  EXPECT_EQ(negativeRead.driverError, qv::DRIVER_BAD_UNIT);
  EXPECT_EQ(negativeStatus.driverError, qv::DRIVER_BAD_UNIT);
  EXPECT_EQ(s.Completions(negativeRead), 1);
  EXPECT_EQ(s.Completions(negativeStatus), 1);
  const DriverStats after = s.Stats();
  EXPECT_EQ(after.dcbRequests - before.dcbRequests, 2);
  EXPECT_EQ(after.outstandingDcbs, before.outstandingDcbs);
  host.Advance(3000);
  EXPECT_TRUE(s.Writes(mark).empty());
}

// A write of a unit type without a write encoding fails with 15, not with whatever code the
// channel's last completion left behind (0 here).
TEST_F(Faults, Fault11_WriteWithoutEncodingFailsWith15) {
  Start();
  const int16_t unit = s.AddUnit("5");

  const size_t mark = s.WriteCount();
  Dcb& write = s.WriteInt16(unit, 7, WordAddress(1), 5);
  ASSERT_TRUE(s.RunUntilDone(write));
  EXPECT_EQ(write.driverError, qv::DRIVER_INVALID_COMMAND);
  EXPECT_EQ(write.hostError, 8200);
  EXPECT_THAT(s.LabelsOf(write), ElementsAre("RequestTimer/SENT"));
  EXPECT_TRUE(s.Writes(mark).empty());
}

// A value-read answer that brings no word of the request fails it with 32 and leaves the host
// buffer alone: an answer without data, and one whose block lies elsewhere.
TEST_F(Faults, Fault12_ValueReadAnswerWithoutTheWordFailsWith32) {
  Start();
  const int16_t unit = s.AddUnit("5");
  struct Case {
    const char* name;
    uint8_t control;
    const char* data;
  };
  const Case cases[] = {{"no data", 0x00, ""}, {"words 11 and 12 only", 0x0C, "00 0B 02 12 34 56 78"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.AnswerNextInstead(IsValueRead, Answer(5, c.control, c.data));
    const size_t mark = s.WriteCount();
    Dcb& read = s.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(10), qv::DT_INT16, 2);
    ASSERT_TRUE(s.RunUntilDone(read));
    EXPECT_EQ(read.driverError, qv::DRIVER_BAD_DATA);
    EXPECT_THAT(s.LabelsOf(read), ElementsAre("ReceiverResponse/ORT_DCB"));
    EXPECT_EQ(qve2e::Hex(s.Buffer(read, 2)), "EE EE");
    EXPECT_EQ(s.Writes(mark).size(), 1u);  // answered: no resend
  }
}

// A UT_MODE write that disables a unit in the same walk as a chosen status request of that unit
// wins: the status request fails with 23 and no status answer puts the unit back on line.
TEST_F(Faults, Fault13_DisableInTheSameWalkAsAChosenStatusRequest) {
  Start();
  const int16_t system = s.AddUnit("system");
  const int16_t unit = s.AddUnit("5");

  const size_t mark = s.WriteCount();
  Dcb& status = s.Status(unit);
  Dcb& disable = s.WriteBytes(system, qv::UT_MODE, WordAddress(5), qv::DT_INT16, Bytes{1, 0});
  ASSERT_TRUE(s.RunUntilDone(status));
  ASSERT_TRUE(s.RunUntilDone(disable));
  EXPECT_EQ(disable.driverError, 0);
  EXPECT_EQ(status.driverError, qv::DRIVER_UNIT_OFFLINE);
  host.Advance(3000);
  EXPECT_TRUE(s.Writes(mark).empty());

  Dcb& mode = s.Read(system, qv::UT_MODE, WordAddress(5), qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilDone(mode));
  EXPECT_EQ(qve2e::Hex(s.Buffer(mode, 2)), "04 00");
  Dcb& read = s.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(1), qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilDone(read));
  EXPECT_EQ(read.driverError, qv::DRIVER_UNIT_OFFLINE);
}

// A unit whose init request was cancelled while its clock step was outstanding stays at the last
// stage; the next status request starts the sequence again instead of completing at once with
// nothing sent.
TEST_F(Faults, Fault14_InitSequenceStartsAgainAfterALostClockAnswer) {
  host.ints["TurnOffPoll"] = 1;
  s.Open();  // the clock step is part of the sequence
  Dcb& init = s.InitUnit("5");
  ASSERT_TRUE(s.RunUntilWritten([](const Bytes& packet) { return CodeOf(packet) == 0x0D; }));
  s.Cancel(init);
  host.Advance(8000);  // the clock exchange runs out: its answers complete nothing
  EXPECT_EQ(s.Completions(init), 0);
  const uint32_t statusReads = unit5.counters.statusReads;

  const size_t mark = s.WriteCount();
  Dcb& status = s.Status(init.unitIndex);
  ASSERT_TRUE(s.RunUntilDone(status));
  EXPECT_EQ(status.driverError, 0);
  EXPECT_THAT(s.LabelsOf(status), ElementsAre("ReceiverResponse/ORT_CLOCK"));
  const std::vector<std::string> writes = s.Writes(mark);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], Request(5, 0x05, "", false));
  EXPECT_EQ(writes[1], Request(5, 0x03, "", false));
  EXPECT_EQ(CodeOf(qve2e::FromHex(writes[2])), 0x0D);
  EXPECT_EQ(unit5.counters.statusReads, statusReads + 1);
}

// ---------------------------------------------------------------------------------------------
// Faults of the line and the exchange engine

bool IsStatusRequestTo(uint8_t address, const Bytes& packet) {
  return qve2e::AddressOf(packet) == address && CodeOf(packet) == 0x05;
}
bool IsEventPoll(const Bytes& packet) { return CodeOf(packet) == 0x17 && DataOf(packet).empty(); }
// The program packet the W lines of the program-port test hand in: command code 100.
bool IsProgramPortPacket(const Bytes& packet) { return CodeOf(packet) == 100; }

std::string OnlineCount(Session& s, int16_t system) {
  Dcb& online = s.Read(system, qv::UT_ONLINE, 0, qv::DT_INT16, 2);
  EXPECT_TRUE(s.RunUntilDone(online, 10000));
  return qve2e::Hex(s.Buffer(online, 2));
}

// A program-port client that hands in a W line every 50 ms shares the line with the host: reads
// complete, event polls keep MaxPollDelay, no two program-port packets follow each other while a
// poll or a request waits, and each W line either goes out or is answered as replaced.
TEST_F(Faults, ProgramPortWritesShareTheLine) {
  constexpr uint32_t kMaxPollDelay = 3000;
  host.ints["SetRTCAtNormalise"] = 0;
  s.Open({{"MaxPollDelay", kMaxPollDelay}});
  const int16_t unit = s.AddUnit("5");
  qv::ProgramPortSelection selection;
  char answer[qv::kStatusLineSize];
  ASSERT_EQ(qv::HandleProgramPortLine(selection, "S005", 4, answer), 16);

  const size_t mark = s.WriteCount();
  const uint32_t start = host.Now();
  const std::string w = "W005001100007";
  std::vector<Dcb*> reads;
  int writeLines = 0;
  int replaced = 0;
  for (int step = 0; step < 400; ++step) {  // 20 s
    // A read every 3 s: with every other exchange the program port's and polls every 3 s, the line
    // has room for about one read in four exchanges.
    if (step % 60 == 0) reads.push_back(&s.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(step / 2), qv::DT_INT16, 2));
    const int length = qv::HandleProgramPortLine(selection, w.c_str(), static_cast<int>(w.size()), answer);
    ++writeLines;
    if (length > 0) {
      EXPECT_EQ(std::string(answer, static_cast<size_t>(length)), "W/REPLACED\n");
      ++replaced;
    }
    host.Advance(50);
  }
  host.Advance(5000);  // the last text goes out, the last read completes

  for (const Dcb* read : reads) {
    EXPECT_TRUE(s.Done(*read)) << "read of word " << (read->uaddr >> 8);
    EXPECT_EQ(read->driverError, 0);
  }
  int programPackets = 0;
  int polls = 0;
  uint32_t lastPoll = start;
  uint32_t longestPollGap = 0;
  bool previousWasProgramPort = false;
  const std::vector<Bytes>& writes = s.Port().writes;
  for (size_t i = mark; i < writes.size(); ++i) {
    const bool programPort = IsProgramPortPacket(writes[i]);
    EXPECT_FALSE(programPort && previousWasProgramPort) << "two program-port packets in a row at write " << i;
    previousWasProgramPort = programPort;
    programPackets += programPort ? 1 : 0;
    if (IsEventPoll(writes[i])) {
      ++polls;
      longestPollGap = std::max(longestPollGap, s.writeTimes[i] - lastPoll);
      lastPoll = s.writeTimes[i];
    }
  }
  EXPECT_GT(programPackets, 5);
  EXPECT_EQ(programPackets + replaced, writeLines);
  EXPECT_EQ(unit5.counters.programPackets, static_cast<uint32_t>(programPackets));
  EXPECT_GE(polls, 6);
  // A poll is due MaxPollDelay after the last poll answer and goes at the next tick, one request
  // period (750 ms) at most after the exchange that runs at that moment.
  EXPECT_LE(longestPollGap, kMaxPollDelay + 2 * 800);
}

// A port that takes no write whole (a device server that dropped its connection): every poll that
// cannot be sent is a missed poll, so the unit goes off line after RejectedPollsBeforeOffLine of
// them, and a read is not held up behind a poll that fails again on every tick. "Channel status"
// reads 0 while the writes fail and 1 again once the port takes one.
TEST_F(Faults, FailingWritesTakeTheUnitOffLineAndHoldNoRequestUp) {
  host.ints["SetRTCAtNormalise"] = 0;
  s.Open({{"MaxPollDelay", 4000}, {"RejectedPollsBeforeOffLine", 3}});
  const int16_t system = s.AddUnit("system");
  const int16_t unit = s.AddUnit("5");
  host.Advance(2000);
  ASSERT_EQ(s.Stats().channelStatus, 1);
  ASSERT_EQ(OnlineCount(s, system), "01 00");

  const DriverStats before = s.Stats();
  s.Port().shortWriteBy = 1;
  host.Advance(6000);  // every tick polls and fails; MaxPollDelay passes
  const DriverStats failing = s.Stats();
  EXPECT_EQ(failing.rejectedPolls - before.rejectedPolls, 3);
  EXPECT_GE(failing.sendErrors - before.sendErrors, 3);
  EXPECT_EQ(failing.channelStatus, 0);
  EXPECT_EQ(OnlineCount(s, system), "00 00");

  Dcb& read = s.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(100), qv::DT_INT16, 2);
  ASSERT_TRUE(s.RunUntilDone(read, 3000));
  EXPECT_EQ(read.driverError, qv::DRIVER_UNIT_OFFLINE);
  host.Advance(2000);  // the once-a-second status update keeps the failing line's 0
  EXPECT_EQ(s.Stats().channelStatus, 0);

  s.Port().shortWriteBy = 0;
  Dcb& status = s.Status(unit);
  ASSERT_TRUE(s.RunUntilDone(status));
  EXPECT_EQ(status.driverError, 0);
  EXPECT_EQ(s.Stats().channelStatus, 1);
  EXPECT_EQ(OnlineCount(s, system), "01 00");
}

// A request whose packet the port does not take fails at once with the send error, and the unit
// it addressed goes off line as after an unanswered request.
TEST_F(Faults, RequestWhosePacketIsNotTakenFailsWith10AndTakesItsUnitOffLine) {
  Start();
  line.sim.AddUnit(6);
  const int16_t system = s.AddUnit("system");
  const int16_t u5 = s.AddUnit("5");
  const int16_t u6 = s.AddUnit("6");
  ASSERT_EQ(OnlineCount(s, system), "02 00");

  s.Port().shortWriteBy = 1;
  Dcb& first = s.Read(u5, qv::UT_INTEGERPOLLED, WordAddress(100), qv::DT_INT16, 2);
  Dcb& second = s.WriteInt16(u6, qv::UT_INTEGERPOLLED, WordAddress(10), 7);
  ASSERT_TRUE(s.RunUntilDone(second, 3000));
  ASSERT_TRUE(s.Done(first));
  for (const Dcb* request : {&first, &second}) {
    EXPECT_EQ(request->driverError, qv::DRIVER_BAD_TRANSMIT);
    EXPECT_THAT(s.LabelsOf(*request), ElementsAre("RequestTimer/SENT"));
  }
  EXPECT_EQ(s.Stats().channelStatus, 0);
  EXPECT_EQ(OnlineCount(s, system), "00 00");
}

// Six zero bytes on the line frame as a good packet from address 0. While a unit that is not there
// is asked for its status word, that packet is not its answer: the unit stays off line, the status
// request is sent again, and the init fails with 21.
TEST_F(Faults, ZerosOnTheLineDoNotBringAnAbsentUnitOnLine) {
  Start();
  const int16_t system = s.AddUnit("system");
  const size_t mark = s.WriteCount();
  s.AnswerNextInstead([](const Bytes& packet) { return IsStatusRequestTo(1, packet); }, Bytes(6, 0x00));
  Dcb& init = s.InitUnit("1");
  ASSERT_TRUE(s.RunUntilWritten([](const Bytes& packet) { return IsStatusRequestTo(1, packet); }, mark));
  host.Advance(100);  // the zeros have arrived

  EXPECT_EQ(OnlineCount(s, system), "00 00");
  ASSERT_TRUE(s.RunUntilDone(init, 10000));
  EXPECT_EQ(init.driverError, qv::DRIVER_TIMEOUT);
  const std::string status = Request(1, 0x05, "", false);
  EXPECT_THAT(s.Writes(mark), ElementsAre(status, status, status));
}

}  // namespace
