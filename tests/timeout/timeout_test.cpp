// Resends and give-ups of unanswered exchanges, and the one-second housekeeping of system messages
// and channel status, all on the fake host's virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/exchange_state.h"
#include "engine/response.h"
#include "engine/timeout.h"
#include "host/codes.h"
#include "host/host_ops.h"
#include "records/channel.h"
#include "records/unit.h"
#include "support/exchange_test.h"
#include "support/fake_host.h"

using namespace qvtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// A value read of word 100 of unit 5 as it goes over the line.
const char* const kReadPacket = "00 00 05 17 19 00 64 10 7F 00";

// Puts a channel by hand into the middle of an exchange with Sent, then advances the virtual clock
// so that the handler under test runs from its own timer. Nothing answers unless a test feeds
// ReceiveResponse itself.
class TimeOutTest : public ExchangeTest {
 protected:
  TimeOutTest() : ExchangeTest(64, 0) {}

  // The state the scheduler leaves behind when it has sent a packet and armed the time-out.
  void Sent(uint8_t transaction, Dcb* dcb, qv::Unit* target, const std::string& packet, int16_t resends) {
    const Bytes bytes = FromHex(packet);
    std::memcpy(channel->TxBuffer, bytes.data(), bytes.size());
    channel->TxLength = static_cast<int16_t>(bytes.size());
    // Drops the top bit of the function byte, so the polls sent below as 97 are remembered as 17.
    channel->LastCommand = bytes[3] & 0x7F;
    channel->CurrentTransaction = transaction;
    channel->OutstandingDcb = dcb;
    channel->OutstandingUnit = target;
    channel->ResendsLeft = resends;
    // Cleared here, so a test that wants an earlier line error must set it after calling Sent.
    channel->LastError = 0;
    channel->SendTime = host.Now();
    // While a packet is outstanding no scheduler tick is armed.
    qv::host::TimerStop(channel->RequestTimerHandle);
    // The tests below count in steps of this interval. With R resends left the exchange ends (R +
    // 1) * 2000 ms after Sent: at 2000 ms for 0 resends, at 6000 ms for 2.
    qv::host::TimerStart(channel->TimeOutTimerHandle, 2000);
  }

  FakePort& Port() { return host.Port("COM1"); }
  std::vector<std::string> Writes() {
    std::vector<std::string> writes;
    for (const Bytes& bytes : Port().writes) writes.push_back(Hex(bytes));
    return writes;
  }
  const FakeTimer& RequestTimer() const { return *host.TimerOf(channel->RequestTimerHandle); }
  const FakeTimer& TimeOutTimer() const { return *host.TimerOf(channel->TimeOutTimerHandle); }
  const FakeTimer& SysMsgTimer() const { return *host.TimerOf(channel->SysMsgTimerHandle); }

  std::vector<std::string> PacketTraceTitles() const {
    std::vector<std::string> titles;
    for (const TraceRecord& trace : host.traces) {
      // Leaves out the completion and queueing traces, which would otherwise mix with those of
      // packets.
      if (trace.title.rfind("DoReply", 0) != 0 && trace.title.rfind("AppendDCB", 0) != 0) titles.push_back(trace.title);
    }
    return titles;
  }
};

// ---- resends and the give-up ------------------------------------------------------------------

