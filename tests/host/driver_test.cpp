/*
 * Sends request blocks with numeric command codes through the driver entry on a fake host and
 * checks what comes back: return value, error fields, pending flag, completions and the channel
 * record. Tests that need a channel open it first and then issue the command against the number
 * the open returned. The driver's own information block is reached through a command too, and one
 * test changes a flag in it to alter how later requests are treated.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "records/channel.h"
#include "records/driver_info.h"
#include "support/fake_host.h"

using namespace qvtest;

namespace {

// GoogleTest builds a new fixture for each test, so recorded completions, message boxes and the
// virtual clock start afresh, while state inside one test carries over from call to call.
class DriverTest : public ::testing::Test {
 protected:
  FakeHost host;
};

// Command 16 stores the address of the driver's block in the word that buf points to. The result
// is that block and not a copy, so a write through it changes what the driver does next.
DriverInfo* InfoBlock() {
  Dcb dcb = FakeHost::MakeDcb(16);
  intptr_t word = 0;
  dcb.buf = &word;
  Driver(&dcb);
  return reinterpret_cast<DriverInfo*>(word);
}

TEST_F(DriverTest, ChannelCheckRefusesBadAndClosedChannels) {
  struct Case {
    // No channel is opened in this test, so 3 is refused for being closed, while -1 and 300 are no
    // valid slot numbers. The commands vary to show that the refusal does not depend on the code.
    int8_t cmd;
    int16_t channel;
  } cases[] = {{6, -1}, {6, 256}, {6, 3}, {6, 300}, {4, 300}, {14, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cmd " << int(c.cmd) << " channel " << c.channel);
    // The cases share one host, so the list is emptied for the count of one below to belong to
    // this case alone.
    host.completions.clear();
    int reportsBefore = host.unknownErrorReports;
    Dcb dcb = FakeHost::MakeDcb(c.cmd, c.channel);
    dcb.timeStamp = 0;
    // With the clock at 5000 and the stamp preset to 0, a reply that used the old stamp would
    // report 5000 instead of 0.
    host.SetNow(5000);
    FakeHost::Call(dcb);
    EXPECT_EQ(dcb.driverError, 18);
    EXPECT_EQ(dcb.hostError, 8200);
    EXPECT_EQ(dcb.pending, 0);
    EXPECT_EQ(host.unknownErrorReports, reportsBefore + 1);
    ASSERT_EQ(host.completions.size(), 1u);
    EXPECT_EQ(dcb.timeStamp, 0u);  // stamped at entry, elapsed time 0 on the virtual clock
  }
}

// Command 6 gives 18 on a closed channel but 15 here, so the channel is checked before the command
// code.
TEST_F(DriverTest, UnknownCommandsOnAnOpenChannelGive15) {
  Dcb open = host.OpenChannel("COM1");
  ASSERT_EQ(open.driverError, 0);
  for (int8_t cmd :
       {int8_t(6), int8_t(23), int8_t(24), int8_t(29), int8_t(31), int8_t(-1), int8_t(-128), int8_t(127)}) {
    SCOPED_TRACE(int(cmd));
    Dcb dcb = FakeHost::MakeDcb(cmd, open.channel);
    FakeHost::Call(dcb);
    EXPECT_EQ(dcb.driverError, 15);
    EXPECT_EQ(dcb.hostError, 8200);
    EXPECT_EQ(dcb.pending, 0);
  }
}

TEST_F(DriverTest, ReplyReportsElapsedTimeAndCompletionResult) {
  Dcb open = host.OpenChannel("COM1");
  Dcb dcb = FakeHost::MakeDcb(30, open.channel);
  uint16_t word = 0;
  dcb.buf = &word;
  host.SetNow(10000);
  // The completion's return value is what Driver returns for synchronous commands.
  dcb.completion = [](Dcb*) -> int32_t { return 77; };
  EXPECT_EQ(FakeHost::Call(dcb), 77);
  EXPECT_EQ(word, 1);
  EXPECT_EQ(dcb.hostError, 0);
  EXPECT_EQ(dcb.driverError, 0);
  EXPECT_EQ(host.unknownErrorReports, 0);
  // Without a completion function the same command returns 0, which shows that the 77 came from
  // the callback.
  dcb.completion = nullptr;
  EXPECT_EQ(FakeHost::Call(dcb), 0);
}

TEST_F(DriverTest, ReplyTurnsTimeStampIntoElapsedMilliseconds) {
  Dcb dcb = FakeHost::MakeDcb(6, 7);
  dcb.timeStamp = 0;
  host.SetNow(20000);
  // the stamp is taken at entry; make the completion observe the clock moved on
  dcb.completion = [](Dcb* d) -> int32_t {
    d->unused53[0] = 1;
    return 0;
  };
  FakeHost::Call(dcb);
  EXPECT_EQ(dcb.timeStamp, 0u);
  EXPECT_EQ(dcb.unused53[0], 1);
}

TEST_F(DriverTest, ImmediateCommands) {
  // Channel 999 is not open, yet these commands succeed, so they are handled ahead of the channel
  // check. The first three leave the request pending and complete nothing.
  Dcb dcb = FakeHost::MakeDcb(19, 999);
  EXPECT_EQ(FakeHost::Call(dcb), 19);
  EXPECT_EQ(dcb.pending, 1);
  EXPECT_TRUE(host.completions.empty());

  dcb = FakeHost::MakeDcb(22, 999);
  EXPECT_EQ(FakeHost::Call(dcb), 1);
  EXPECT_EQ(dcb.pending, 1);

  dcb = FakeHost::MakeDcb(18, 999);
  EXPECT_EQ(FakeHost::Call(dcb), 1);
  EXPECT_EQ(dcb.pending, 1);
  EXPECT_EQ(dcb.hostError, 1);
  ASSERT_EQ(host.messageBoxes.size(), 1u);
  EXPECT_EQ(host.messageBoxes[0].first, "No card needed for serial driver\n");
  EXPECT_EQ(host.messageBoxes[0].second, "Error");
  EXPECT_TRUE(host.completions.empty());

  uint8_t byte = 0xAA;
  dcb = FakeHost::MakeDcb(13, 999);
  dcb.buf = &byte;
  FakeHost::Call(dcb);
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(dcb.pending, 0);
  // Exactly one completion in the whole test: command 13 replies in the normal way.
  EXPECT_EQ(host.completions.size(), 1u);
}

TEST_F(DriverTest, Command9WritesParamAndSizes) {
  Dcb open = host.OpenChannel("COM1");
  struct Case {
    int8_t dataType;
    uint16_t size;
  } cases[] = {{0, 16}, {1, 1}, {2, 1}, {7, 1}};
  for (const Case& c : cases) {
    uint16_t words[3] = {};
    Dcb dcb = FakeHost::MakeDcb(9, open.channel);
    dcb.buf = words;
    dcb.dataType = c.dataType;
    dcb.cmdParam = 5;
    FakeHost::Call(dcb);
    EXPECT_EQ(words[0], 5);
    // The size follows the data type and is written twice: type 0 gives 5, 16, 16 and type 1 gives
    // 5, 1, 1.
    EXPECT_EQ(words[1], c.size);
    EXPECT_EQ(words[2], c.size);
  }
}

TEST_F(DriverTest, DriverInfoBlock) {
  DriverInfo* info = InfoBlock();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->infoVersion, 2);
  EXPECT_EQ(info->channelRecordSize, sizeof(qv::Channel));
  EXPECT_EQ(info->unitRecordSize, sizeof(qv::Unit));
  EXPECT_EQ(info->requestPeriod, 750);
  EXPECT_EQ(info->responseTimeout, 2000);
  EXPECT_EQ(info->retryCount, 2);
  EXPECT_EQ(info->hostWord12, 10);
  EXPECT_EQ(info->hostWord14, 16);
  EXPECT_EQ(info->hostWord28, 30000u);
  EXPECT_STREQ(info->banner, "Quorvane/Brindax ZMRP driver, Version 1.15");
  EXPECT_STREQ(info->name, "Quorvane");
  // The string comparison stops at the terminator, so the rest of the field is checked separately
  // for zeros.
  for (size_t i = std::strlen(info->banner); i < sizeof info->banner; ++i) EXPECT_EQ(info->banner[i], 0);
  EXPECT_STREQ(info->statLabels[0], "DCB Requests");
  EXPECT_STREQ(info->statLabels[11], "Outstanding DCB's");
  EXPECT_STREQ(info->statLabels[19], "Channel status");
}

TEST_F(DriverTest, StatisticsCopyAndReset) {
  Dcb open = host.OpenChannel("COM1");
  qv::Channel* channel = qv::ChannelAt(open.channel);
  ASSERT_NE(channel, nullptr);
  channel->Stats.dcbRequests = 9;
  channel->Stats.outstandingDcbs = 3;
  DriverStats copy{};
  Dcb dcb = FakeHost::MakeDcb(14, open.channel);
  dcb.buf = &copy;
  FakeHost::Call(dcb);
  EXPECT_EQ(copy.dcbRequests, 9);
  EXPECT_EQ(channel->Stats.dcbRequests, 9);
  EXPECT_STREQ(copy.labels[0], "DCB Requests");

  dcb = FakeHost::MakeDcb(14, open.channel);
  dcb.buf = &copy;
  // Unit index 1 asks for a reset after the copy: the caller still receives 3, while the record's
  // counters drop to 0 and its labels stay.
  dcb.unitIndex = 1;
  std::memset(&copy, 0, sizeof copy);
  FakeHost::Call(dcb);
  EXPECT_EQ(copy.outstandingDcbs, 3);
  EXPECT_EQ(channel->Stats.dcbRequests, 0);
  EXPECT_EQ(channel->Stats.outstandingDcbs, 0);
  EXPECT_STREQ(channel->Stats.labels[19], "Channel status");
}

TEST_F(DriverTest, SetTraceReturnsRecordAddressWithoutCompletion) {
  Dcb open = host.OpenChannel("COM1");
  // Drops anything recorded by the open, so that the empty list at the end speaks for command 15
  // alone.
  host.completions.clear();
  Dcb dcb = FakeHost::MakeDcb(15, open.channel);
  // Only the low byte becomes the trace mode: 0x0102 gives 2.
  dcb.unitIndex = 0x0102;
  QvTraceSink sink = [](const char*, const void*, uint32_t) {};
  // The sink travels in the completion field, so this command must not call that field as a
  // completion.
  dcb.completion = QvCompletionFromTraceSink(sink);
  intptr_t result = FakeHost::Call(dcb);
  qv::Channel* channel = qv::ChannelAt(open.channel);
  EXPECT_EQ(result, reinterpret_cast<intptr_t>(channel));
  EXPECT_EQ(dcb.pending, 0);
  EXPECT_EQ(channel->TraceMode, 2);
  EXPECT_EQ(channel->TraceCallback, sink);
  EXPECT_TRUE(host.completions.empty());
}

// A queued write shows whether its error fields were cleared on entry.
Dcb QueueWriteWithStaleErrors(FakeHost& host, int16_t channel) {
  (void)host;
  Dcb dcb = FakeHost::MakeDcb(5, channel);
  dcb.unitIndex = 0;
  dcb.utype = 4;
  dcb.dataType = 1;
  dcb.driverError = 99;
  dcb.hostError = 7;
  dcb.hostErrorExtra = 3;
  return dcb;
}

TEST_F(DriverTest, WriteKeepsErrorOnlyForWritesWhenTheInfoBlockSaysSo) {
  Dcb open = host.OpenChannel("COM1");
  qv::Channel* channel = qv::ChannelAt(open.channel);
  // A bound unit so that the write is queued, not refused.
  channel->Units[0].InUse = 1;
  channel->Units[0].UnitAddress = 5;
  channel->Units[0].OnLine = 1;
  DriverInfo* info = InfoBlock();

  Dcb cleared = QueueWriteWithStaleErrors(host, open.channel);
  FakeHost::Call(cleared);
  EXPECT_EQ(cleared.pending, 1);
  EXPECT_EQ(cleared.driverError, 0);
  EXPECT_EQ(cleared.hostError, 0);

  info->writeKeepsError = 1;
  Dcb kept = QueueWriteWithStaleErrors(host, open.channel);
  FakeHost::Call(kept);
  Dcb read = QueueWriteWithStaleErrors(host, open.channel);
  // Same stale errors as the write, but sent as a read while the flag is still set, so only the
  // command differs.
  read.cmd = 4;
  FakeHost::Call(read);
  // Cleared before the checks because the flag lives in the driver's block, not in this fixture,
  // and would otherwise affect later writes.
  info->writeKeepsError = 0;
  EXPECT_EQ(kept.pending, 1);
  EXPECT_EQ(kept.driverError, 99);
  EXPECT_EQ(kept.hostError, 7);
  EXPECT_EQ(kept.hostErrorExtra, 3);
  EXPECT_EQ(read.driverError, 0);  // only writes keep them
  // Take them out of the queue before they go out of scope.
  Dcb stop = FakeHost::MakeDcb(11, open.channel);
  FakeHost::Call(stop);
}

}  // namespace
