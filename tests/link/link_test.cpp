// The packet envelope: the length rule, sending, and the receive framing of Cpu, on a channel opened
// through the fake host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/exchange_state.h"
#include "engine/response.h"
#include "host/codes.h"
#include "host/host_ops.h"
#include "link/framing.h"
#include "link/packet.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "support/fake_host.h"
#include "support/units.h"
#include "unitsim/wire.h"

using namespace qvtest;

namespace {

// OpenChannel, Deliver and host.Port must all name the same port, or delivered bytes would not
// reach the channel under test.
constexpr const char* kPort = "COM1";
constexpr const char* kInvalidTitle = "Invalid packet from Quorvane, thrown by driver";

// Searching backwards from position 0 allows a match at the very front only, so the rest of the
// text is not scanned.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Fixture for the send and receive tests: one opened channel with one unit on line and a trace
// sink that fills host.traces. Tests act on the channel's fields directly, call Send or Deliver,
// then compare the port's writes, the counters and the traces.
class LinkTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the setup and gtest skips the test body, so tests may use channel
  // without a null check.
  void SetUp() override {
    Dcb open = host.OpenChannel(kPort);
    ASSERT_EQ(open.driverError, 0);
    number = open.channel;
    // Looks up the driver's own channel by the number the open returned, so that what a test sets
    // through this pointer is what the driver works with.
    channel = qv::ChannelAt(number);
    ASSERT_NE(channel, nullptr);
    InstallTraceSink(0);
    // A unit on line at address 5 in slot 0.
    PlaceUnitOnLine(*channel, 0, 5);
  }

  // The mode travels in unitIndex and the callback in completion, so the sink is installed through
  // an ordinary driver command on this channel.
  void InstallTraceSink(int mode) {
    Dcb dcb = FakeHost::MakeDcb(qv::CMD_SET_TRACE, number);
    dcb.unitIndex = static_cast<int16_t>(mode);
    dcb.completion = QvCompletionFromTraceSink(RecordTrace);
    FakeHost::Call(dcb);
  }

  // The tests check counters and buffer right after this call, so they count on the channel's
  // receive run being over when it returns.
  void Deliver(const std::string& hex) { host.Deliver(kPort, FromHex(hex)); }

  // Sends as the scheduler does: with the resends of the channel's exchange.
  int32_t Send(uint8_t address, uint8_t control, const uint8_t* data, int16_t length, bool extended) {
    // The resend count is looked up from CurrentTransaction at this moment; a test that cares
    // about ResendsLeft has to set the transaction before it sends.
    return qv::SendPacket(*channel, address, control, data, length, extended,
                          qv::ResendsFor(channel->CurrentTransaction));
  }

  // Titles of the captured traces, in order.
  std::vector<std::string> Titles() const {
    std::vector<std::string> titles;
    for (const TraceRecord& record : host.traces) titles.push_back(record.title);
    return titles;
  }

  // Traces whose title starts with prefix, as hex of their data.
  std::vector<std::string> TracedWith(const std::string& prefix) const {
    // Keeps the order of capture, so a comparison with a list also checks the order in which
    // packets were handled.
    std::vector<std::string> found;
    for (const TraceRecord& record : host.traces) {
      if (StartsWith(record.title, prefix)) found.push_back(Hex(record.data));
    }
    return found;
  }

  int32_t Invalid() const { return channel->Stats.invalidPackets; }
  int32_t Received() const { return channel->Stats.packetsReceived; }
  int32_t SendErrors() const { return channel->Stats.sendErrors; }

  FakeHost host;
  // Stays -1 until SetUp has opened a channel.
  int16_t number = -1;
  qv::Channel* channel = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The length rule

// The simulator keeps its own copy of the length rule; the driver must agree with it both ways: the
// length each type byte codes, and the type byte and padded length each data length is sent with.
TEST(LengthRuleTest, AgreesWithTheSimulatorOnTheLengthOfEveryTypeByte) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int type = 0; type < 256; ++type) {
    const auto byte = static_cast<uint8_t>(type);
    EXPECT_EQ(qv::DataLengthForType(byte), qvsim::DataLengthForType(byte)) << "type " << type;
  }
}