TEST_F(TimeOutTest, SilentReadIsResentTwiceThenTimesOutAndTheUnitGoesOffLine) {
  Dcb& dcb = Queue(qv::CTDRV_READ, 1, qv::UT_INTEGERPOLLED, 100 << 8);
  Sent(qv::ORT_DCB, &dcb, unit, kReadPacket, 2);
  // Values other than zero make the effects of a resend visible: 7 and 9 must turn up as a break
  // at the port, and the 3 received bytes must be discarded.
  channel->BreakTime = 7;
  channel->PauseTime = 9;
  channel->RxCount = 3;

  // One millisecond short of the interval nothing may go out; the next one brings the resend. This
  // pins the time-out to exactly 2000 ms.
  host.Advance(1999);
  EXPECT_THAT(Writes(), IsEmpty());
  host.Advance(1);
  EXPECT_THAT(Writes(), ElementsAre(kReadPacket));
  EXPECT_THAT(Port().breaks, ElementsAre(std::pair<int16_t, int16_t>(7, 9)));
  EXPECT_EQ(channel->RxCount, 0);
  EXPECT_EQ(channel->ResendsLeft, 1);
  EXPECT_EQ(channel->Stats.resentPackets, 1);
  EXPECT_TRUE(TimeOutTimer().armed);
  // lastStartMs is the interval the timer was started with, not a clock time, so it reads 2000
  // after each rearming.
  EXPECT_EQ(TimeOutTimer().lastStartMs, 2000u);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_DCB);
  EXPECT_TRUE(Queued(dcb));

  host.Advance(2000);
  EXPECT_THAT(Writes(), ElementsAre(kReadPacket, kReadPacket));
  EXPECT_EQ(channel->Stats.resentPackets, 2);
  host.Advance(1999);
  EXPECT_TRUE(Queued(dcb));

  host.Advance(1);  // 6000 ms after the first sending
  EXPECT_FALSE(Queued(dcb));
  EXPECT_EQ(dcb.driverError, 21);
  EXPECT_THAT(host.completions, ElementsAre(&dcb));
  EXPECT_THAT(Labels(), ElementsAre("TimeOut/ORT_PARREAD/ORT_PARWRITE/default"));
  EXPECT_EQ(unit->OnLine, 0);
  // The give-up neither writes nor counts as a resend, so both figures stay at 2.
  EXPECT_EQ(channel->Stats.resentPackets, 2);
  EXPECT_EQ(Writes().size(), 2u);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
  EXPECT_EQ(channel->OutstandingDcb, nullptr);
  EXPECT_FALSE(TimeOutTimer().armed);
  // Sent stopped this timer, so ending the exchange has to start it again; otherwise the scheduler
  // would get no tick to send the next request.
  EXPECT_TRUE(RequestTimer().armed);
  EXPECT_EQ(RequestTimer().lastStartMs, 750u);

  // An answer after the give-up finds nothing outstanding.
  const Bytes late = FromHex("05 0C 19 00 64 01 12 34");
  std::memcpy(channel->RxBuffer, late.data(), late.size());
  // The transaction is idle by now, so the bytes are refused with 0 and the flag of word 100 stays
  // clear.
  EXPECT_EQ(qv::ReceiveResponse(*channel, channel->RxBuffer, 5), 0);
  EXPECT_EQ(unit->WordFlags[100], 0);
}

// The same through the driver's own entry: the scheduler sends the read, nobody answers.
TEST_F(TimeOutTest, SilentUnitThroughTheDriver) {
  // With polling turned off, the read is the only packet the port sees, and Writes can be compared
  // as a whole.
  Reopen({{"TurnOffPoll", 1}});
  uint8_t value[2] = {0xEE, 0xEE};
  Dcb& read = HandIn(qv::CTDRV_READ, qv::UT_INTEGERPOLLED, 100 << 8, 1, value, 2);
  ASSERT_TRUE(Queued(read));

  host.Advance(750);
  EXPECT_THAT(Writes(), ElementsAre(kReadPacket));
  // The scheduler sent the read at 750 ms, so the resends fall at 2750 and 4750 ms, the latter
  // just reached here. The give-up follows at 6750 ms.
  host.Advance(4000);
  EXPECT_THAT(Writes(), ElementsAre(kReadPacket, kReadPacket, kReadPacket));
  EXPECT_TRUE(Queued(read));
  host.Advance(2000);
  EXPECT_FALSE(Queued(read));
  EXPECT_EQ(read.driverError, 21);
  EXPECT_EQ(read.hostError, 8200);
  EXPECT_EQ(unit->OnLine, 0);
  // Only the first sending counts as sent and the repeats are counted apart: 1 + 2 makes the 3
  // writes at the port.
  EXPECT_EQ(channel->Stats.sentPackets, 1);
  EXPECT_EQ(channel->Stats.resentPackets, 2);
  EXPECT_EQ(Writes().size(), 3u);
}

