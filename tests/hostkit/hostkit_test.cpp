// The host kit on its own: what the hosts built on it rely on, checked without the driver where the
// driver is not the point (the client is driven against a recording entry).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel_memory.h"
#include "dcb_queue.h"
#include "driver_client.h"
#include "quorvane/driver_codes.h"
#include "runtime_table.h"
#include "scripted_host.h"

namespace {

using qvkit::Bytes;

// The Dcbs an entry was handed, as they were when it was called, and the word it answers with.
struct Recorded {
  Dcb dcb;
  intptr_t word;  // the first pointer-sized word at buf when there is one
};
// Kept at file level because the entry is a plain function with no context argument. The Client
// fixture empties it before each of its tests, so indexes count from that test's first call.
std::vector<Recorded> g_calls;
// The entry hands out this object's address, and nothing resets its fields between tests: the
// record sizes set by the open test stay set.
DriverInfo g_info;

// Stands in for the driver. It copies the Dcb before writing any answer, so a recorded open still
// shows the channel it was sent with, while the caller's Dcb comes back with 3.
intptr_t QV_CALL RecordingEntry(Dcb* dcb) {
  intptr_t word = 0;
  // Only the set-service command is known here to carry a pointer-sized word in its buffer; for
  // the others the recorded word stays 0.
  if (dcb->buf != nullptr && dcb->cmd == QV_CMD_SET_SERVICE) std::memcpy(&word, dcb->buf, sizeof word);
  g_calls.push_back(Recorded{*dcb, word});
  if (dcb->cmd == QV_CMD_DRIVER_INFO) {
    // The answer is a pointer to the block, not the block itself, so the buffer must have room for
    // one pointer.
    const intptr_t info = reinterpret_cast<intptr_t>(&g_info);
    std::memcpy(dcb->buf, &info, sizeof info);
  }
  if (dcb->cmd == QV_CMD_OPEN_CHANNEL) dcb->channel = 3;
  return 0;
}

// Neither function is ever called by the recording entry; the tests compare their addresses only.
intptr_t QV_CALL SomeService(int32_t, intptr_t, intptr_t) { return 0; }
void QV_CALL SomeSink(const char*, const void*, uint32_t) {}

class Client : public testing::Test {
 protected:
  void SetUp() override { g_calls.clear(); }
  qvkit::DriverClient client{RecordingEntry};
};

TEST_F(Client, AttachInstallsTheServiceThenReadsTheInformationBlock) {
  EXPECT_EQ(&g_info, client.Attach(SomeService));
  ASSERT_EQ(2u, g_calls.size());
  EXPECT_EQ(QV_CMD_SET_SERVICE, g_calls[0].dcb.cmd);
  EXPECT_EQ(reinterpret_cast<intptr_t>(&SomeService), g_calls[0].word);
  EXPECT_EQ(QV_CMD_DRIVER_INFO, g_calls[1].dcb.cmd);
  for (const Recorded& call : g_calls) EXPECT_EQ(nullptr, call.dcb.completion);
}

TEST_F(Client, OpenHandsTheMemorysParameterBlockToAnOpenWithNoChannel) {
  // ChannelMemory takes its record sizes from this block, so they have to be set before it is
  // built.
  g_info.channelRecordSize = 40;
  g_info.unitRecordSize = 24;
  qvkit::ChannelMemory memory(g_info, 3, "COM7", 0x0102);
  const Dcb open = client.OpenChannel(memory);
  ASSERT_EQ(1u, g_calls.size());
  EXPECT_EQ(QV_CMD_OPEN_CHANNEL, g_calls[0].dcb.cmd);
  EXPECT_EQ(-1, g_calls[0].dcb.channel);
  EXPECT_EQ(static_cast<void*>(memory.Params()), g_calls[0].dcb.buf);
  EXPECT_EQ(3, open.channel);  // what the entry wrote comes back
}

// Each command goes out with its number, its channel and what it carries; stop and close carry no
// completion.
TEST_F(Client, EachCommandCarriesItsFields) {
  client.InitChannel(2);
  client.SetTrace(2, 5, SomeSink);
  DriverStats stats = client.Statistics(2, 1);
  client.StopUnit(2, 6);
  client.StopChannel(2);
  client.CloseChannel(2);
  // Must stop the test on a mismatch, since the checks below index the calls up to 5.
  ASSERT_EQ(6u, g_calls.size());
  const int8_t commands[] = {QV_CMD_INIT_CHANNEL, QV_CMD_SET_TRACE,    QV_CMD_STATISTICS,
                             QV_CMD_STOP_UNIT,    QV_CMD_STOP_CHANNEL, QV_CMD_CLOSE_CHANNEL};
  for (size_t i = 0; i < g_calls.size(); ++i) {
    EXPECT_EQ(commands[i], g_calls[i].dcb.cmd) << i;
    EXPECT_EQ(2, g_calls[i].dcb.channel) << i;
  }
  EXPECT_EQ(5, g_calls[1].dcb.unitIndex);
  EXPECT_EQ(QvCompletionFromTraceSink(SomeSink), g_calls[1].dcb.completion);
  EXPECT_EQ(1, g_calls[2].dcb.unitIndex);
  EXPECT_EQ(static_cast<int16_t>(sizeof stats), g_calls[2].dcb.bufLen);
  EXPECT_EQ(6, g_calls[3].dcb.unitIndex);
  // Calls 3 to 5 are stop unit, stop channel and close channel.
  for (size_t i = 3; i < g_calls.size(); ++i) EXPECT_EQ(nullptr, g_calls[i].dcb.completion) << i;
}

TEST(InitUnitBlock, TheDriverFindsTheTextPointerAtItsPlaceInTheBlock) {
  const std::string text = "system";
  QvInitUnitBlock block;
  // A non-zero fill makes the later checks mean something: zeros in hostOwn can then come only
  // from PrepareInitUnit.
  std::memset(&block, 0x5A, sizeof block);
  // Made for channel 0, so the 4 expected below can come only from the argument to
  // PrepareInitUnit.
  Dcb dcb = qvkit::MakeDcb(QV_CTDRV_INIT_UNIT, 0);
  qvkit::PrepareInitUnit(dcb, 4, block, text.c_str());
  EXPECT_EQ(QV_CTDRV_INIT_UNIT, dcb.cmd);
  EXPECT_EQ(4, dcb.channel);
  ASSERT_EQ(static_cast<void*>(&block), dcb.buf);
  const char* found = nullptr;
  std::memcpy(&found, static_cast<const uint8_t*>(dcb.buf) + offsetof(QvInitUnitBlock, addressText), sizeof found);
  // This compares pointers, not characters: the block refers to the caller's text and holds no
  // copy, so the string must outlive the block's use.
  EXPECT_EQ(text.c_str(), found);
  // The host's own bytes of the block are cleared, not left as they were.
  for (uint8_t b : block.hostOwn) EXPECT_EQ(0, b);
}

TEST(ChannelMemoryBlocks, RecordsAreAlignedFilledAndGuarded) {
  DriverInfo info{};
  // Odd sizes show that Size() is not rounded up to the alignment and that the guard starts right
  // at the record's end: for 37 bytes the record is 0 to 36 and the guard begins at index 37.
  info.channelRecordSize = 37;
  info.unitRecordSize = 11;
  qvkit::ChannelMemory memory(info, 0, "COM1", 0, 0xC3);
  for (qvkit::HostBlock* block : {&memory.channel, &memory.units}) {
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(block->Data()) % alignof(std::max_align_t));
    for (size_t i = 0; i < block->Size(); ++i) ASSERT_EQ(0xC3, block->Data()[i]) << i;
    EXPECT_TRUE(block->GuardIntact());
  }
  EXPECT_EQ(11u, memory.units.Size());  // a table of one record for a channel of none
  ChannelOpenParams* params = memory.Params();
  EXPECT_EQ(0, params->unitCount);
  EXPECT_STREQ("COM1", params->portName);
  EXPECT_EQ(static_cast<void*>(memory.channel.Data()), params->channelMemory);
  EXPECT_EQ(static_cast<void*>(memory.units.Data()), params->unitMemory);

