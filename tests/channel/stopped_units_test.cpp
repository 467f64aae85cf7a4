// What a stopped unit or a drained channel leaves behind, seen through the scheduler and the answers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/response.h"
#include "host/codes.h"
#include "records/channel.h"
#include "records/unit.h"
#include "support/fake_host.h"

using namespace qvtest;

namespace {

// The host passes the address text as a pointer stored 14 bytes into the block. That offset is not
// aligned for a pointer, so it is copied in with memcpy. Only the pointer is stored, so the text
// must outlive the block; the tests pass string literals.
struct InitUnitBlock {
  uint8_t bytes[14 + sizeof(const char*)] = {};
  explicit InitUnitBlock(const char* text) { std::memcpy(bytes + 14, &text, sizeof text); }
};

class StoppedUnitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.ints["TurnOffPoll"] = 1;  // only the requests of the test go on the line
    Dcb open = host.OpenChannel("COM1", 4);
    ASSERT_EQ(open.driverError, 0);
    channel = qv::ChannelAt(open.channel);
    // The fake host hands out unit memory uninitialised; a host gives it zeroed.
    std::memset(channel->Units, 0, sizeof(qv::Unit) * 4);
    Dcb init = Command(2);
    ASSERT_EQ(init.driverError, 0);
  }

  // Fits commands that are finished when the call returns. The Dcb is a local that is copied out,
  // so a request that stays queued has to go through Queue, which keeps its address stable.
  Dcb Command(int8_t cmd, int16_t unitIndex = 0) {
    Dcb dcb = FakeHost::MakeDcb(cmd, channel->ChannelNumber);
    dcb.unitIndex = unitIndex;
    FakeHost::Call(dcb);
    return dcb;
  }

  // Binds the address and withdraws its init request, so that no status exchange runs.
  int BindQuietly(const char* text) {
    blocks.emplace_back(std::make_unique<InitUnitBlock>(text));
    Dcb dcb = FakeHost::MakeDcb(3, channel->ChannelNumber);
    dcb.buf = blocks.back()->bytes;
    FakeHost::Call(dcb);
    EXPECT_EQ(dcb.driverError, 0);
    // The same Dcb goes back in as the cancel, because the driver still holds its address from the
    // init call. The cancel has to come before the return, when this local disappears. The unit
    // index filled in by the init call remains valid afterwards.
    dcb.cmd = 7;
    FakeHost::Call(dcb);
    return dcb.unitIndex;
  }

  // The Dcb and a private copy of the data live on the heap until the test ends. The vectors hold
  // pointers, so later calls that make them grow move neither, and the driver can still write an
  // answer into the buffer.
  Dcb& Queue(int8_t cmd, int16_t unitIndex, int32_t utype, int8_t dataType, uint32_t uaddr, const Bytes& data) {
    buffers.push_back(std::make_unique<Bytes>(data));
    dcbs.push_back(std::make_unique<Dcb>(FakeHost::MakeDcb(cmd, channel->ChannelNumber)));
    Dcb& dcb = *dcbs.back();
    dcb.unitIndex = unitIndex;
    dcb.utype = utype;
    dcb.dataType = dataType;
    dcb.uaddr = uaddr;
    dcb.buf = buffers.back()->data();
    dcb.bufLen = static_cast<int16_t>(buffers.back()->size());
    FakeHost::Call(dcb);
    return dcb;
  }

  // One step is enough for the scheduler to take up a queued request: the tests find it answered
  // or on the line directly afterwards.
  void Tick() { host.Advance(750); }

  FakeHost host;
  qv::Channel* channel = nullptr;
  std::vector<std::unique_ptr<InitUnitBlock>> blocks;
  std::vector<std::unique_ptr<Bytes>> buffers;
  std::vector<std::unique_ptr<Dcb>> dcbs;
};

TEST_F(StoppedUnitsTest, ASelectionDoesNotFollowItsRecordToAnotherUnit) {
  const int system = BindQuietly("system");
  const int twelve = BindQuietly("12");
  // Set by hand, since BindQuietly withdrew the init request and no exchange has marked the unit
  // as on line.
  channel->Units[system].OnLine = 1;
  const std::string text = "12.3.4.5";
  Dcb& select = Queue(5, static_cast<int16_t>(system), qv::UT_ISA, qv::DT_TEXT, 0, Bytes(text.begin(), text.end() + 1));
  Tick();
  ASSERT_EQ(select.pending, 0);
  ASSERT_EQ(select.driverError, 0);
  // The selection is a pointer to a unit record, not an address, so it could silently come to mean
  // whichever unit takes the record next.
  ASSERT_EQ(channel->IsaUnit, &channel->Units[twelve]);

  Dcb stop = Command(10, static_cast<int16_t>(twelve));
  ASSERT_EQ(stop.driverError, 0);
  // The freed record now belongs to unit 40.
  ASSERT_EQ(BindQuietly("40"), twelve);

  Dcb& write = Queue(5, static_cast<int16_t>(system), qv::UT_ISD, qv::DT_INT16, 0, Bytes{9, 0});
  Tick();
  EXPECT_EQ(write.pending, 0);
  EXPECT_EQ(write.driverError, 30);
  // The message operand is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(host.Port("COM1").writes.empty()) << Hex(host.Port("COM1").writes.front());

  // The 0xEE filler holds no zero byte, so the end of the string compared below must come from the
  // driver. The unit part now reads 0, while 3.4.5 is kept.
  Dcb& read = Queue(4, static_cast<int16_t>(system), qv::UT_ISA, qv::DT_TEXT, 0, Bytes(16, 0xEE));
  Tick();
  EXPECT_EQ(read.driverError, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(read.buf), "0.3.4.5");
}

TEST_F(StoppedUnitsTest, ALateAnswerDoesNotWriteIntoADrainedRequest) {
  const int twelve = BindQuietly("12");
  channel->Units[twelve].OnLine = 1;
  Dcb& read = Queue(4, static_cast<int16_t>(twelve), qv::UT_INTEGERPOLLED, qv::DT_INT16, 100 << 8, Bytes{0xEE, 0xEE});
  Tick();
  ASSERT_EQ(host.Port("COM1").writes.size(), 1u);
  ASSERT_EQ(channel->OutstandingDcb, &read);

  Command(11);
  EXPECT_EQ(read.hostError, 8194);
  EXPECT_EQ(channel->OutstandingDcb, nullptr);

  // The unit's answer, 16 words from word 100, arrives after the host took its Dcb back.
  Bytes packet = FromHex("0C 0C 80 00 64 10");
  for (int word = 0; word < 16; ++word) {
    packet.push_back(0x10);
    packet.push_back(static_cast<uint8_t>(word));
  }
  // The check byte is the XOR of everything before it. Here the sixteen 0x10 bytes cancel out, as
  // do the values 0 to 15, which leaves the header's own XOR, 0xF4.
  uint8_t check = 0;
  for (uint8_t byte : packet) check ^= byte;
  packet.push_back(check);
  packet.push_back(0);
  std::memcpy(channel->RxBuffer, packet.data(), packet.size());
  // The packet is 40 bytes long: 6 of header, 32 of words, the check byte and a zero. The length
  // passed is therefore 35.
  qv::ReceiveResponse(*channel, channel->RxBuffer, static_cast<int16_t>(packet.size() - 5));
  EXPECT_EQ(Hex(*buffers.back()), "EE EE");
  EXPECT_EQ(read.hostError, 8194);
  EXPECT_EQ(read.driverError, 0);
  EXPECT_EQ(read.pending, 0);
}

}  // namespace
