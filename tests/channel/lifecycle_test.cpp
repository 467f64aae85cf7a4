/*
 * Takes a channel through its life, from opening and initialising to binding units, cancelling,
 * stopping and closing, and checks both the replies and the records behind them. The fixture sends
 * requests as Dcbs with a command number through the fake host, then reads the channel, its units
 * and its queue directly. Open has to come first, because it sets the channel pointer that the
 * other helpers use. Requests that stay queued are held by address, so the fixture owns them
 * together with their parameter blocks. The close tests add a completion routine that notes the
 * process state at the moment of the Reply.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diag/log.h"
#include "engine/exchange_state.h"
#include "host/codes.h"
#include "records/channel.h"
#include "records/unit.h"
#include "support/fake_host.h"

using namespace qvtest;

namespace {

// The InitUnit parameter block: the address text's pointer at byte 14, pointer-sized.
struct InitUnitBlock {
  // Offset 14 does not suit a pointer's alignment, hence raw bytes and memcpy. Only the pointer is
  // stored, so the text must live as long as the request; string literals do.
  uint8_t bytes[14 + sizeof(const char*)] = {};
  explicit InitUnitBlock(const char* text) { std::memcpy(bytes + 14, &text, sizeof text); }
};

class LifecycleTest : public ::testing::Test {
 protected:
  // A test may call this more than once, even for the same port. channel then points to the newest
  // record, and a test that needs an earlier one keeps the returned reference.
  qv::Channel& Open(int16_t unitCount = 8) {
    Dcb open = host.OpenChannel("COM1", unitCount);
    EXPECT_EQ(open.driverError, 0);
    qv::Channel* opened = qv::ChannelAt(open.channel);
    EXPECT_NE(opened, nullptr);
    // The fake host hands out unit memory uninitialised; a host gives it zeroed.
    std::memset(opened->Units, 0, sizeof(qv::Unit) * static_cast<size_t>(unitCount));
    channel = opened;
    return *opened;
  }

  // The Dcb lives as long as the test: a bound unit's init request stays queued.
  Dcb& InitUnit(const char* text) {
    // Both vectors hold pointers, so when they grow the blocks and Dcbs stay at the addresses the
    // driver was given.
    blocks.emplace_back(new InitUnitBlock(text));
    dcbs.push_back(std::make_unique<Dcb>(FakeHost::MakeDcb(3, channel->ChannelNumber)));
    Dcb& dcb = *dcbs.back();
    dcb.buf = blocks.back()->bytes;
    // No record has index -1, so an index found here afterwards was set by the driver when it
    // bound the unit.
    dcb.unitIndex = -1;
    FakeHost::Call(dcb);
    return dcb;
  }

  // Meant for requests that are answered within the call, since the Dcb is a local handed back by
  // value. The commands sent this way are 2 to initialise the channel, 10 to stop a unit, 11 to
  // stop the channel and 12 to close it.
  Dcb Command(int8_t cmd, int16_t unitIndex = 0) {
    Dcb dcb = FakeHost::MakeDcb(cmd, channel->ChannelNumber);
    dcb.unitIndex = unitIndex;
    FakeHost::Call(dcb);
    return dcb;
  }

  void InstallTraceSink() {
    host.traces.clear();
    Dcb dcb = FakeHost::MakeDcb(15, channel->ChannelNumber);
    // Command 15 takes the trace sink in the field that otherwise carries the completion routine.
    dcb.completion = QvCompletionFromTraceSink(RecordTrace);
    FakeHost::Call(dcb);
  }

  std::vector<Dcb*> Queue() const { return FakeHost::QueueContents(channel->Queue); }

  FakeHost host;
  qv::Channel* channel = nullptr;
  std::vector<std::unique_ptr<InitUnitBlock>> blocks;
  std::vector<std::unique_ptr<Dcb>> dcbs;
};

TEST_F(LifecycleTest, InitChannelStartsThreeTimersWhateverPortInitSays) {
  for (int16_t status : {int16_t(0), int16_t(7)}) {
    SCOPED_TRACE(status);
    host.ints["CacheCleanTime"] = 60000;
    host.Port("COM1").initStatus = status;
    Open();
    // Drops what opening left behind, so the count below belongs to InitChannel alone.
    host.completions.clear();
    Dcb dcb = Command(2);
    // The port's status comes back as driverError, 7 in the second round, and any status but 0
    // goes with hostError 8200. The timers below must run in both rounds.
    EXPECT_EQ(dcb.driverError, status);
    EXPECT_EQ(dcb.hostError, status == 0 ? 0 : 8200);
    EXPECT_EQ(host.completions.size(), 1u);
    const FakeTimer* request = host.TimerOf(channel->RequestTimerHandle);
    const FakeTimer* cache = host.TimerOf(channel->CacheCleanTimerHandle);
    const FakeTimer* sysMsg = host.TimerOf(channel->SysMsgTimerHandle);
    const FakeTimer* timeOut = host.TimerOf(channel->TimeOutTimerHandle);
    ASSERT_TRUE(request && cache && sysMsg && timeOut);
    EXPECT_TRUE(request->armed);
    EXPECT_EQ(request->lastStartMs, 750u);
    EXPECT_TRUE(cache->armed);
    EXPECT_EQ(cache->lastStartMs, 60000u);
    EXPECT_TRUE(sysMsg->armed);
    EXPECT_EQ(sysMsg->lastStartMs, 1000u);
    // The fourth timer exists, but InitChannel leaves it stopped.
    EXPECT_FALSE(timeOut->armed);
    // Closed so that the next round starts from a freshly opened channel.
    Dcb close = Command(12);
    EXPECT_EQ(close.driverError, 0);
  }
}

TEST_F(LifecycleTest, InitUnitAddressTexts) {
  // A number from 1 to 254 is accepted, with blanks or a plus sign in front and any text behind.
  // 4294967308 is 2^32 + 12 and must be refused, where a value cut to 32 bits would bind unit 12.
  // Address 0 is reached by name only, and the name allows no blanks or further letters.
  struct Case {
    const char* text;
    int32_t code;
    int address;  // bound address, -1 none
  } cases[] = {
      {"12", 0, 12},       {"0", 22, -1},          {"255", 22, -1},      {"abc", 22, -1},     {"", 22, -1},
      {"1", 0, 1},         {"254", 0, 254},        {"  42 rest", 0, 42}, {"7x", 0, 7},        {"+9", 0, 9},
      {"-3", 22, -1},      {"4294967308", 22, -1}, {"00012", 0, 12},     {"SYSTEM", 0, 0},    {"System", 0, 0},
      {"system ", 22, -1}, {"systems", 22, -1},    {"sys", 22, -1},      {" system", 22, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Open();
    host.completions.clear();
    Dcb& dcb = InitUnit(c.text);
    if (c.code == 0) {
      // Bound and handed to AppendDcb: queued for the init sequence, no reply yet.
      EXPECT_EQ(dcb.unitIndex, 0);
      EXPECT_EQ(dcb.pending, 1);
      EXPECT_TRUE(host.completions.empty());
      EXPECT_EQ(Queue(), std::vector<Dcb*>{&dcb});
      EXPECT_EQ(channel->Units[0].InUse, 1);
      EXPECT_EQ(channel->Units[0].UnitAddress, c.address);
      EXPECT_EQ(channel->SystemUnitActive, c.address == 0 ? 1 : 0);
      // Command 7 on the same Dcb cancels it. Closing leaves the queue as it is, so the request is
      // withdrawn before the channel goes.
      dcb.cmd = 7;
      FakeHost::Call(dcb);
    } else {
      EXPECT_EQ(dcb.driverError, c.code);
      EXPECT_EQ(dcb.hostError, 8200);
      EXPECT_EQ(dcb.pending, 0);
      EXPECT_EQ(host.completions.size(), 1u);
      EXPECT_TRUE(Queue().empty());
      EXPECT_EQ(channel->Units[0].InUse, 0);
      EXPECT_EQ(channel->SystemUnitActive, 0);
    }
    Command(12);
  }
}

TEST_F(LifecycleTest, InitUnitWithoutAnAddressTextIs22) {
  Open();
  // The address can be missing in two ways, with no parameter block at all or with a block whose
  // text pointer is null. Both give the same code.
  Dcb noBlock = FakeHost::MakeDcb(3, channel->ChannelNumber);
  FakeHost::Call(noBlock);
  EXPECT_EQ(noBlock.driverError, 22);
  Dcb& noText = InitUnit(nullptr);
  EXPECT_EQ(noText.driverError, 22);
  EXPECT_TRUE(Queue().empty());
}

TEST_F(LifecycleTest, BindingAgainKeepsTheRecordAndItsCache) {
  Open();
  Dcb& first = InitUnit("12");
  Dcb& other = InitUnit("13");
  ASSERT_EQ(first.unitIndex, 0);
  ASSERT_EQ(other.unitIndex, 1);
  qv::Unit& unit = channel->Units[0];
  // Marks in the record that would be lost if binding the address again cleared it.
  unit.Words[100][0] = 0x12;
  unit.WordFlags[100] = qv::WORD_VALID;
  unit.OnLine = 1;
  // The blank in front is skipped, so this is address 12 again and finds record 0. The request
  // itself is still queued behind the other two.
  Dcb& again = InitUnit(" 12");
  EXPECT_EQ(again.unitIndex, 0);
  EXPECT_EQ(unit.Words[100][0], 0x12);
  EXPECT_EQ(unit.WordFlags[100], qv::WORD_VALID);
  EXPECT_EQ(unit.OnLine, 1);
  EXPECT_EQ(Queue(), (std::vector<Dcb*>{&first, &other, &again}));
}

TEST_F(LifecycleTest, AFreeRecordThatHoldsTheAddressIsClearedAndTaken) {
  Open();
  InitUnit("12");
  // Record 1 is free and, zeroed, holds address 0: the system unit takes it, cleared.
  channel->Units[1].Words[3][0] = 0x77;
  channel->Units[1].MissedPolls = 4;
  Dcb& system = InitUnit("system");
  EXPECT_EQ(system.unitIndex, 1);
  EXPECT_EQ(channel->Units[1].Words[3][0], 0);
  EXPECT_EQ(channel->Units[1].MissedPolls, 0);
  EXPECT_EQ(channel->Units[1].InUse, 1);
  EXPECT_EQ(channel->SystemUnitActive, 1);
  // A free record found by the second pass is cleared as well.
  channel->Units[2].Words[9][1] = 0x55;
  // Address 99 keeps the search by address from matching this record for unit 20, so it is taken
  // only as the first free one.
  channel->Units[2].UnitAddress = 99;
  Dcb& next = InitUnit("20");
  EXPECT_EQ(next.unitIndex, 2);
  EXPECT_EQ(channel->Units[2].Words[9][1], 0);
  EXPECT_EQ(channel->Units[2].UnitAddress, 20);
}

TEST_F(LifecycleTest, InitUnitWithEveryRecordTakenIs26) {
  // Two records only, so the third address finds neither a match nor a free record. Its request is
  // answered at once and never joins the two in the queue.
  Open(2);
  InitUnit("1");
  InitUnit("2");
  host.completions.clear();
  Dcb& third = InitUnit("3");
  EXPECT_EQ(third.driverError, 26);
  EXPECT_EQ(third.hostError, 8200);
  EXPECT_EQ(host.completions.size(), 1u);
  EXPECT_EQ(Queue().size(), 2u);
  // An address already bound still finds its record.
  Dcb& again = InitUnit("2");
  EXPECT_EQ(again.driverError, 0);
  EXPECT_EQ(again.unitIndex, 1);
}

TEST_F(LifecycleTest, InitUnitDuringTheStartUpTimeIs23) {
  host.ints["StartupOffLineTime"] = 3000;
  host.ints["ShowTraceExtended"] = 1;
  Open();
  InstallTraceSink();
  // The setting of 3000 is held as 3 in the channel.
  EXPECT_EQ(channel->StartupOffLineTime, 3);
  Dcb& dcb = InitUnit("12");
  EXPECT_EQ(dcb.driverError, 23);
  EXPECT_EQ(dcb.hostError, 8200);
  // Refused before a record is taken, in contrast to the disabled channel in the next test, where
  // the unit is already bound when the request is turned down.
  EXPECT_EQ(channel->Units[0].InUse, 0);
  EXPECT_TRUE(Queue().empty());
  ASSERT_FALSE(host.traces.empty());
  const std::string text(host.traces.back().data.begin(), host.traces.back().data.end());
  EXPECT_NE(text.find(" desc: InitUnit/StartupOffLine"), std::string::npos) << text;
}

TEST_F(LifecycleTest, InitUnitOnADisabledChannelBindsButFailsInAppendDcb) {
  Open();
  qv::StoreChannelEnabled(*channel, 0);
  Dcb& dcb = InitUnit("12");
  EXPECT_EQ(dcb.driverError, 23);
  EXPECT_EQ(dcb.unitIndex, 0);
  // Binding comes before queueing and is not undone when AppendDcb refuses, so the caller gets an
  // error together with a valid index.
  EXPECT_EQ(channel->Units[0].InUse, 1);
  EXPECT_TRUE(Queue().empty());
}

TEST_F(LifecycleTest, StopUnit) {
  Open();
  Dcb& system = InitUnit("SYSTEM");
  Dcb& twelve = InitUnit("12");
  ASSERT_EQ(system.unitIndex, 0);
  ASSERT_EQ(twelve.unitIndex, 1);
  channel->Units[0].Words[5][0] = 0x44;
  host.completions.clear();
  Dcb stop = Command(10, 0);
  EXPECT_EQ(stop.driverError, 0);
  EXPECT_EQ(stop.hostError, 0);
  EXPECT_EQ(host.completions.size(), 1u);
  EXPECT_EQ(channel->SystemUnitActive, 0);
  const qv::Unit zero{};
  // The whole record has to be zero, cached words included, since a free record is later matched
  // by the address it holds.
  EXPECT_EQ(std::memcmp(&channel->Units[0], &zero, sizeof zero), 0);
  EXPECT_EQ(channel->Units[1].InUse, 1);
  // The unit's requests stay queued until cancelled or drained.
  EXPECT_EQ(Queue().size(), 2u);

  // Index 0 was stopped just above and is no longer in use. 8 is one past the last of the eight
  // records, and -1 and 300 lie further outside.
  for (int16_t index : {int16_t(0), int16_t(8), int16_t(-1), int16_t(300)}) {
    SCOPED_TRACE(index);
    Dcb refused = Command(10, index);
    EXPECT_EQ(refused.driverError, 22);
    EXPECT_EQ(refused.hostError, 8200);
  }
  EXPECT_EQ(channel->Units[1].InUse, 1);
}

TEST_F(LifecycleTest, StopUnitDropsASelectionOfTheRecordItClears) {
  Open();
  InitUnit("system");
  InitUnit("12");
  InitUnit("13");
  qv::Unit* twelve = &channel->Units[1];
  qv::Unit* thirteen = &channel->Units[2];
  // Both selections are set by hand, each to a different unit, to show that stopping a unit drops
  // only the one that points at its record.
  channel->IsaValid = 1;
  channel->IsaUnit = twelve;
  channel->RsaValid = 1;
  channel->RsaUnit = thirteen;
  Command(10, 1);
  EXPECT_EQ(channel->IsaValid, 0);
  EXPECT_EQ(channel->IsaUnit, nullptr);
  EXPECT_EQ(channel->RsaValid, 1);
  EXPECT_EQ(channel->RsaUnit, thirteen);
  // The freed record goes to another address: no selection leads to it.
  Dcb& other = InitUnit("40");
  EXPECT_EQ(other.unitIndex, 1);
  EXPECT_NE(channel->IsaUnit, &channel->Units[1]);
  Command(10, 2);
  EXPECT_EQ(channel->RsaValid, 0);
  EXPECT_EQ(channel->RsaUnit, nullptr);
}

TEST_F(LifecycleTest, StopChannelDrainsTheQueueWithoutReplies) {
  host.ints["ShowTraceExtended"] = 1;
  Open();
  InstallTraceSink();
  Dcb& a = InitUnit("12");
  Dcb b = FakeHost::MakeDcb(4, channel->ChannelNumber);
  Dcb c = FakeHost::MakeDcb(5, channel->ChannelNumber);
  for (Dcb* dcb : {&b, &c}) {
    dcb->unitIndex = 0;
    dcb->utype = qv::UT_INTEGERPOLLED;
    dcb->dataType = qv::DT_INT16;
    FakeHost::Call(*dcb);
  }
  ASSERT_EQ(Queue().size(), 3u);
  EXPECT_EQ(channel->Stats.outstandingDcbs, 3);
  for (Dcb* dcb : {&a, &b, &c}) {
    // Values the driver would not leave here by itself. They must survive, which shows that
    // draining writes hostError and pending but not driverError or timeStamp.
    dcb->driverError = 55;
    dcb->timeStamp = 1234;
  }
  host.completions.clear();
  host.traces.clear();
  Dcb stop = Command(11);
  for (Dcb* dcb : {&a, &b, &c}) {
    EXPECT_EQ(dcb->hostError, 8194);
    EXPECT_EQ(dcb->pending, 0);
    EXPECT_EQ(dcb->driverError, 55);
    EXPECT_EQ(dcb->timeStamp, 1234u);
  }
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(channel->Stats.outstandingDcbs, 0);
  // The highest count stays at 3 after the drain has brought the current one down to 0.
  EXPECT_EQ(channel->Stats.maxOutstandingDcbs, 3);
  // StopChannel's own request is the only one completed. The three drained ones are handed back
  // through their fields alone.
  ASSERT_EQ(host.completions, std::vector<Dcb*>{&stop});
  EXPECT_EQ(stop.hostError, 0);
  EXPECT_EQ(stop.driverError, 0);
  // The units stay bound.
  EXPECT_EQ(channel->Units[0].InUse, 1);
  // Likewise a single trace, for the reply to StopChannel itself and none for the drained
  // requests.
  ASSERT_EQ(host.traces.size(), 1u);
  EXPECT_EQ(host.traces[0].title.rfind("DoReply (", 0), 0u);
  const std::string text(host.traces[0].data.begin(), host.traces[0].data.end());
  EXPECT_EQ(text, " desc: StopChannel");
}

TEST_F(LifecycleTest, StopChannelForgetsTheDcbOfTheRunningExchange) {
  Open();
  InitUnit("12");
  Dcb read = FakeHost::MakeDcb(4, channel->ChannelNumber);
  read.utype = qv::UT_INTEGERPOLLED;
  read.dataType = qv::DT_INT16;
  FakeHost::Call(read);
  Dcb write = FakeHost::MakeDcb(5, channel->ChannelNumber);
  write.utype = qv::UT_IPARLIST;
  write.dataType = qv::DT_TEXT;
  FakeHost::Call(write);
  // The read is out on the line and the write owns a parameter transfer.
  channel->OutstandingDcb = &read;
  channel->CurrentTransaction = qv::ORT_DCB;
  channel->ParamOwner = &write;
  Command(11);
  EXPECT_EQ(channel->OutstandingDcb, nullptr);
  EXPECT_EQ(channel->ParamOwner, nullptr);
  // The exchange itself runs on to its answer or time-out.
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_DCB);
}

TEST_F(LifecycleTest, CancelUnit) {
  Open();
  Dcb& init = InitUnit("12");
  Dcb read = FakeHost::MakeDcb(4, channel->ChannelNumber);
  read.utype = qv::UT_INTEGERPOLLED;
  FakeHost::Call(read);
  channel->OutstandingDcb = &read;
  channel->ParamOwner = &read;
  host.completions.clear();
  // A request is cancelled by changing the command in its own Dcb and calling again with it. It is
  // then no longer pending, and no completion follows.
  read.cmd = 7;
  FakeHost::Call(read);
  EXPECT_EQ(read.pending, 0);
  EXPECT_EQ(read.driverError, 0);
  EXPECT_EQ(read.hostError, 0);
  EXPECT_TRUE(host.completions.empty());
  EXPECT_EQ(Queue(), std::vector<Dcb*>{&init});
  EXPECT_EQ(channel->Stats.outstandingDcbs, 1);
  EXPECT_EQ(channel->OutstandingDcb, nullptr);
  EXPECT_EQ(channel->ParamOwner, nullptr);
  // A Dcb that is queued but not out on the line leaves the running exchange alone.
  channel->OutstandingDcb = &read;
  init.cmd = 7;
  FakeHost::Call(init);
  EXPECT_EQ(channel->OutstandingDcb, &read);
  EXPECT_TRUE(Queue().empty());
}

TEST_F(LifecycleTest, CancelUnitOfACompletedDcbIs19) {
  Open();
  Dcb& init = InitUnit("12");
  Command(11);  // hands the init Dcb back
  ASSERT_EQ(init.hostError, 8194);
  host.completions.clear();
  init.cmd = 7;
  FakeHost::Call(init);
  // The Dcb is no longer queued, so there is nothing to cancel. hostError goes from 8194 back to
  // 0, and the count of outstanding requests must not drop below 0.
  EXPECT_EQ(init.driverError, 19);
  EXPECT_EQ(init.pending, 0);
  EXPECT_EQ(init.hostError, 0);
  EXPECT_TRUE(host.completions.empty());
  EXPECT_EQ(channel->Stats.outstandingDcbs, 0);
}

TEST_F(LifecycleTest, StatisticsResetAfterStopChannel) {
  Open();
  InitUnit("12");
  InitUnit("13");
  Command(11);
  DriverStats copy{};
  Dcb stats = FakeHost::MakeDcb(14, channel->ChannelNumber);
  // With unitIndex 1 the call first copies the numbers out and then clears them: the copy still
  // shows a highest count of 2 while the channel is back at 0. The labels stay.
  stats.unitIndex = 1;
  stats.buf = &copy;
  FakeHost::Call(stats);
  EXPECT_EQ(copy.dcbRequests, 2);
  EXPECT_EQ(copy.maxOutstandingDcbs, 2);
  EXPECT_EQ(channel->Stats.outstandingDcbs, 0);
  EXPECT_EQ(channel->Stats.maxOutstandingDcbs, 0);
  EXPECT_STREQ(channel->Stats.labels[11], "Outstanding DCB's");
}

// What the close's Reply saw of the process state.
struct CloseObservation {
  bool slotEmpty = false;
  int32_t logEnabled = -1;
  int32_t serverStop = -1;
  int32_t openChannels = -1;
  int calls = 0;
};
CloseObservation g_close;
int16_t g_closedChannel = -1;

int32_t QV_CALL ObserveClose(Dcb*) {
  // Runs inside the close call, so an empty slot here means the channel was taken out of the table
  // before the Reply.
  g_close.slotEmpty = qv::ChannelAt(g_closedChannel) == nullptr;
  g_close.logEnabled = (qv::LogEnabled() ? 1 : 0);
  g_close.serverStop = qv::Process().serverStop.load();
  g_close.openChannels = qv::Process().openChannels.load();
  ++g_close.calls;
  return 0;
}

class CloseChannelTest : public LifecycleTest {
 protected:
  // The log directory and the setting have to be in place before a channel is opened, so they are
  // set here and not in the tests.
  void SetUp() override {
    logDirectory = ::testing::TempDir();
    host.Bind(logDirectory);
    host.ints["TraceToLogFile"] = 1;
  }
  Dcb Close(qv::Channel& which) {
    // Reset for each close, so that calls counts the Replies of this one alone.
    g_close = CloseObservation{};
    g_closedChannel = which.ChannelNumber;
    Dcb dcb = FakeHost::MakeDcb(12, which.ChannelNumber);
    dcb.completion = ObserveClose;
    FakeHost::Call(dcb);
    return dcb;
  }
  std::string logDirectory;
};

TEST_F(CloseChannelTest, ClosingTheLastChannel) {
  qv::Channel& first = Open();
  Command(2);
  qv::Channel& second = Open();
  Command(2);
  ASSERT_NE(&first, &second);
  EXPECT_EQ(qv::Process().openChannels.load(), 2);
  EXPECT_EQ((qv::LogEnabled() ? 1 : 0), 1);
  // Starts from a known 0, so that the 1 seen later can only come from the last close.
  qv::Process().serverStop.store(0);

  // Not the last: the threads and the log stay.
  const int16_t handles[4] = {first.CacheCleanTimerHandle, first.RequestTimerHandle, first.TimeOutTimerHandle,
                              first.SysMsgTimerHandle};
  Dcb closeFirst = Close(first);
  EXPECT_EQ(closeFirst.hostError, 0);
  EXPECT_EQ(g_close.calls, 1);
  EXPECT_TRUE(g_close.slotEmpty);
  EXPECT_EQ(g_close.openChannels, 1);
  EXPECT_EQ(g_close.serverStop, 0);
  EXPECT_EQ((qv::LogEnabled() ? 1 : 0), 1);
  for (int16_t handle : handles) {
    const FakeTimer* timer = host.TimerOf(handle);
    ASSERT_NE(timer, nullptr);
    EXPECT_FALSE(timer->armed);
    EXPECT_TRUE(timer->deleted);
  }
  EXPECT_EQ(host.Port("COM1").handlerRemovals, 1);

  // The last: the shutdown runs before the Reply, the log flag goes off after it.
  Dcb closeSecond = Close(second);
  EXPECT_EQ(closeSecond.hostError, 0);
  EXPECT_EQ(g_close.calls, 1);
  EXPECT_TRUE(g_close.slotEmpty);
  EXPECT_EQ(g_close.openChannels, 0);
  EXPECT_EQ(g_close.serverStop, 1);
  EXPECT_EQ(g_close.logEnabled, 1);
  EXPECT_EQ((qv::LogEnabled() ? 1 : 0), 0);
  EXPECT_EQ(qv::Process().openChannels.load(), 0);
  EXPECT_EQ(host.Port("COM1").handlerRemovals, 2);
  EXPECT_TRUE(host.TimerOf(second.CacheCleanTimerHandle)->deleted);

  // A closed channel fails the channel check.
  Dcb after = FakeHost::MakeDcb(11, closeSecond.channel);
  FakeHost::Call(after);
  EXPECT_EQ(after.driverError, 18);
}

TEST_F(CloseChannelTest, CloseLeavesQueueAndUnitsAlone) {
  Open();
  Dcb& init = InitUnit("12");
  const int16_t number = channel->ChannelNumber;
  // The record is reached through this pointer after the close, since ChannelAt no longer finds
  // it.
  qv::Channel* record = channel;
  Close(*channel);
  EXPECT_EQ(qv::ChannelAt(number), nullptr);
  // Closing is not stopping: the request stays pending and the unit bound. A caller that wants its
  // requests back must stop the channel or cancel them first.
  EXPECT_EQ(init.pending, 1);
  EXPECT_EQ(record->Units[0].InUse, 1);
  EXPECT_EQ(FakeHost::QueueContents(record->Queue), std::vector<Dcb*>{&init});
}

}  // namespace