  // Writing past Size() stays within the block only because the guard bytes follow the record. The
  // two writes touch the first guard byte of one block and the last of the other, so a check that
  // covers just part of the guard would be noticed.
  memory.channel.Data()[37] = 0;  // one byte past the record
  EXPECT_FALSE(memory.channel.GuardIntact());
  memory.units.Data()[11 + qvkit::HostBlock::kGuardBytes - 1] = 0;  // the guard's last byte
  EXPECT_FALSE(memory.units.GuardIntact());
}

// The table's queue operations are the kit's queue, in the order asked for.
TEST(RuntimeTable, QueueOrderDecidesWhereAWriteGoes) {
  for (const auto order : {qvkit::QueueOrder::Arrival, qvkit::QueueOrder::WritesFirst}) {
    const HostRuntime runtime = qvkit::MakeRuntime({}, {}, order, "");
    // Zeroed storage already counts as an empty queue; no call sets it up. Each order gets a fresh
    // one.
    alignas(16) uint8_t queue[QV_QUEUE_OBJECT_SIZE] = {};
    Dcb read = qvkit::MakeDcb(QV_CTDRV_READ, 0);
    read.utype = QV_UT_INTEGERPOLLED;
    Dcb write = qvkit::MakeDcb(QV_CTDRV_WRITE, 0);
    write.utype = QV_UT_INTEGERPOLLED;
    runtime.QueueAppend(queue, &read);
    runtime.QueueAppend(queue, &write);
    // The read was appended first, so Arrival yields the read and WritesFirst lets the later write
    // overtake it.
    const Dcb* first = runtime.QueueFirst(queue);
    EXPECT_EQ(order == qvkit::QueueOrder::WritesFirst ? &write : &read, first);
    // Removal answers 1 when the request was queued and 0 when it is no longer there. With the
    // read gone, the write is next in both orders.
    EXPECT_EQ(1, runtime.QueueRemove(queue, &read));
    EXPECT_EQ(0, runtime.QueueRemove(queue, &read));
    EXPECT_EQ(&write, runtime.QueueTakeFirst(queue));
    EXPECT_EQ(nullptr, runtime.QueueFirst(queue));
  }
}