TEST(LengthRuleTest, AgreesWithTheSimulatorOnTheTypeOfEveryDataLength) {
  // Fatal on purpose: the loop bound and the array below are sized by the driver's limit, and the
  // comparison means nothing if the simulator has another one.
  ASSERT_EQ(qv::kMaxTypedData, qvsim::kMaxCodedData);
  // Runs one past the longest coded length, so the branch for data that no type byte can code is
  // taken too.
  for (int16_t length = 0; length <= qv::kMaxTypedData + 1; ++length) {
    SCOPED_TRACE(testing::Message() << "length " << length);
    uint8_t data[qv::kMaxTypedData + 1] = {};
    // Goes in as the data length and comes back as the padded length, so it needs a variable of
    // its own beside the loop counter.
    int16_t sent = length;
    const int type = qv::TypeForDataLength(false, data, sent);
    // Negative when no type byte codes this length or more. For length 3 it gives 4, so type 30
    // and one byte of fill are expected.
    const int codable = qvsim::CodableLengthAtLeast(length);
    if (codable < 0) {
      // Longer than any type byte codes: sent as it is, under the type of an empty packet.
      EXPECT_EQ(type, qvsim::TypeForExactLength(0));
      EXPECT_EQ(sent, length);
    } else {
      EXPECT_EQ(type, qvsim::TypeForExactLength(codable));
      EXPECT_EQ(sent, codable);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The framing on its own: what it finds at the front of the bytes it is shown

TEST(FindFrameTest, ClassifiesThePacketAtTheFront) {
  // The start is the index of the packet's own leading zero. With three zeros before the address
  // it is 2: the first two are surplus.
  struct Case {
    const char* bytes;
    qv::FrameStatus status;
    int start;
    int dataLength;  // checked for whole packets only
  };
  using qv::FrameStatus;
  // The check byte is the XOR from the address to the last data byte: 05^0C^19^01^02^03 = 10. A
  // wrong check with the closing zero in place is BadCheck, since the packet's end is still known;
  // without that zero the result is OutOfStep, even if the check is right. A run of zeros moves
  // the start only once another byte follows it.
  const Case cases[] = {
      {"00 05 00 07 02 00", FrameStatus::Good, 0, 0},
      {"00 00 00 05 00 07 02 00", FrameStatus::Good, 2, 0},
      {"00 05 0C 19 01 02 03 10 00 FF", FrameStatus::Good, 0, 3},  // 2 typed + 1 extra, a byte behind
      {"00 05 0C 1A AB B8 00", FrameStatus::Good, 0, 1},           // no typed data, the extra byte only
      {"00 05 00 07 03 00", FrameStatus::BadCheck, 0, 0},
      {"00 05 00 07 02 11", FrameStatus::OutOfStep, 0, 0},  // no trailing zero
      {"FF 00 05 00 07 02 00", FrameStatus::OutOfStep, 0, 0},
      {"00 00 00 00 00 00", FrameStatus::Good, 0, 0},  // only zeros: an empty packet of address 0
      {"00 00 00", FrameStatus::NeedMore, 0, 0},
      {"00 00 00 05", FrameStatus::NeedMore, 2, 0},
      {"00 05 00 07 02", FrameStatus::NeedMore, 0, 0},
      {"00 05 00 80 01 02", FrameStatus::NeedMore, 0, 0},  // type 128 codes 34 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Bytes bytes = FromHex(c.bytes);
    const qv::Frame frame = qv::FindFrame(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(frame.status, c.status);
    EXPECT_EQ(frame.start, c.start);
    // For the other statuses the length is not compared, so the zeros in those rows say nothing
    // about what FindFrame returns there.
    if (c.status == FrameStatus::Good || c.status == FrameStatus::BadCheck) {
      EXPECT_EQ(frame.dataLength, c.dataLength);
    }
  }
  // A null pointer is accepted with a count of 0, the state before any byte has arrived.
  EXPECT_EQ(qv::FindFrame(nullptr, 0).status, qv::FrameStatus::NeedMore);
}

// Each byte of a packet counts in its check, whichever lane of the wide XOR it falls in.
TEST(FindFrameTest, EveryByteOfTheLongestPacketCountsInItsCheck) {
  // Type 128 codes 34 bytes and control 0x0C adds one, which gives the 35 data bytes pushed below.
  // With 4 bytes in front and 2 behind, the packet is 41 long.
  Bytes packet = {0x00, 0x05, 0x0C, 128};
  for (int i = 0; i < 35; ++i) packet.push_back(static_cast<uint8_t>(0x11 * (i + 1)));
  uint8_t check = 0;
  // Starts at 1 because the check covers the packet from its address on.
  for (size_t i = 1; i < packet.size(); ++i) check ^= packet[i];
  packet.push_back(check);
  packet.push_back(0x00);
  ASSERT_EQ(packet.size(), 41u);
  const int count = static_cast<int>(packet.size());
  EXPECT_EQ(qv::FindFrame(packet.data(), count).status, qv::FrameStatus::Good);
  // Stops before the closing zero, whose damage would give OutOfStep instead. The type byte is
  // left alone because changing it changes the expected length, and the result would no longer
  // show the check at work.
  for (size_t at = 4; at + 1 < packet.size(); ++at) {  // data and check byte
    SCOPED_TRACE(at);
    Bytes damaged = packet;
    // One flipped bit changes the XOR by exactly 0x40, so a byte that is really counted must make
    // the check fail.
    damaged[at] ^= 0x40;
    EXPECT_EQ(qv::FindFrame(damaged.data(), count).status, qv::FrameStatus::BadCheck);
  }
}

TEST(LengthRuleTest, TypeForDataLengthPicksTheSmallestCodeAndFillsWith55) {
  // With extended set, a type carries one byte more than it codes: type 25 stands for 2 bytes
  // plainly and for 3 extended. That is why length 3 needs type 30 and fill in one case, and type
  // 25 without fill in the other.
  struct Case {
    bool extended;
    int16_t length;
    uint8_t type;
    int16_t sentLength;
  } cases[] = {
      {false, 0, 7, 0},     {false, 1, 25, 2},    {false, 2, 25, 2},    {false, 3, 30, 4},    {false, 23, 102, 26},
      {false, 24, 102, 26}, {false, 27, 120, 30}, {false, 33, 128, 34}, {false, 34, 128, 34}, {false, 35, 7, 35},
      {false, 60, 7, 60},   {true, 0, 7, 0},      {true, 1, 25, 2},     {true, 2, 25, 2},     {true, 3, 25, 3},
      {true, 6, 42, 7},     {true, 24, 102, 27},  {true, 35, 128, 35},  {true, 36, 7, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "extended " << c.extended << " length " << c.length);
    // Longer than the longest length in the table, 60, so that a write beyond the data shows up in
    // the comparison.
    uint8_t data[80];
    // Values run from 0xA0 to 0xAF and so never equal the 0x55 fill.
    for (int i = 0; i < 80; ++i) data[i] = static_cast<uint8_t>(0xA0 + (i & 0x0F));
    uint8_t before[80];
    std::memcpy(before, data, sizeof data);
    int16_t length = c.length;
    EXPECT_EQ(qv::TypeForDataLength(c.extended, data, length), c.type);
    EXPECT_EQ(length, c.sentLength);
    for (int i = 0; i < 80; ++i) {
      // Only the gap between the given and the sent length may change. For plain length 23 sent as
      // 26, that is bytes 23 to 25; for length 35 the gap is empty.
      if (i >= c.length && i < c.sentLength) {
        EXPECT_EQ(data[i], 0x55) << "fill at " << i;
      } else {
        EXPECT_EQ(data[i], before[i]) << "byte " << i;
      }
    }
  }
}

// A negative length must not be rounded up to a coded one, as the fill loop would then start in
// front of the buffer.
TEST(LengthRuleTest, NegativeLengthGetsTypeSevenAndNoFill) {
  uint8_t data[40] = {};
  int16_t length = -3;
  EXPECT_EQ(qv::TypeForDataLength(true, data, length), 7);
  EXPECT_EQ(length, -3);
  for (uint8_t byte : data) EXPECT_EQ(byte, 0);
}

// ---------------------------------------------------------------------------------------------
// Sending

TEST_F(LinkTest, SendPacketFramesBreaksAndWritesTheRequest) {
  // Break and pause differ so that the pair recorded by the port also shows that the two are not
  // swapped.
  channel->BreakTime = 12;
  channel->PauseTime = 3;
  channel->CurrentTransaction = qv::ORT_DCB;
  const uint8_t data[] = {0x00, 0x64, 0x10};
  EXPECT_EQ(Send(5, 0x97, data, 3, true), qv::NO_ERROR);

  FakePort& port = host.Port(kPort);
  ASSERT_EQ(port.writes.size(), 1u);
  // Extended length 3 codes as type 25 without fill; check byte 05^97^19^00^64^10.
  EXPECT_EQ(Hex(port.writes[0]), "00 00 05 97 19 00 64 10 FF 00");
  EXPECT_EQ(Hex(channel->TxBuffer, channel->TxLength), "00 00 05 97 19 00 64 10 FF 00");
  ASSERT_EQ(port.breaks.size(), 1u);
  EXPECT_EQ(port.breaks[0], std::make_pair(int16_t(12), int16_t(3)));
  // LastCommand holds the control byte without its top bit: 0x97 becomes 0x17.
  EXPECT_EQ(channel->LastCommand, 0x17);
  EXPECT_EQ(channel->LastError, 0);
  EXPECT_EQ(channel->ResendsLeft, 2);
  EXPECT_EQ(SendErrors(), 0);
}

// Fill is part of the packet and counts in the check. Six extended bytes need type 2A, which
// carries 7, so one 55 is added: 05^0F^2A^00^FD^02^09^01^01^55 = 83.
TEST_F(LinkTest, SendPacketFillsAndLeavesNoResendsForEventPolls) {
  struct Case {
    uint8_t transaction;
    uint8_t control;
    std::vector<uint8_t> data;
    bool extended;
    std::string wire;
    int16_t resends;
  } cases[] = {
      {qv::ORT_EVENTPOLL, 0x17, {}, false, "00 00 05 17 07 15 00", 0},
      {qv::ORT_PARWRITE,
       0x0F,
       {0x00, 0xFD, 0x02, 0x09, 0x01, 0x01},
       true,
       "00 00 05 0F 2A 00 FD 02 09 01 01 55 83 00",
       2},
      {qv::ORT_PROGRAM, 0x0F, {0x01, 0x02, 0x03}, false, "00 00 05 0F 1E 01 02 03 55 41 00", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    channel->CurrentTransaction = c.transaction;
    // Writes pile up in the fake port, so they are emptied to let each case expect exactly one.
    host.Port(kPort).writes.clear();
    EXPECT_EQ(Send(5, c.control, c.data.data(), static_cast<int16_t>(c.data.size()), c.extended), qv::NO_ERROR);
    ASSERT_EQ(host.Port(kPort).writes.size(), 1u);
    EXPECT_EQ(Hex(host.Port(kPort).writes[0]), c.wire);
    EXPECT_EQ(channel->TxLength, static_cast<int16_t>(FromHex(c.wire).size()));
    EXPECT_EQ(channel->ResendsLeft, c.resends);
  }
}

TEST_F(LinkTest, SendPacketOfTheLongestTypedDataUsesType128) {
  std::vector<uint8_t> data(34);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  // Seeded with address, control and type 0x80, which is 128; the two leading zeros do not take
  // part.
  uint8_t check = 0x05 ^ 0x23 ^ 0x80;
  for (uint8_t byte : data) check ^= byte;
  EXPECT_EQ(Send(5, 0x23, data.data(), 34, false), qv::NO_ERROR);
  Bytes expected = {0x00, 0x00, 0x05, 0x23, 0x80};
  expected.insert(expected.end(), data.begin(), data.end());
  expected.push_back(check);
  expected.push_back(0x00);
  EXPECT_EQ(Hex(host.Port(kPort).writes.at(0)), Hex(expected));
}

// A write that takes fewer bytes than offered is a failure even though most of the packet went
// out. The next good send clears LastError, while the error counter keeps its value.
TEST_F(LinkTest, ShortWriteFailsWith10AndCountsASendError) {
  host.Port(kPort).shortWriteBy = 1;
  const uint8_t data[] = {0x00, 0x0A, 0x01, 0x12, 0x34};
  EXPECT_EQ(Send(5, 0x0F, data, 5, true), qv::DRIVER_BAD_TRANSMIT);
  EXPECT_EQ(channel->LastError, qv::DRIVER_BAD_TRANSMIT);
  EXPECT_EQ(SendErrors(), 1);
  EXPECT_EQ(Titles(), std::vector<std::string>{"Packet could not be sent to Quorvane"});

  host.Port(kPort).shortWriteBy = 0;
  EXPECT_EQ(Send(5, 0x0F, data, 5, true), qv::NO_ERROR);
  EXPECT_EQ(channel->LastError, 0);
  EXPECT_EQ(SendErrors(), 1);
}

// The envelope adds 7 bytes: two zeros, address, control, type, check and closing zero. So 249
// data bytes fill the 256-byte buffer exactly, and 250 would need 257.
TEST_F(LinkTest, PacketsThatDoNotFitTheTransmitBufferAreNotSent) {
  std::vector<uint8_t> data(300, 0x11);
  const int16_t refused[] = {250, 300, -1};
  for (int16_t length : refused) {
    SCOPED_TRACE(length);
    EXPECT_EQ(Send(5, 0x0F, data.data(), length, false), qv::DRIVER_ADDRESS_RANGE_ERROR);
    EXPECT_EQ(channel->LastError, qv::DRIVER_ADDRESS_RANGE_ERROR);
  }
  EXPECT_TRUE(host.Port(kPort).writes.empty());
  // The longest that fits goes out whole, untyped.
  EXPECT_EQ(Send(5, 0x0F, data.data(), 249, false), qv::NO_ERROR);
  ASSERT_EQ(host.Port(kPort).writes.size(), 1u);
  EXPECT_EQ(host.Port(kPort).writes[0].size(), 256u);
  // Index 4 is the type byte. No type codes 249 bytes, so it is 7, the same as for an empty
  // packet.
  EXPECT_EQ(host.Port(kPort).writes[0][4], 7);
}

TEST_F(LinkTest, ClearRxBufferOnSendDropsHeldBytes) {
  for (int16_t clear : {0, 1}) {
    SCOPED_TRACE(clear);
    channel->ClearRxBufferOnSend = clear;
    // Pretends that three bytes of an unfinished packet are held, without delivering any.
    channel->RxCount = 3;
    EXPECT_EQ(Send(5, 0x17, nullptr, 0, false), qv::NO_ERROR);
    EXPECT_EQ(channel->RxCount, clear ? 0 : 3);
  }
}

// A debugDevice of 0 lets all addresses through. In data-only mode a read request is held back,
// while a write request is traced at once; the device filter applies to both kinds.
TEST_F(LinkTest, SendTraceFollowsDataOnlyAndDeviceFilter) {
  struct Case {
    int16_t dataOnly;
    uint8_t debugDevice;
    uint8_t address;
    uint8_t control;
    const char* title;  // null: nothing traced
  } cases[] = {
      {0, 0, 5, 0x97, "Request from Citect"}, {1, 0, 5, 0x97, nullptr}, {1, 0, 5, 0x0F, "Write request from Citect"},
      {0, 5, 5, 0x17, "Request from Citect"}, {0, 5, 6, 0x17, nullptr}, {0, 5, 6, 0x0F, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "data only " << c.dataOnly << " device " << int(c.debugDevice) << " address "
                                    << int(c.address));
    host.traces.clear();
    channel->ShowTraceDataOnly = c.dataOnly;
    channel->DebugOnlyThisDevice = c.debugDevice;
    EXPECT_EQ(Send(c.address, c.control, nullptr, 0, false), qv::NO_ERROR);
    if (c.title == nullptr) {
      EXPECT_TRUE(host.traces.empty());
    } else {
      ASSERT_EQ(host.traces.size(), 1u);
      EXPECT_TRUE(StartsWith(host.traces[0].title, c.title)) << host.traces[0].title;
      EXPECT_EQ(Hex(host.traces[0].data), Hex(channel->TxBuffer, channel->TxLength));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Receive framing

TEST_F(LinkTest, ARunOfZerosShrinksToOneAndThePacketIsTaken) {
  Deliver("00 00 00 05 00 07 02 00");
  EXPECT_EQ(channel->RxCount, 0);
  EXPECT_EQ(Invalid(), 0);
  EXPECT_EQ(Received(), 1);
  EXPECT_EQ(TracedWith("Answer from Quorvane"), std::vector<std::string>{"00 05 00 07 02 00"});
}

TEST_F(LinkTest, APacketSplitOverTwoReadsIsHandledOnTheSecond) {
  // Control 0C and type 19 announce 3 data bytes, a packet of 9 in all. Five are here, so they are
  // held and nothing is counted yet.
  Deliver("00 05 0C 19 01");
  EXPECT_EQ(channel->RxCount, 5);
  EXPECT_EQ(Received(), 0);
  EXPECT_TRUE(host.traces.empty());
  Deliver("02 03 10 00");
  EXPECT_EQ(channel->RxCount, 0);
  EXPECT_EQ(Received(), 1);
  EXPECT_EQ(Invalid(), 0);
  EXPECT_EQ(TracedWith("Answer from Quorvane"), std::vector<std::string>{"00 05 0C 19 01 02 03 10 00"});
}

TEST_F(LinkTest, TwoPacketsInOneReadAreBothHandledInOrder) {
  Deliver("00 05 00 07 02 00 00 00 05 0C 19 01 02 03 10 00");
  EXPECT_EQ(channel->RxCount, 0);
  EXPECT_EQ(Received(), 2);
  EXPECT_EQ(TracedWith("Answer from Quorvane"),
            (std::vector<std::string>{"00 05 00 07 02 00", "00 05 0C 19 01 02 03 10 00"}));
}

TEST_F(LinkTest, TheStartOfTheNextPacketStaysAtTheFrontForTheNextRead) {
  // After the first packet 7 bytes remain. Two surplus zeros go, and the 5 that are left must move
  // to the front of RxBuffer, or the next read would complete the wrong bytes.
  Deliver("00 05 00 07 02 00 00 00 00 05 0C 19 01");
  EXPECT_EQ(Received(), 1);
  ASSERT_EQ(channel->RxCount, 5);
  EXPECT_EQ(Hex(Bytes(channel->RxBuffer, channel->RxBuffer + 5)), "00 05 0C 19 01");
  Deliver("02 03 10 00");
  EXPECT_EQ(channel->RxCount, 0);
  EXPECT_EQ(Received(), 2);
  EXPECT_EQ(Invalid(), 0);
  EXPECT_EQ(TracedWith("Answer from Quorvane"),
            (std::vector<std::string>{"00 05 00 07 02 00", "00 05 0C 19 01 02 03 10 00"}));
}

TEST_F(LinkTest, BytesOutOfStepAreDroppedWithEverythingBehindThem) {
  // There is no search for a later start: the valid packet behind the FF is lost with it, and the
  // whole lot counts as one invalid packet.
  Deliver("FF 00 05 00 07 02 00");
  EXPECT_EQ(channel->RxCount, 0);
  EXPECT_EQ(Invalid(), 1);
  EXPECT_EQ(Received(), 0);
  EXPECT_EQ(TracedWith(kInvalidTitle), std::vector<std::string>{"FF 00 05 00 07 02 00"});
  EXPECT_TRUE(TracedWith("Answer").empty());
}

TEST_F(LinkTest, ControlWithBoth0x08And0x04AddsOneDataByteToTheType) {
  // Type 26 codes nothing; with control 0x0C the packet carries one byte. A second packet follows.
  Deliver("00 05 0C 1A AB B8 00 00 05 00 07 02 00");
  EXPECT_EQ(channel->RxCount, 0);
  EXPECT_EQ(Invalid(), 0);
  EXPECT_EQ(Received(), 2);
  EXPECT_EQ(TracedWith("Answer from Quorvane"),
            (std::vector<std::string>{"00 05 0C 1A AB B8 00", "00 05 00 07 02 00"}));
}

TEST_F(LinkTest, ABadCheckByteCostsOnlyItsOwnPacket) {
  // The closing zero is in place, so the packet's end is known and reading goes on behind it. The
  // bad packet does not count as received.
  Deliver("00 05 00 07 03 00 00 05 00 07 02 00");
  EXPECT_EQ(channel->RxCount, 0);
  EXPECT_EQ(Invalid(), 1);
  EXPECT_EQ(Received(), 1);
  // The bad packet is shown from its address on, with what followed it in the buffer.
  EXPECT_EQ(TracedWith(kInvalidTitle), std::vector<std::string>{"05 00 07 03 00 00 05 00 07 02 00"});
  EXPECT_EQ(TracedWith("Answer from Quorvane"), std::vector<std::string>{"00 05 00 07 02 00"});
}

TEST_F(LinkTest, AMissingTrailingZeroThrowsEverythingAway) {
  // Here the check byte is right but the closing zero is not, so the packet's end cannot be relied
  // on and the good packet behind it goes too.
  Deliver("00 05 00 07 02 11 00 05 00 07 02 00");
  EXPECT_EQ(channel->RxCount, 0);
  EXPECT_EQ(Invalid(), 1);
  EXPECT_EQ(Received(), 0);
  EXPECT_EQ(TracedWith(kInvalidTitle), std::vector<std::string>{"00 05 00 07 02 11 00 05 00 07 02 00"});
}

TEST_F(LinkTest, ShortBuffersWaitForMore) {
  const std::vector<std::string> pieces = {"00",          "00 00",          "00 05",
                                           "00 05 00 07", "00 05 00 07 02", "00 05 0C 19 01 02"};
  for (const std::string& piece : pieces) {
    SCOPED_TRACE(piece);
    // Empties the buffer by hand, so that each piece is seen as the start of a packet and not
    // joined to the one before.
    channel->RxCount = 0;
    Deliver(piece);
    EXPECT_EQ(channel->RxCount, static_cast<int16_t>(FromHex(piece).size()));
    EXPECT_EQ(Hex(channel->RxBuffer, channel->RxCount), piece);
    EXPECT_EQ(Invalid(), 0);
    EXPECT_EQ(Received(), 0);
  }
}

TEST_F(LinkTest, OverflowIsReportedOnTheNextRunAndTheBufferStartsAgain) {
  // A full buffer leaves no room to read into. The run reports the overrun, starts from an empty
  // buffer and still takes the new packet, so LastError is set although Received is 1.
  channel->RxCount = 256;
  Deliver("00 05 00 07 02 00");
  EXPECT_EQ(channel->LastError, qv::DRIVER_MSG_OVERRUN);
  EXPECT_EQ(channel->RxCount, 0);
  EXPECT_EQ(Received(), 1);
}

TEST_F(LinkTest, AReadOffersOnlyTheRoomLeftAndRecordsTheHighestFill) {
  // 300 noise bytes: one read takes the 256 that fit, all of them are thrown away, the rest waits.
  host.Deliver(kPort, Bytes(300, 0xEE));
  EXPECT_EQ(channel->Stats.inbufferMax, 256);
  EXPECT_EQ(channel->RxCount, 0);
  EXPECT_EQ(Invalid(), 1);
  // 300 minus the 256 taken in one read leaves 44, which stay in the port for a later run.
  EXPECT_EQ(host.Port(kPort).incoming.size(), 44u);
  const std::vector<std::string> thrown = TracedWith(kInvalidTitle);
  ASSERT_EQ(thrown.size(), 1u);
  EXPECT_EQ(thrown[0], Hex(Bytes(256, 0xEE)));
}

TEST_F(LinkTest, APortReadErrorEmptiesTheBufferAndLeavesItsCode) {
  Deliver("00 05 00 07");
  ASSERT_EQ(channel->RxCount, 4);
  FakePort& port = host.Port(kPort);
  // Any nonzero status would do for a failing read; 7 is simply recognisable when it turns up in
  // LastError.
  port.readStatus = 7;
  Deliver("02 00");
  EXPECT_EQ(channel->RxCount, 0);
  EXPECT_EQ(channel->LastError, 7);
  EXPECT_EQ(Received(), 0);
  EXPECT_EQ(Invalid(), 0);

  port.readStatus = 0;
  // Removes whatever the failed read left in the port, since leftover bytes would come in front of
  // the next packet and spoil it.
  port.incoming.clear();
  Deliver("00 05 00 07 02 00");
  EXPECT_EQ(Received(), 1);
}

// A read request is not traced until an answer with data arrives. Then the request goes first with
// the number of empty answers since the last trace, and that resets the count, so the answer's own
// title says 0.
TEST_F(LinkTest, DataOnlyTracesCountEmptyReadAnswersAndShowDataAnswersWithTheirRequest) {
  channel->ShowTraceDataOnly = 1;
  ASSERT_EQ(Send(5, 0x97, nullptr, 0, false), qv::NO_ERROR);
  EXPECT_TRUE(host.traces.empty());
  Deliver("00 05 00 07 02 00");
  Deliver("00 05 00 07 02 00");
  EXPECT_EQ(channel->EmptyPacketCount, 2);
  EXPECT_TRUE(host.traces.empty());

  Deliver("00 05 0C 19 01 02 03 10 00");
  ASSERT_EQ(host.traces.size(), 2u);
  EXPECT_EQ(host.traces[0].title, "Request from Citect (2 empty packets since last trace msg)");
  EXPECT_EQ(Hex(host.traces[0].data), "00 00 05 97 07 95 00");
  EXPECT_EQ(host.traces[1].title, "Answer from Quorvane (0 empty packets since last trace msg)");
  EXPECT_EQ(Hex(host.traces[1].data), "00 05 0C 19 01 02 03 10 00");
  EXPECT_EQ(Received(), 3);
}

TEST_F(LinkTest, DataOnlyTracesShowEmptyAnswersToWrites) {
  channel->ShowTraceDataOnly = 1;
  ASSERT_EQ(Send(5, 0x0F, nullptr, 0, false), qv::NO_ERROR);
  // The write request was traced when it was sent; dropping that leaves only the answer's trace to
  // count.
  host.traces.clear();
  Deliver("00 05 00 07 02 00");
  EXPECT_EQ(channel->EmptyPacketCount, 0);
  ASSERT_EQ(host.traces.size(), 1u);
  EXPECT_TRUE(StartsWith(host.traces[0].title, "Write request answer from Quorvane"));
  EXPECT_EQ(Hex(host.traces[0].data), "00 05 00 07 02 00");
}

// Filtering affects traces only: the answer of unit 6 still counts as received. Thrown bytes are
// shown under the filter too, here 42 06, which do not begin with a zero.
TEST_F(LinkTest, DeviceFilterHidesOtherUnitsAnswersButNotThrownBytes) {
  channel->DebugOnlyThisDevice = 5;
  Deliver("00 06 00 07 01 00");
  EXPECT_TRUE(host.traces.empty());
  Deliver("00 05 00 07 02 00");
  EXPECT_EQ(TracedWith("Answer from Quorvane"), std::vector<std::string>{"00 05 00 07 02 00"});
  Deliver("42 06");
  EXPECT_EQ(TracedWith(kInvalidTitle), std::vector<std::string>{"42 06"});
  EXPECT_EQ(Received(), 2);
  EXPECT_EQ(Invalid(), 1);
}

TEST_F(LinkTest, AnAcceptedLastAnswerWithNothingOutstandingSwitchesToTheRequestTimer) {
  // The last packet of a read decides: an accepted answer followed by one that nobody awaits does
  // not switch the timers, while a stray one followed by the accepted answer does.
  struct Case {
    const char* name;
    std::string bytes;
    bool switches;
  } cases[] = {
      {"accepted", "00 05 00 07 02 00", true},
      {"accepted, then one not awaited", "00 05 00 07 02 00 00 05 00 07 02 00", false},
      {"other unit, then accepted", "00 06 00 07 01 00 00 05 00 07 02 00", true},
      {"not accepted", "00 06 00 07 01 00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set afresh for each case, because the case before may have used up the outstanding unit and
    // moved the timers.
    channel->CurrentTransaction = qv::ORT_EVENTPOLL;
    channel->OutstandingUnit = &channel->Units[0];
    channel->OutstandingDcb = nullptr;
    qv::host::TimerStop(channel->RequestTimerHandle);
    qv::host::TimerStart(channel->TimeOutTimerHandle, 2000);
    const FakeTimer* timeout = host.TimerOf(channel->TimeOutTimerHandle);
    const FakeTimer* request = host.TimerOf(channel->RequestTimerHandle);
    ASSERT_NE(timeout, nullptr);
    ASSERT_NE(request, nullptr);
    // The fake timer counts its starts over all cases, so only the difference can be compared.
    const int startsBefore = request->starts;

    Deliver(c.bytes);

    EXPECT_EQ(timeout->armed, !c.switches);
    EXPECT_EQ(request->armed, c.switches);
    EXPECT_EQ(request->starts, startsBefore + (c.switches ? 1 : 0));
    if (c.switches) {
      EXPECT_EQ(request->lastStartMs, 750u);
    }
  }
}

// A port that writes only the room it is offered but claims far more.
Bytes g_lyingPortBytes;
// On entry count holds the room offered, and on return the number of bytes claimed. The copy keeps
// to the room; only the claim goes 100 beyond it.
int16_t QV_CALL LyingPortRead(int16_t, uint8_t* buffer, int16_t* count) {
  const int16_t room = *count;
  const size_t take = std::min<size_t>(static_cast<size_t>(room), g_lyingPortBytes.size());
  std::memcpy(buffer, g_lyingPortBytes.data(), take);
  *count = static_cast<int16_t>(room + 100);
  return 0;
}

TEST(LinkPortTest, APortThatClaimsMoreThanItsRoomCannotOverrunTheBuffer) {
  FakeHost host;
  HostRuntime lying{};
  lying.PortRead = LyingPortRead;
  ASSERT_EQ(BindHostRuntime(&lying), 0);

  // Elements of max_align_t give the raw memory an alignment that suits the channel, and the extra
  // one makes up for the division rounding down.
  std::vector<std::max_align_t> memory(sizeof(qv::Channel) / sizeof(std::max_align_t) + 1);
  std::memset(memory.data(), 0, memory.size() * sizeof(std::max_align_t));
  auto* channel = reinterpret_cast<qv::Channel*>(memory.data());
  // Leaves room for 6 bytes, exactly the packet the port delivers. It then claims 106, and the
  // fill must still stop at 256.
  channel->RxCount = 250;
  std::memset(channel->RxBuffer, 0xEE, 250);
  channel->SendTime = 0x12345678;  // the field right behind the receive buffer
  g_lyingPortBytes = FromHex("00 05 00 07 02 00");

  qv::Cpu(*channel);

  EXPECT_EQ(channel->Stats.inbufferMax, 256);
  EXPECT_EQ(channel->RxCount, 0);  // noise in front: everything held is thrown away
  EXPECT_EQ(channel->Stats.invalidPackets, 1);
  EXPECT_EQ(channel->SendTime, 0x12345678u);
  host.Bind("");
}

// The last three values are the time of day, which gives the 14:05:09 expected at the front of the
// log lines.
qv::platform::LocalTime FixedTime() { return {2024, 6, 9, 0, 14, 5, 9}; }

TEST(LinkLogTest, CpuWritesItsEnterAndExitLines) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's directory. It can be
  // reused, so a leftover directory is removed first.
  const fs::path directory = fs::temp_directory_path() / ("qv_link_log_" + std::to_string(::getpid()));
  fs::remove_all(directory);
  fs::create_directories(directory);
  {
    FakeHost host;
    qv::platform::SetLocalTimeSource(FixedTime);
    host.Bind(directory.string());
    host.ints["TraceToLogFile"] = 1;
    Dcb open = host.OpenChannel(kPort);
    ASSERT_EQ(open.driverError, 0);
    host.Deliver(kPort, FromHex("00 05 00 07 02 00"));

    std::vector<std::string> cpuLines;
    // Reads whatever files the log consists of, so the test does not depend on their names.
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
      std::ifstream file(entry.path());
      std::string line;
      while (std::getline(file, line)) {
        // getline removes only the line feed, and a carriage return left at the end would make the
        // comparison fail.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find(" Cpu") != std::string::npos) cpuLines.push_back(line);
      }
    }
    const std::string channelText = std::to_string(open.channel);
    // Both lines appear exactly once, so a single delivery means a single run of Cpu.
    EXPECT_EQ(cpuLines, (std::vector<std::string>{"14:05:09 " + channelText + " Enter Cpu",
                                                  "14:05:09 " + channelText + " Exit Cpu"}));
    // The time source is set for the whole process, so the fixed one must not stay behind for
    // other tests.
    qv::platform::SetLocalTimeSource(nullptr);
  }
  fs::remove_all(directory);
}

}  // namespace