// Failures of the port during resends, or noticed after the last sending, replace 21.
TEST_F(TimeOutTest, GiveUpReportsTheLastErrorOfTheLine) {
  // shortOnResend is the number of the resend, 1 or 2, that the port cuts by one byte.
  // errorAfterLastSend is put into LastError once both resends are out.
  struct Case {
    const char* name;
    int shortOnResend;  // 0: none
    int32_t errorAfterLastSend;
    int code;
  } cases[] = {
      {"short write on the first resend only", 1, 0, 21},
      {"short write on the last resend", 2, 0, 10},
      {"receive overflow after the last resend", 0, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Port().writes.clear();
    // The case before took the unit off line, so it is put back for the check at the end of this
    // one.
    unit->OnLine = 1;
    const int32_t sendErrors = channel->Stats.sendErrors;
    Dcb& dcb = Queue(qv::CTDRV_READ, 1, qv::UT_INTEGERPOLLED, 100 << 8);
    Sent(qv::ORT_DCB, &dcb, unit, kReadPacket, 2);
    for (int resend = 1; resend <= 2; ++resend) {
      Port().shortWriteBy = resend == c.shortOnResend ? 1 : 0;
      host.Advance(2000);
      // Each resend sets LastError afresh. A short first resend leaves 10, the complete second one
      // returns it to 0, and the give-up then reports the plain 21. Only an error that is still
      // there at the end replaces 21.
      EXPECT_EQ(channel->LastError, resend == c.shortOnResend ? 10 : 0) << "resend " << resend;
    }
    Port().shortWriteBy = 0;
    // Written after the last resend, since another sending would overwrite it.
    if (c.errorAfterLastSend) channel->LastError = c.errorAfterLastSend;
    host.Advance(2000);
    EXPECT_EQ(dcb.driverError, c.code);
    EXPECT_EQ(unit->OnLine, 0);
    // A short resend shows in LastError but does not raise the send-error count.
    EXPECT_EQ(channel->Stats.sendErrors, sendErrors);
    EXPECT_EQ(Writes().size(), 2u);
  }
}

TEST_F(TimeOutTest, SilentRequestToTheSystemUnitCompletesWithoutError) {
  systemUnit->OnLine = 1;
  Dcb& dcb = Queue(qv::CTDRV_READ, 0, qv::UT_INTEGERPOLLED, 100 << 8);
  // Differs from kReadPacket in the address byte, 00 instead of 05, and therefore in the check
  // byte: 7F ^ 05 = 7A.
  Sent(qv::ORT_DCB, &dcb, systemUnit, "00 00 00 17 19 00 64 10 7A 00", 0);
  host.Advance(2000);
  EXPECT_FALSE(Queued(dcb));
  // Silence of the system unit is no failure: the request is completed with 0 and the unit stays
  // on line, where the same silence from unit 5 gives 21.
  EXPECT_EQ(dcb.driverError, 0);
  EXPECT_EQ(systemUnit->OnLine, 1);
  EXPECT_THAT(Labels(), ElementsAre("TimeOut/ORT_PARREAD/ORT_PARWRITE/default"));
}

// A UT_PROGRAM write is made on the system unit; its packet goes to the unit the text names.
TEST_F(TimeOutTest, SilentProgramTargetFailsTheProgramWrite) {
  systemUnit->OnLine = 1;
  Dcb& dcb = Queue(qv::CTDRV_WRITE, 0, qv::UT_PROGRAM, 0, 7);
  // The Dcb belongs to unit 0 but the outstanding unit is 5. The time-out has to go by the
  // outstanding unit; going by the Dcb would complete the write with 0, as in the test above.
  Sent(qv::ORT_PROGRAM, &dcb, unit, "00 00 05 0F 07 0A 00", 0);
  host.Advance(2000);
  EXPECT_FALSE(Queued(dcb));
  EXPECT_EQ(dcb.driverError, 21);
  EXPECT_EQ(unit->OnLine, 0);
  EXPECT_EQ(systemUnit->OnLine, 1);
  EXPECT_THAT(Labels(), ElementsAre("TimeOut/ORT_PARREAD/ORT_PARWRITE/default"));
}

TEST_F(TimeOutTest, WithdrawnRequestIsNotCompletedButTheExchangeEnds) {
  Dcb& dcb = Queue(qv::CTDRV_READ, 1, qv::UT_INTEGERPOLLED, 100 << 8);
  // The null Dcb stands for the withdrawn request. The one still in the queue must not be
  // completed in its place.
  Sent(qv::ORT_DCB, nullptr, unit, kReadPacket, 0);
  host.Advance(2000);
  EXPECT_TRUE(Queued(dcb));
  EXPECT_TRUE(host.completions.empty());
  EXPECT_THAT(Labels(), IsEmpty());
  // With no request left to fail, the silence is not held against the unit either.
  EXPECT_EQ(unit->OnLine, 1);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
  EXPECT_TRUE(RequestTimer().armed);
}

TEST_F(TimeOutTest, SetPointTimeOut) {
  for (int32_t lastError : {0, 10}) {
    SCOPED_TRACE(lastError);
    host.traces.clear();
    Dcb& dcb = Queue(qv::CTDRV_WRITE, 0, qv::UT_SETP, 0);
    Sent(qv::ORT_SETP, &dcb, unit, "00 00 05 0F 2D 00 FB 01 01 00 55 55 55 F8 00", 0);
    // Set after Sent, which clears it. With no resends left nothing overwrites it before the
    // give-up, so 10 is reported as it is and 0 turns into 21.
    channel->LastError = lastError;
    host.Advance(2000);
    EXPECT_EQ(dcb.driverError, lastError ? lastError : 21);
    EXPECT_THAT(Labels(), ElementsAre("TimeOut/ORT_SETP"));
    // Unlike a silent read, a silent set point leaves the unit on line.
    EXPECT_EQ(unit->OnLine, 1);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
  }
  host.traces.clear();
  // Without a Dcb there is nothing to complete, so no label may appear, yet the channel must still
  // become idle.
  Sent(qv::ORT_SETP, nullptr, unit, "00 00 05 0F 2D 00 FB 01 01 00 55 55 55 F8 00", 0);
  host.Advance(2000);
  EXPECT_THAT(Labels(), IsEmpty());
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
}

// A UT_ISD/UT_RSD request is made on the system unit but its exchange goes to the selected unit:
// the time-out judges that unit, and a parameter transfer ends with its owner.
TEST_F(TimeOutTest, ParameterTimeOutJudgesTheUnitThatWasAsked) {
  // ownUnit is the slot the Dcb is queued on, 0 for the system unit. The exchange goes to unit 5
  // in each case, so the outcome must not depend on ownUnit.
  struct Case {
    const char* name;
    uint8_t transaction;
    int8_t cmd;
    int32_t utype;
    int16_t ownUnit;
  } cases[] = {
      {"UT_ISD read", qv::ORT_PARREAD, qv::CTDRV_READ, qv::UT_ISD, 0},
      {"UT_RSD write", qv::ORT_PARWRITE, qv::CTDRV_WRITE, qv::UT_RSD, 0},
      {"UT_IPAR read", qv::ORT_PARREAD, qv::CTDRV_READ, qv::UT_IPAR, 1},
      {"UT_IPARLIST write", qv::ORT_PARWRITE, qv::CTDRV_WRITE, qv::UT_IPARLIST, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.traces.clear();
    systemUnit->OnLine = 1;
    unit->OnLine = 1;
    // The three numbers pack to 0x020301, the bytes 02 03 01 found in the packet below.
    Dcb& dcb = Queue(c.cmd, c.ownUnit, c.utype, (2u << 16) | (3u << 8) | 1u, 7);
    channel->ParamReadActive = c.transaction == qv::ORT_PARREAD;
    channel->ParamWriteActive = c.transaction == qv::ORT_PARWRITE;
    channel->ParamOwner = &dcb;
    // The write cases can use this same packet because no resends are left and it is not put on
    // the line.
    Sent(c.transaction, &dcb, unit, "00 00 05 17 2A 00 FD 02 03 01 01 55 C5 00", 0);
    host.Advance(2000);
    EXPECT_FALSE(Queued(dcb));
    EXPECT_EQ(dcb.driverError, 21);
    EXPECT_EQ(unit->OnLine, 0);
    EXPECT_EQ(systemUnit->OnLine, 1);
    EXPECT_EQ(channel->ParamReadActive, 0);
    EXPECT_EQ(channel->ParamWriteActive, 0);
    // The owner must be cleared along with the flags, or it would go on pointing at a Dcb that is
    // already completed.
    EXPECT_EQ(channel->ParamOwner, nullptr);
    EXPECT_THAT(Labels(), ElementsAre("TimeOut/ORT_PARREAD/ORT_PARWRITE/default"));
  }
}

TEST_F(TimeOutTest, ClockBroadcastGoesOutThreeTimesAndEndsSilently) {
  const char* broadcast = "00 00 FF 0D 1E 07 0E 05 09 E9 00";
  channel->Stats.sentPackets = 1;  // the first sending, counted by the scheduler
  // A broadcast to address FF has neither a Dcb nor a unit, so the handler has to cope with both
  // pointers being null.
  Sent(qv::ORT_GLOBALRTCSET, nullptr, nullptr, broadcast, 2);
  host.Advance(6000);
  EXPECT_THAT(Writes(), ElementsAre(broadcast, broadcast));
  // Repeats of the broadcast are counted as packets sent, 1 + 2 = 3, and not as resends. They go
  // out at 2000 and 4000 ms, and the exchange ends at 6000 ms.
  EXPECT_EQ(channel->Stats.sentPackets, 3);
  EXPECT_EQ(channel->Stats.resentPackets, 0);
  EXPECT_TRUE(host.completions.empty());
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
  EXPECT_TRUE(RequestTimer().armed);
  EXPECT_EQ(systemUnit->OnLine, 1);
  EXPECT_EQ(unit->OnLine, 1);
}

// ---- rejected polls ---------------------------------------------------------------------------

TEST_F(TimeOutTest, SilentPollsTakeAUnitOffLine) {
  // With a limit of 6 the sixth silent poll takes the unit off line. Polls 7 and 8 are silent too,
  // but a unit that is off line is not counted, so both counters stay at 6. A limit of 0 turns off
  // both the counting and the going off line.
  struct Case {
    int16_t rejectedBeforeOffLine;
    std::vector<int> rejectedAfterEachPoll;
    int offLineFromPoll;  // 0: never
  } cases[] = {
      {6, {1, 2, 3, 4, 5, 6, 6, 6}, 6},
      {1, {1, 1, 1}, 1},
      {0, {0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rejectedBeforeOffLine);
    channel->RejectedPollsBeforeOffLine = c.rejectedBeforeOffLine;
    channel->Stats.rejectedPolls = 0;
    unit->MissedPolls = 0;
    unit->OnLine = 1;
    // Counts from 1 to match offLineFromPoll, hence the poll - 1 when the expected counts are
    // looked up.
    for (size_t poll = 1; poll <= c.rejectedAfterEachPoll.size(); ++poll) {
      SCOPED_TRACE(poll);
      Sent(qv::ORT_EVENTPOLL, nullptr, unit, "00 00 05 97 07 92 00", 0);
      host.Advance(2000);
      EXPECT_EQ(channel->Stats.rejectedPolls, c.rejectedAfterEachPoll[poll - 1]);
      EXPECT_EQ(unit->MissedPolls, c.rejectedAfterEachPoll[poll - 1]);
      EXPECT_EQ(unit->OnLine, c.offLineFromPoll && int(poll) >= c.offLineFromPoll ? 0 : 1);
      // An unanswered poll counts as the last poll as well, timed at its give-up and not at its
      // sending.
      EXPECT_EQ(channel->LastPollTime, host.Now());
      EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
    }
  }
  EXPECT_THAT(Writes(), IsEmpty());  // a poll is never sent again
}

TEST_F(TimeOutTest, ReportingUnitComesBackAndIsCountedAgain) {
  channel->RejectedPollsBeforeOffLine = 2;
  for (int poll = 0; poll < 3; ++poll) {
    Sent(qv::ORT_EVENTPOLL, nullptr, unit, "00 00 05 97 07 92 00", 0);
    host.Advance(2000);
  }
  EXPECT_EQ(unit->OnLine, 0);
  // Three polls went unanswered, but the third found the unit already off line and was not
  // counted.
  EXPECT_EQ(channel->Stats.rejectedPolls, 2);

  // The unit answers a poll with a mode-change message to mode 0.
  Sent(qv::ORT_EVENTPOLL, nullptr, unit, "00 00 05 97 07 92 00", 0);
  const Bytes answer = FromHex("05 0C 2A 00 FE 01 11 00 00 55");
  std::memcpy(channel->RxBuffer, answer.data(), answer.size());
  // Any earlier misses are forgotten here: the accepted message puts the unit back on line and
  // returns MissedPolls to 0.
  EXPECT_EQ(qv::ReceiveResponse(*channel, channel->RxBuffer, 7), 1);
  EXPECT_EQ(unit->OnLine, 1);
  EXPECT_EQ(unit->MissedPolls, 0);

  Sent(qv::ORT_EVENTPOLL, nullptr, unit, "00 00 05 97 07 92 00", 0);
  host.Advance(2000);
  // The channel's total runs on, 2 + 1 = 3, while the unit's own count starts again at 1. That is
  // below the limit of 2, so the unit stays on line.
  EXPECT_EQ(channel->Stats.rejectedPolls, 3);
  EXPECT_EQ(unit->MissedPolls, 1);
  EXPECT_EQ(unit->OnLine, 1);
}

// ---- traces of resends ------------------------------------------------------------------------

TEST_F(TimeOutTest, ResendIsTracedForTheDeviceShown) {
  // 0 shows the packets of all devices; another value shows only those to that address. The packet
  // goes to 5, so 5 is traced and 6 is not.
  struct Case {
    uint8_t debugOnlyThisDevice;
    bool traced;
  } cases[] = {{0, true}, {5, true}, {6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.debugOnlyThisDevice));
    host.traces.clear();
    channel->DebugOnlyThisDevice = c.debugOnlyThisDevice;
    channel->ShowTraceDataOnly = 1;  // read requests are traced on resends all the same
    // Sent without a Dcb, so no completion trace is added and exactly one trace is expected.
    Sent(qv::ORT_DCB, nullptr, unit, kReadPacket, 1);
    host.Advance(2000);
    if (c.traced) {
      ASSERT_EQ(host.traces.size(), 1u);
      EXPECT_EQ(host.traces[0].title.rfind("Request from Citect", 0), 0u) << host.traces[0].title;
      EXPECT_EQ(Hex(host.traces[0].data), kReadPacket);
    } else {
      EXPECT_THAT(PacketTraceTitles(), IsEmpty());
    }
    host.Advance(2000);  // give up
  }
}

// ---- system-message housekeeping --------------------------------------------------------------

TEST_F(TimeOutTest, AcknowledgedCodeClearsOnTheFifthTickAfterItsRead) {
  // Zeroed, so its InUse is 0. The countdown has to pass over slots that are not in use, and the
  // values put here must outlast all six ticks.
  qv::Unit& freeSlot = channel->Units[2];
  std::memset(&freeSlot, 0, sizeof freeSlot);
  freeSlot.SysMsgState[3] = 2;
  freeSlot.SysMsgHold[3] = 5;
  unit->SysMsgState[3] = 2;  // read by the host
  unit->SysMsgHold[3] = 5;
  unit->SysMsgState[4] = 1;  // raised, not yet read
  unit->SysMsgHold[4] = 5;
  // Acknowledged with nothing left to wait for, so the first tick clears it.
  unit->SysMsgState[31] = 2;
  unit->SysMsgHold[31] = 0;
  qv::host::TimerStart(channel->SysMsgTimerHandle, 1000);
  const int startsBefore = SysMsgTimer().starts;
  for (int tick = 1; tick <= 6; ++tick) {
    SCOPED_TRACE(tick);
    host.Advance(1000);
    EXPECT_EQ(unit->SysMsgState[3], tick < 5 ? 2 : 0);
    // Falls from 5 to 0 over five ticks, and the state is cleared on the tick that reaches 0. On
    // the sixth it stays at 0 instead of going negative.
    EXPECT_EQ(unit->SysMsgHold[3], std::max(0, 5 - tick));
    // An unread code does not age: its hold keeps the full 5 until the host has read it.
    EXPECT_EQ(unit->SysMsgState[4], 1);
    EXPECT_EQ(unit->SysMsgHold[4], 5);
    EXPECT_EQ(unit->SysMsgState[31], 0);
    EXPECT_EQ(freeSlot.SysMsgState[3], 2);
    EXPECT_EQ(freeSlot.SysMsgHold[3], 5);
    EXPECT_TRUE(SysMsgTimer().armed);
    EXPECT_EQ(SysMsgTimer().lastStartMs, 1000u);
    // The handler restarts its timer once for each tick; without that the housekeeping would stop
    // after the first.
    EXPECT_EQ(SysMsgTimer().starts, startsBefore + tick);
  }
}

// The host reads a raised code (which acknowledges it) and it clears five housekeeping ticks later.
TEST_F(TimeOutTest, CodeReadByTheHostExpiresAfterSysMsgDelay) {
  Reopen({{"TurnOffPoll", 1}, {"SysMsgDelay", 5000}});
  // The parameter is in milliseconds and is kept as a number of one-second ticks: 5000 becomes 5.
  ASSERT_EQ(channel->SysMsgDelay, 5);
  unit->SysMsgState[3] = 1;
  unit->SysMsgHold[3] = 5;
  uint8_t flag[2] = {0, 0};
  Dcb& read = HandIn(qv::CTDRV_READ, qv::UT_SYSMSGD, (5u << 16) | (3u << 8), 1, flag, 2);
  host.Advance(750);  // the scheduler's first tick answers the read
  ASSERT_FALSE(Queued(read));
  EXPECT_EQ(Hex(flag, 2), "FF FF");
  // The read itself moves the state from 1 to 2, and that starts the countdown. The hold is still
  // 5 here and is down to 1 after four ticks.
  EXPECT_EQ(unit->SysMsgState[3], 2);
  host.Advance(4249);  // four housekeeping ticks, at 1000 to 4000 ms after InitChannel
  EXPECT_EQ(unit->SysMsgState[3], 2);
  EXPECT_EQ(unit->SysMsgHold[3], 1);
  host.Advance(1);  // the fifth
  EXPECT_EQ(unit->SysMsgState[3], 0);
}

TEST_F(TimeOutTest, ChannelStatusDuringAndAfterTheStartUpOffLineTime) {
  EXPECT_EQ(channel->StartupOffLineTime, 0);
  Reopen({{"StartupOffLineTime", 10000}, {"TurnOffPoll", 1}});
  ASSERT_EQ(channel->StartupOffLineTime, 10);
  for (int tick = 1; tick <= 10; ++tick) {
    host.Advance(1000);
    // The status is still 2 on the tenth tick, the one that brings the remaining time to 0. It
    // changes to 1 on the eleventh.
    EXPECT_EQ(channel->Stats.channelStatus, 2) << "tick " << tick;
    EXPECT_EQ(channel->StartupOffLineTime, 10 - tick);
  }
  host.Advance(1000);
  EXPECT_EQ(channel->Stats.channelStatus, 1);
  qv::StoreChannelEnabled(*channel, 0);
  // Enabling and disabling show in the status only at the next housekeeping tick.
  host.Advance(1000);
  EXPECT_EQ(channel->Stats.channelStatus, 0);
  qv::StoreChannelEnabled(*channel, 1);
  host.Advance(1000);
  EXPECT_EQ(channel->Stats.channelStatus, 1);
  // Enabling the channel again does not start another start-up period, so the status goes straight
  // from 0 to 1.
  EXPECT_EQ(channel->StartupOffLineTime, 0);
}

TEST_F(TimeOutTest, HandlersWriteTheirEnterAndExitLines) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // A fatal assertion inside a helper leaves only the helper; this wrapper makes the test stop as
  // well.
  ASSERT_NO_FATAL_FAILURE(ReopenLoggingTo(dir.path));
  Sent(qv::ORT_DCB, nullptr, unit, kReadPacket, 1);
  host.Advance(2000);  // a resend
  host.Advance(2000);  // the give-up
  qv::SysMsgCleanTimer(number);
  EXPECT_THAT(Messages(LogLines(dir.path), {"TimeOut", "SysMsgCleanTimer"}),
              ElementsAre("Enter TimeOut", "Exit TimeOut", "Enter TimeOut", "Exit TimeOut", "Enter SysMsgCleanTimer",
                          "Exit SysMsgCleanTimer"));
  // The log has to be closed before dir goes out of scope at the end of the test.
  CloseAndStopLogging();
}

TEST_F(TimeOutTest, TimersOfAClosedChannelDoNothing) {
  const int16_t closed = number;
  Dcb close = FakeHost::MakeDcb(12, number);
  FakeHost::Call(close);
  ASSERT_EQ(qv::ChannelAt(closed), nullptr);
  qv::TimeOut(closed);
  qv::SysMsgCleanTimer(closed);
  // A negative number can be no slot, so it has to be turned away before it is used as an index.
  qv::TimeOut(-1);
  qv::SysMsgCleanTimer(300);
  EXPECT_THAT(Writes(), IsEmpty());
}

}  // namespace