// Timers and port handlers write to the same list, which makes their order relative to each other
// visible.
std::vector<std::string> g_order;
void QV_CALL Fired(int32_t channel) { g_order.push_back("timer " + std::to_string(channel)); }
void QV_CALL Handler(int32_t channel) { g_order.push_back("bytes " + std::to_string(channel)); }

TEST(Clock, TimersAndDeliveriesComeInTheOrderOfTheirDueTimeADeliveryFirst) {
  g_order.clear();
  qvkit::ScriptedHost host;
  // The function is static yet acts on `host`, so the host has to exist before the service is
  // used.
  const QvServiceFunction service = qvkit::ScriptedHost::ServiceFunction();
  const auto callback = reinterpret_cast<intptr_t>(reinterpret_cast<void (*)()>(&Fired));
  // The second argument comes back as the callback's channel, hence "timer 1" for this one. The
  // returned handle is also the index into host.timers.
  const intptr_t late = service(QV_SERVICE_TIMER_CREATE, 1, callback);
  const intptr_t early = service(QV_SERVICE_TIMER_CREATE, 2, callback);
  // Started in the reverse of their due order, so the result cannot merely follow the order of
  // starting.
  service(QV_SERVICE_TIMER_START, late, 30);
  service(QV_SERVICE_TIMER_START, early, 10);
  host.Port("COM1").handler = Handler;
  host.Port("COM1").handlerChannel = 9;
  // Due at 30 like the late timer, and scheduled after it; the delivery must still come first.
  host.DeliverAfter("COM1", Bytes{0x01}, 30);
  const uint32_t start = host.Now();
  // At 29 only the timer due at 10 has fired. One more millisecond brings both events due at 30.
  host.Advance(29);
  EXPECT_EQ((std::vector<std::string>{"timer 2"}), g_order);
  EXPECT_EQ(start + 29, host.Now());
  host.Advance(1);
  EXPECT_EQ((std::vector<std::string>{"timer 2", "bytes 9", "timer 1"}), g_order);
  // The handler only notes the call and reads nothing, so the delivered byte is still waiting.
  EXPECT_EQ(1u, host.Port("COM1").incoming.size());
  EXPECT_EQ(30, service(QV_SERVICE_TIME_SINCE, 0, start));
  // A stopped timer never fires; a deleted one is marked.
  service(QV_SERVICE_TIMER_START, early, 5);
  service(QV_SERVICE_TIMER_STOP, early, 0);
  service(QV_SERVICE_TIMER_DELETE, late, 0);
  host.Advance(100);
  EXPECT_EQ(3u, g_order.size());
  EXPECT_TRUE(host.timers[static_cast<size_t>(late)].deleted);
  // Counts stop requests: the timer's earlier expiry at 10 adds nothing.
  EXPECT_EQ(1, host.timers[static_cast<size_t>(early)].stops);
}

TEST(Clock, TheNthCreateFailsWhenAsked) {
  qvkit::ScriptedHost host;
  // Creates are counted from 0, so this fails the second one. The failure uses up no handle: the
  // results are 0, -1, 1.
  host.failTimerCreateAt = 1;
  const QvServiceFunction service = qvkit::ScriptedHost::ServiceFunction();
  EXPECT_EQ(0, service(QV_SERVICE_TIMER_CREATE, 0, 0));
  EXPECT_EQ(-1, service(QV_SERVICE_TIMER_CREATE, 0, 0));
  EXPECT_EQ(1, service(QV_SERVICE_TIMER_CREATE, 0, 0));
}

TEST(Parameters, OnlyTheDriversSectionIsServedAndKindsDoNotMix) {
  qvkit::ScriptedHost host;
  host.ints["CacheLiveTime"] = 500;
  host.strings["GlobalRTCSet"] = "01:00:00";
  const HostRuntime runtime = qvkit::ScriptedHost::Runtime("");
  EXPECT_EQ(500, runtime.ParamGetInt(qvkit::ParameterStore::kSection, "CacheLiveTime", 7));
  EXPECT_EQ(7, runtime.ParamGetInt("OTHER", "CacheLiveTime", 7));
  // A key stored as a string gives the fallback when read as an integer, and the reverse holds
  // below.
  EXPECT_EQ(7, runtime.ParamGetInt(qvkit::ParameterStore::kSection, "GlobalRTCSet", 7));
  EXPECT_STREQ("01:00:00", runtime.ParamGetString(qvkit::ParameterStore::kSection, "GlobalRTCSet", "x"));
  EXPECT_STREQ("x", runtime.ParamGetString(qvkit::ParameterStore::kSection, "CacheLiveTime", "x"));
  EXPECT_EQ(1, host.otherSectionReads);
  // Five reads were made but four keys are listed: the one from the other section is only counted.
  // A read of the wrong kind is still listed.
  EXPECT_EQ((std::vector<std::string>{"CacheLiveTime", "GlobalRTCSet", "GlobalRTCSet", "CacheLiveTime"}),
            host.keysRead);
  EXPECT_FALSE(host.KeyWasRead("SysMsgDelay"));
}

TEST(ScriptedPorts, ReadsWritesAndTheListenerFollowTheScript) {
  qvkit::ScriptedHost host;
  const HostRuntime runtime = qvkit::ScriptedHost::Runtime("");
  qvkit::ScriptedPort& port = host.Port("COM2");
  port.lineSpeed = 19200;
  // The port parameter goes both ways: open sees the caller's 0x0102 and replaces it with this
  // value.
  port.portParamAnswer = 0x0304;
  uint8_t block[QV_PORT_BLOCK_SIZE] = {};
  int16_t portParam = 0x0102;
  ASSERT_EQ(0, runtime.PortOpen("COM2", block, &portParam));
  int16_t handle = 0;
  uint32_t speed = 0;
  // Open fills the block with the handle at its start and the line speed at its own offset; memcpy
  // reads them without assuming alignment.
  std::memcpy(&handle, block, sizeof handle);
  std::memcpy(&speed, block + QV_PORT_BLOCK_SPEED_OFFSET, sizeof speed);
  EXPECT_EQ(port.handle, handle);
  EXPECT_EQ(19200u, speed);
  EXPECT_EQ(0x0102, port.portParamSeenValue);
  EXPECT_EQ(0x0304, portParam);

  Bytes heard;
  port.onWrite = [&heard](qvkit::ScriptedPort&, const Bytes& bytes) { heard = bytes; };
  // Of five bytes offered, four are taken, and the write returns that count.
  port.shortWriteBy = 1;
  const uint8_t packet[] = {0, 0, 5, 0x17, 7};
  EXPECT_EQ(4, runtime.PortWrite(handle, packet, sizeof packet));
  ASSERT_EQ(1u, port.writes.size());
  EXPECT_EQ(Bytes(packet, packet + 5), port.writes[0]);  // recorded as offered
  EXPECT_EQ(Bytes(packet, packet + 4), heard);           // heard as taken

  host.Deliver("COM2", Bytes{1, 2, 3, 4, 5});
  // The count is room on entry and bytes read on return: 8 goes in, 2 comes out, and 3 of the 5
  // delivered bytes remain.
  port.readChunk = 2;
  uint8_t into[8];
  int16_t count = sizeof into;
  EXPECT_EQ(0, runtime.PortRead(handle, into, &count));
  EXPECT_EQ(2, count);
  port.readStatus = 6;
  // The last read lowered the count to 2, so the room is stated again before the next one.
  count = sizeof into;
  EXPECT_EQ(6, runtime.PortRead(handle, into, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(3u, port.incoming.size());  // a refused read takes nothing
  port.initStatus = 4;
  EXPECT_EQ(4, runtime.PortInit(block));
  // A failing init is counted too.
  EXPECT_EQ(1, port.inits);
  EXPECT_EQ(1, runtime.PortSetReceiveHandler(99, Handler, 0, 1));  // no such port
}

}  // namespace
