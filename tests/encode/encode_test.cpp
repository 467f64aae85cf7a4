// The encoders, called directly on a channel opened through the fake host, with the channel and unit
// state arranged by hand. Packets are compared as hex of the data bytes under construction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/encode.h"
#include "engine/exchange_state.h"
#include "host/codes.h"
#include "host/host_ops.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/unit.h"
#include "support/fake_host.h"
#include "support/units.h"

using namespace qvtest;
using qv::PacketUnderConstruction;

namespace {

// Runs the packet encoders and checks both results of a call: the packet itself and the state left
// on the channel and unit. The fixture opens a channel with unit 5 in slot 0 and unit 9 in slot 1;
// tests then set toggles, flags or transfer fields, encode, and compare control byte, data and
// leftovers. That state carries over between calls: toggles flip, a long transfer moves on through
// ParamNext, and InitStage picks the step of an init. Looped cases therefore put back the fields
// that an earlier case would disturb, and tests of sequences encode the same request again on
// purpose.
constexpr const char* kPort = "COM1";
constexpr const char* kInitLabel = "RequestTimer/CTDRV_STATUS_UNIT/CTDRV_INIT_UNIT";
constexpr const char* kWritesLabel = "RequestTimer/ALLWRITES";

// The local clock the encoders read: a Sunday at 14:05:09 unless a test says otherwise.
qv::platform::LocalTime g_clock = {2024, 6, 9, 0, 14, 5, 9};
// Reads g_clock at the moment of the call, so a test can change the time after SetUp has installed
// this function.
qv::platform::LocalTime TestClock() { return g_clock; }

// Packs the set ids and the count into one address: the first id goes in bits 16 to 23, the second
// in bits 8 to 15, the count in the low byte. ParamAddress(5, 7, 30) gives 0x05071E.
uint32_t ParamAddress(uint8_t setId1, uint8_t setId2, uint8_t count) {
  return (uint32_t(setId1) << 16) | (uint32_t(setId2) << 8) | count;
}
// The word number sits in bits 8 to 15 and the bit number in the low byte, so WordAddress(10, 3)
// is 0x0A03.
uint32_t WordAddress(uint8_t word, uint8_t bit = 0) { return (uint32_t(word) << 8) | bit; }

// A length of zero or less gives an empty string, which is what tests of packets without data
// compare with. The check also keeps a negative length from turning into a huge size_t in the
// cast.
std::string Data(const PacketUnderConstruction& packet) {
  if (packet.length <= 0) return "";
  return Hex(packet.data, static_cast<size_t>(packet.length));
}

// Fixture with two units on line, so that a packet sent to the wrong one shows up in its address
// and in which toggle moved. Requests built here name slot 0 (unit 5); tests that pass &unit9() as
// the third argument of EncodeRequest expect that unit to win over the slot.
class EncodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // g_clock is shared by the whole program, so the default is put back before a test that
    // follows one that changed it.
    g_clock = {2024, 6, 9, 0, 14, 5, 9};
    qv::platform::SetLocalTimeSource(TestClock);
    // The start time leaves room for the ages the bit write tests subtract, up to 90000, without
    // an unsigned time wrapping below zero.
    host.SetNow(100000);
    Dcb open = host.OpenChannel(kPort);
    ASSERT_EQ(open.driverError, 0);
    number = open.channel;
    channel = qv::ChannelAt(number);
    ASSERT_NE(channel, nullptr);
    // The trace sink travels in the Dcb's completion pointer. The label checks on host.traces
    // depend on this registration.
    Dcb trace = FakeHost::MakeDcb(qv::CMD_SET_TRACE, number);
    trace.completion = QvCompletionFromTraceSink(RecordTrace);
    FakeHost::Call(trace);
    channel->ShowTraceExtended = 1;
    PlaceUnitOnLine(*channel, 0, 5);
    PlaceUnitOnLine(*channel, 1, 9);
  }
  void TearDown() override { qv::platform::SetLocalTimeSource(nullptr); }

  qv::Unit& unit5() { return channel->Units[0]; }
  qv::Unit& unit9() { return channel->Units[1]; }

  // A request of slot 0 (unit 5).
  Dcb Request(int8_t cmd, int32_t utype, uint32_t uaddr, int8_t dataType = qv::DT_INT16, void* buf = nullptr,
              int16_t bufLen = 0) {
    Dcb dcb = FakeHost::MakeDcb(cmd, number);
    // Fixed to slot 0. A test that wants another unit passes it to EncodeRequest or overwrites
    // this field afterwards.
    dcb.unitIndex = 0;
    dcb.utype = utype;
    dcb.uaddr = uaddr;
    dcb.dataType = dataType;
    dcb.buf = buf;
    dcb.bufLen = bufLen;
    // One item by default; the bit write test that needs a longer run of bits overwrites it.
    dcb.ucnt = 1;
    return dcb;
  }
  // The request points into the caller's string instead of holding a copy, so the string must
  // outlive the request and must not be reallocated before it is encoded. The length includes the
  // terminating null, hence size plus one.
  Dcb TextRequest(int8_t cmd, int32_t utype, uint32_t uaddr, std::string& text) {
    return Request(cmd, utype, uaddr, qv::DT_TEXT, text.data(), static_cast<int16_t>(text.size() + 1));
  }
  // Queued, so that a completion reaches it.
  void Queue(Dcb& dcb) { qv::host::QueueAppend(channel->Queue, &dcb); }

  // Labels of the completion traces, in order.
  std::vector<std::string> Labels() const { return CompletionLabels(host.traces); }

  // Fills one of two separate selections: the Rsa fields for the real parameter tests (UT_RSD),
  // the Isa fields for the integer ones (UT_ISD). The one not chosen keeps its old contents. Both
  // name unit 9, while the requests carry slot 0, so an encoder going by the slot would be caught.
  void SetSelection(uint8_t setId1, uint8_t setId2, int16_t index, bool real = false) {
    if (real) {
      channel->RsaSetId1 = setId1;
      channel->RsaSetId2 = setId2;
      channel->RsaIndex = index;
      channel->RsaValid = 1;
      channel->RsaUnit = &unit9();
    } else {
      channel->IsaSetId1 = setId1;
      channel->IsaSetId2 = setId2;
      channel->IsaIndex = index;
      channel->IsaValid = 1;
      channel->IsaUnit = &unit9();
    }
  }

  FakeHost host;
  int16_t number = -1;
  qv::Channel* channel = nullptr;
  // Shared by all encodings within a test and not cleared between them here; the tests rely on the
  // encoders to start from an empty packet.
  PacketUnderConstruction packet;
};

// ---------------------------------------------------------------------------------------------
// Value reads and writes

TEST_F(EncodeTest, ValueReadAsksForSixteenWordsThatNeverPassWord249) {
  // The second data byte is the first word, the third the count of 16. Without alignment the word
  // itself starts the block; with it the start drops to a multiple of 16, 0x35 to 0x30. A word
  // ending in F starts two later, 0x3F at 0x32, so the block runs to 0x41 and takes in the next
  // word as well. The start is capped at 234 (0xEA), because 234 + 15 = 249: words 240 and 245
  // both give EA.
  struct Case {
    int16_t align;
    uint8_t word;
    const char* data;
  } cases[] = {
      {0, 100, "00 64 10"}, {1, 0x35, "00 30 10"}, {1, 0x3F, "00 32 10"}, {1, 245, "00 EA 10"},
      {0, 233, "00 E9 10"}, {0, 234, "00 EA 10"},  {0, 240, "00 EA 10"},  {1, 0x0F, "00 02 10"},
      {0, 0, "00 00 10"},   {1, 0xEF, "00 E2 10"}, {1, 0xFF, "00 EA 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "align " << c.align << " word " << int(c.word));
    channel->AlignBlockReads = c.align;
    // Encoding flips the toggle, so without this reset every second case would give control 0x97
    // instead of 0x17.
    unit5().PollToggle = 0;
    channel->CurrentTransaction = qv::ORT_IDLE;
    Dcb dcb = Request(qv::CTDRV_READ, qv::UT_INTEGERPOLLED, WordAddress(c.word));
    qv::EncodeRequest(*channel, &dcb, nullptr, packet);
    EXPECT_EQ(packet.address, 5);
    EXPECT_EQ(packet.control, 0x17);
    EXPECT_EQ(Data(packet), c.data);
    EXPECT_TRUE(packet.extendedLength);
    EXPECT_EQ(packet.unit, &unit5());
    EXPECT_FALSE(packet.completed);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_DCB);
    EXPECT_EQ(unit5().PollToggle, 0x80);
  }
}

TEST_F(EncodeTest, ReadsUseAndFlipThePollToggle) {
  Dcb dcb = Request(qv::CTDRV_READ, qv::UT_REALEVENT, WordAddress(100));
  // Bit 7 of the control byte carries the unit's PollToggle, which flips by 0x80 after use: 0x17,
  // then 0x17 | 0x80 = 0x97, then 0x17 again. Reads leave CommandToggle alone, since writes count
  // on their own toggle.
  std::vector<int> controls;
  for (int i = 0; i < 3; ++i) {
    qv::EncodeRequest(*channel, &dcb, nullptr, packet);
    controls.push_back(packet.control);
  }
  EXPECT_EQ(controls, (std::vector<int>{0x17, 0x97, 0x17}));
  EXPECT_EQ(unit5().CommandToggle, 0);
}

TEST_F(EncodeTest, SixteenBitAndRealWritesCarryTheHostBytesMostSignificantFirst) {
  // After 00 come the word (0x0A), the number of words, and the value with its bytes reversed: 34
  // 12 becomes 12 34, and B0 to B3 go out as B3 to B0. Both cases use the same unit type, so it is
  // the data type that makes the real value two words long.
  struct Case {
    int8_t dataType;
    std::vector<uint8_t> host;
    const char* data;
  } cases[] = {
      {qv::DT_INT16, {0x34, 0x12}, "00 0A 01 12 34"},
      {qv::DT_REAL, {0xB0, 0xB1, 0xB2, 0xB3}, "00 0A 02 B3 B2 B1 B0"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.data);
    unit5().CommandToggle = 0;
    Dcb dcb = Request(qv::CTDRV_WRITE, qv::UT_INTEGERPOLLED, WordAddress(10), c.dataType, c.host.data(),
                      static_cast<int16_t>(c.host.size()));
    qv::EncodeRequest(*channel, &dcb, nullptr, packet);
    EXPECT_EQ(packet.control, 0x0F);
    EXPECT_EQ(Data(packet), c.data);
    EXPECT_TRUE(packet.extendedLength);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_DCB);
    EXPECT_EQ(unit5().CommandToggle, 0x80);
    EXPECT_EQ(unit5().PollToggle, 0);
  }
}

TEST_F(EncodeTest, BitWriteMergesIntoAFreshWord) {
  // These ages still count as fresh: a valid word exactly 30000 old is used as it is, and a word
  // flagged WORD_EVENT is used even at 90000, since its age is not held against it.
  struct Case {
    const char* name;
    uint8_t flags;
    uint32_t age;
  } cases[] = {
      {"just read", qv::WORD_VALID, 0},
      {"read at the live time", qv::WORD_VALID, 30000},
      {"event-driven and old", qv::WORD_VALID | qv::WORD_EVENT, 90000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unit5().WordFlags[10] = c.flags;
    unit5().WordTime[10] = host.Now() - c.age;
    // The stored word is 0x4001, most significant byte first. Setting bit 3 adds 0x08 to the low
    // byte, so 40 09 goes out and the other bits keep their stored values.
    unit5().Words[10][0] = 0x40;
    unit5().Words[10][1] = 0x01;
    uint8_t value[2] = {0x01, 0x00};
    Dcb dcb = Request(qv::CTDRV_WRITE, qv::UT_DIGITALPOLLED, WordAddress(10, 3), qv::DT_BITS, value, 2);
    qv::EncodeRequest(*channel, &dcb, nullptr, packet);
    // CommandToggle is not reset between the cases, so bit 7 alternates and is masked off.
    EXPECT_EQ(packet.control & 0x7F, 0x0F);
    EXPECT_EQ(Data(packet), "00 0A 01 40 09");
    EXPECT_EQ(unit5().WordFlags[10], c.flags);
  }
}

TEST_F(EncodeTest, BitWriteOfAStaleOrInvalidWordReadsItFirst) {
  // A valid word older than CacheLiveTime may hold bits the unit has changed since: it is read again
  // before the bits are merged, as a word that is not valid at all.
  struct Case {
    const char* name;
    uint8_t flags;
    uint32_t age;
  } cases[] = {
      {"valid but older than the live time", qv::WORD_VALID, 30001},
      {"not valid", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Word 0x3F with alignment on shows that the read before a write places its block by the same
    // rule as a plain value read: it starts at 0x32.
    unit5().WordFlags[0x3F] = c.flags;
    unit5().WordTime[0x3F] = host.Now() - c.age;
    unit5().PollToggle = 0;
    unit5().CommandToggle = 0;
    channel->AlignBlockReads = 1;
    uint8_t value[2] = {0x01, 0x00};
    Dcb dcb = Request(qv::CTDRV_WRITE, qv::UT_DIGITALPOLLED, WordAddress(0x3F, 3), qv::DT_BITS, value, 2);
    qv::EncodeRequest(*channel, &dcb, nullptr, packet);
    EXPECT_EQ(packet.control, 0x17);
    EXPECT_EQ(Data(packet), "00 32 10");
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_DCB);
    // The mark records that this read was made for a write. When the request is encoded again, a
    // word that has become valid can be merged, while one with just the mark left means that the
    // read brought nothing.
    EXPECT_EQ(unit5().WordFlags[0x3F], c.flags | qv::WORD_READ_FOR_WRITE);
    // No write has gone out yet, so the write toggle must still be unused for the packet that
    // follows the read.
    EXPECT_EQ(unit5().CommandToggle, 0);
  }
}

TEST_F(EncodeTest, WritesThatCannotBeMadeCompleteAtOnce) {
  // Three ways for a word write to end inside the encoder. A word still carrying just the read
  // mark fails instead of being read again, which would otherwise go on for ever, and the mark is
  // cleared so that a later write can start anew. Two bits from bit 15 would need bit 16, which
  // the word does not have. Text has no form as a word value.
  struct Case {
    const char* name;
    int8_t dataType;
    uint8_t bit;
    int16_t bits;
    uint8_t flags;
    int32_t code;
    uint8_t flagsAfter;
  } cases[] = {
      {"read for the write brought nothing", qv::DT_BITS, 3, 1, qv::WORD_READ_FOR_WRITE, qv::DRIVER_CANNOT_WRITE, 0},
      {"bits past bit 15", qv::DT_BITS, 15, 2, qv::WORD_VALID, qv::DRIVER_ADDRESS_RANGE_ERROR, qv::WORD_VALID},
      {"text to a word", qv::DT_TEXT, 0, 1, qv::WORD_VALID, qv::DRIVER_ADDRESS_RANGE_ERROR, qv::WORD_VALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.traces.clear();
    unit5().WordFlags[10] = c.flags;
    unit5().WordTime[10] = host.Now();
    unit5().CommandToggle = 0;
    uint8_t value[4] = {0x03, 0x00, 0x00, 0x00};
    Dcb dcb = Request(qv::CTDRV_WRITE, qv::UT_DIGITALPOLLED, WordAddress(10, c.bit), c.dataType, value, 4);
    dcb.ucnt = c.bits;
    Queue(dcb);
    qv::EncodeRequest(*channel, &dcb, nullptr, packet);
    EXPECT_EQ(packet.control, 0);
    // The request was completed by the encoder itself. This differs from a refusal, where
    // completed stays false and the code is left in packet.refusal for the caller.
    EXPECT_TRUE(packet.completed);
    EXPECT_EQ(dcb.driverError, c.code);
    EXPECT_EQ(channel->LastError, c.code);
    EXPECT_EQ(Labels(), std::vector<std::string>{kWritesLabel});
    EXPECT_EQ(unit5().WordFlags[10], c.flagsAfter);
    EXPECT_EQ(unit5().CommandToggle, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Parameter reads

TEST_F(EncodeTest, IntegerParameterReadGoesInBlocksOf21) {
  Dcb dcb = Request(qv::CTDRV_READ, qv::UT_IPAR, ParamAddress(5, 7, 30), qv::DT_TEXT);
  qv::EncodeRequest(*channel, &dcb, nullptr, packet);
  EXPECT_EQ(packet.control, 0x17);
  // After 00 FD come the two set ids, the first parameter (1) and the count. Of the 30 wanted, the
  // first packet asks for 21, which is 0x15.
  EXPECT_EQ(Data(packet), "00 FD 05 07 01 15");
  EXPECT_TRUE(packet.extendedLength);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_PARREAD);
  EXPECT_EQ(channel->ParamReadTotal, 30);
  EXPECT_EQ(channel->ParamReadActive, 1);
  EXPECT_EQ(channel->ParamRetries, 2);
  // The owner ties the transfer state to this request. Encoding the same Dcb again continues the
  // transfer; a different Dcb starts a new one.
  EXPECT_EQ(channel->ParamOwner, &dcb);

  // The answer with 21 values moves ParamNext on; the same request asks for the next block.
  channel->ParamNext = 22;
  channel->CurrentTransaction = qv::ORT_IDLE;
  qv::EncodeRequest(*channel, &dcb, nullptr, packet);
  EXPECT_EQ(packet.control, 0x97);
  // The block starts at parameter 22 (0x16) and still asks for 21, although just 9 of the 30
  // remain. Block writes differ: they count what is left.
  EXPECT_EQ(Data(packet), "00 FD 05 07 16 15");
  EXPECT_EQ(channel->ParamReadTotal, 30);
}

TEST_F(EncodeTest, ParameterReadCountsUpTo42AreTakenAndLargerOnesRefused) {
  // The limit of 42 is two blocks of 21. Counts up to 21 are asked for exactly, as the 3 shows,
  // and larger ones start with a full block. Integer lists go out with FD and real lists with FC.
  struct Case {
    int32_t utype;
    uint8_t count;
    const char* data;  // null: refused with 30
  } cases[] = {
      {qv::UT_IPAR, 42, "00 FD 05 07 01 15"},     {qv::UT_IPAR, 43, nullptr},
      {qv::UT_IPARLIST, 42, "00 FD 05 07 01 15"}, {qv::UT_IPARLIST, 200, nullptr},
      {qv::UT_IPARLIST, 3, "00 FD 05 07 01 03"},  {qv::UT_RPARLIST, 5, "00 FC 05 07 01 05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "utype " << c.utype << " count " << int(c.count));
    // The Dcb of each pass can land at the same address as the last one, so the owner alone might
    // not tell them apart. Clearing the flag makes the encoder set up a new transfer.
    channel->ParamReadActive = 0;
    channel->ParamReadTotal = 0;
    unit5().PollToggle = 0;
    Dcb dcb = Request(qv::CTDRV_READ, c.utype, ParamAddress(5, 7, c.count), qv::DT_TEXT);
    qv::EncodeRequest(*channel, &dcb, nullptr, packet);
    if (c.data == nullptr) {
      EXPECT_EQ(packet.control, 0);
      EXPECT_EQ(packet.refusal, qv::DRIVER_ADDRESS_RANGE_ERROR);
      EXPECT_EQ(channel->ParamReadActive, 0);
      // A count over 42 is turned down before the toggle is touched, unlike a real list that is
      // too long, which uses it up.
      EXPECT_EQ(unit5().PollToggle, 0);
    } else {
      EXPECT_EQ(packet.control, 0x17);
      EXPECT_EQ(Data(packet), c.data);
      EXPECT_EQ(channel->ParamReadTotal, c.count);
      EXPECT_EQ(packet.refusal, 0);
    }
  }
}

TEST_F(EncodeTest, RealParameterListReadOfSixIsRefused) {
  // Five real values are accepted in the count test; six is the first count refused.
  Dcb dcb = Request(qv::CTDRV_READ, qv::UT_RPARLIST, ParamAddress(5, 7, 6), qv::DT_TEXT);
  qv::EncodeRequest(*channel, &dcb, nullptr, packet);
  EXPECT_EQ(packet.control, 0);
  EXPECT_EQ(packet.length, 0);
  EXPECT_EQ(packet.refusal, qv::DRIVER_ADDRESS_RANGE_ERROR);
  EXPECT_EQ(unit5().PollToggle, 0x80);  // the toggle is used up by the refused packet all the same
}

TEST_F(EncodeTest, SingleParameterReadsGoToTheSelectedUnit) {
  // The data holds the selection's set ids 03 04, the low byte of its index, and a count of one.
  struct Case {
    int32_t utype;
    const char* data;
  } cases[] = {{qv::UT_ISD, "00 FD 03 04 05 01"}, {qv::UT_RSD, "00 FC 03 04 05 01"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utype);
    channel->ParamReadActive = 0;
    unit9().PollToggle = 0;
    SetSelection(3, 4, 0x0105, c.utype == qv::UT_RSD);  // only the low byte of the index goes out
    Dcb dcb = Request(qv::CTDRV_READ, c.utype, 0, qv::DT_INT16);
    qv::EncodeRequest(*channel, &dcb, &unit9(), packet);
    EXPECT_EQ(packet.address, 9);
    EXPECT_EQ(packet.unit, &unit9());
    EXPECT_EQ(Data(packet), c.data);
    EXPECT_EQ(channel->ParamReadTotal, 1);
    EXPECT_EQ(channel->ParamNext, 5);
    EXPECT_EQ(unit9().PollToggle, 0x80);
    // The request names slot 0, yet unit 5 takes no part: address and toggle both come from the
    // unit passed in.
    EXPECT_EQ(unit5().PollToggle, 0);
  }
}

TEST_F(EncodeTest, SelectionOfParameterZeroIsRefused) {
  // Parameters are numbered from 1; a selection naming 0 would never finish its transfer.
  struct Case {
    int8_t cmd;
    int32_t utype;
    int16_t index;
  } cases[] = {
      {qv::CTDRV_READ, qv::UT_ISD, 0},  {qv::CTDRV_READ, qv::UT_RSD, 0},    {qv::CTDRV_WRITE, qv::UT_ISD, 0},
      {qv::CTDRV_WRITE, qv::UT_RSD, 0}, {qv::CTDRV_WRITE, qv::UT_ISD, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cmd " << int(c.cmd) << " utype " << c.utype << " index " << c.index);
    SetSelection(3, 4, c.index, c.utype == qv::UT_RSD);
    channel->ParamReadActive = 0;
    channel->ParamWriteActive = 0;
    // Cleared so that the check below can tell that a refused write does not record a unit for a
    // later set point.
    channel->SetPointUnit = 0;
    unit9().PollToggle = 0;
    unit9().CommandToggle = 0;
    uint8_t value[4] = {0x2A, 0, 0, 0};
    Dcb dcb = Request(c.cmd, c.utype, 0, c.utype == qv::UT_RSD ? qv::DT_REAL : qv::DT_INT16, value, 4);
    qv::EncodeRequest(*channel, &dcb, &unit9(), packet);
    EXPECT_EQ(packet.control, 0);
    EXPECT_EQ(packet.refusal, qv::DRIVER_ADDRESS_RANGE_ERROR);
    EXPECT_EQ(channel->ParamReadActive, 0);
    EXPECT_EQ(channel->ParamWriteActive, 0);
    EXPECT_EQ(channel->SetPointUnit, 0);
    EXPECT_EQ(unit9().PollToggle, 0);
    EXPECT_EQ(unit9().CommandToggle, 0);
  }
}

TEST_F(EncodeTest, AParameterReadLeftActiveByAnotherRequestIsSetUpAfresh) {
  Dcb earlier = Request(qv::CTDRV_READ, qv::UT_IPAR, ParamAddress(1, 1, 40), qv::DT_TEXT);
  // The leftover state is written by hand: set 1/1, halfway through 40 parameters. If the new
  // request continued it, the packet would ask from parameter 22 instead of from 1.
  channel->ParamReadActive = 1;
  channel->ParamOwner = &earlier;
  channel->ParamSetId1 = 1;
  channel->ParamSetId2 = 1;
  channel->ParamNext = 22;
  channel->ParamReadTotal = 40;

  Dcb dcb = Request(qv::CTDRV_READ, qv::UT_IPARLIST, ParamAddress(5, 7, 3), qv::DT_TEXT);
  qv::EncodeRequest(*channel, &dcb, nullptr, packet);
  EXPECT_EQ(Data(packet), "00 FD 05 07 01 03");
  EXPECT_EQ(channel->ParamOwner, &dcb);
  EXPECT_EQ(channel->ParamReadTotal, 3);
}

// ---------------------------------------------------------------------------------------------
// Parameter writes

TEST_F(EncodeTest, IntegerParameterListWrite) {
  std::string text = "1;2;3";
  Dcb dcb = TextRequest(qv::CTDRV_WRITE, qv::UT_IPARLIST, ParamAddress(2, 9, 3), text);
  qv::EncodeRequest(*channel, &dcb, nullptr, packet);
  EXPECT_EQ(packet.control, 0x0F);
  // Set ids 02 09, first parameter 1, count 3, then one byte for each value of the
  // semicolon-separated text.
  EXPECT_EQ(Data(packet), "00 FD 02 09 01 03 01 02 03");
  EXPECT_TRUE(packet.extendedLength);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_PARWRITE);
  // A parameter write leaves the address of its unit here, and a later set point clears it again.
  EXPECT_EQ(channel->SetPointUnit, 5);
  EXPECT_EQ(channel->ParamWriteTime, host.Now());
  EXPECT_EQ(channel->ParamWriteTotal, 3);
  EXPECT_EQ(channel->ParamWriteActive, 1);
  EXPECT_EQ(channel->ParamRetries, 2);
  // ParamNext moves on by a whole block, 1 + 21 = 22, even though three values were sent. It is
  // already past the total of 3, so nothing is left to send.
  EXPECT_EQ(channel->ParamNext, 22);
  EXPECT_EQ(channel->ParamOwner, &dcb);
  EXPECT_EQ(unit5().CommandToggle, 0x80);
}

TEST_F(EncodeTest, IntegerParameterTextWriteTakesWholeGroupsUpToTheCount) {
  // Text is read in groups of three digits. A leftover digit, as in "0100200", is dropped, and the
  // count caps the groups taken. Values go out as one byte: in "2552560a1" the groups give FF,
  // then 256 wrapped to 00, then 01 for "0a1". For the long text, 127 characters hold 42 whole
  // groups, with one character over.
  struct Case {
    std::string text;
    uint8_t count;
    uint8_t total;
    const char* data;
  } cases[] = {
      {"010020", 5, 2, "00 FD 01 02 01 02 0A 14"},
      {"0100200", 5, 2, "00 FD 01 02 01 02 0A 14"},
      {"010020030", 2, 2, "00 FD 01 02 01 02 0A 14"},
      {"2552560a1", 5, 3, "00 FD 01 02 01 03 FF 00 01"},
      // 45 groups: only the first 127 characters count, so 42 parameters.
      {std::string(135, '1'), 255, 42, nullptr},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.text);
    channel->ParamWriteActive = 0;
    Dcb dcb = TextRequest(qv::CTDRV_WRITE, qv::UT_IPAR, ParamAddress(1, 2, c.count), c.text);
    qv::EncodeRequest(*channel, &dcb, nullptr, packet);
    EXPECT_EQ(channel->ParamWriteTotal, c.total);
    if (c.data != nullptr) {
      EXPECT_EQ(Data(packet), c.data);
    } else {
      EXPECT_EQ(packet.data[5], 21);
      // Six leading bytes (00 FD, two set ids, first parameter, count) plus 21 values of one byte
      // each make 27.
      EXPECT_EQ(packet.length, 27);
    }
  }
}

TEST_F(EncodeTest, SingleParameterWritesCarryOneValue) {
  // An integer parameter is a single byte on the line, so of 2A 00 just 2A is sent. A real takes
  // four bytes, reversed from host order: 00 00 80 3F, which is 1.0, goes out as 3F 80 00 00.
  struct Case {
    int32_t utype;
    int8_t dataType;
    std::vector<uint8_t> host;
    const char* data;
  } cases[] = {
      {qv::UT_ISD, qv::DT_INT16, {0x2A, 0x00}, "00 FD 03 04 05 01 2A"},
      {qv::UT_RSD, qv::DT_REAL, {0x00, 0x00, 0x80, 0x3F}, "00 FC 03 04 05 01 3F 80 00 00"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.data);
    channel->ParamWriteActive = 0;
    unit9().CommandToggle = 0;
    SetSelection(3, 4, 5, c.utype == qv::UT_RSD);
    Dcb dcb = Request(qv::CTDRV_WRITE, c.utype, 0, c.dataType, c.host.data(), static_cast<int16_t>(c.host.size()));
    qv::EncodeRequest(*channel, &dcb, &unit9(), packet);
    EXPECT_EQ(packet.address, 9);
    EXPECT_EQ(packet.control, 0x0F);
    EXPECT_EQ(Data(packet), c.data);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_PARWRITE);
    EXPECT_EQ(channel->SetPointUnit, 9);
    EXPECT_EQ(channel->ParamNext, 5);  // does not move for a single parameter
  }
}

TEST_F(EncodeTest, RealParameterListWrite) {
  std::string text = "1.5;2";
  Dcb dcb = TextRequest(qv::CTDRV_WRITE, qv::UT_RPARLIST, ParamAddress(1, 1, 2), text);
  qv::EncodeRequest(*channel, &dcb, nullptr, packet);
  // The text is turned into 32-bit floats, most significant byte first: 1.5 is 3F C0 00 00 and 2
  // is 40 00 00 00.
  EXPECT_EQ(Data(packet), "00 FC 01 01 01 02 3F C0 00 00 40 00 00 00");
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_PARWRITE);
}

TEST_F(EncodeTest, ParameterWritesWithoutValuesOrWithTooManyRealsAreRefused) {
  // Real lists fail for having six or more values. The others fail because no value is left to
  // send: empty text, a count of 0, or "01", which is too short for one group of three digits.
  struct Case {
    int32_t utype;
    std::string text;
    uint8_t count;
  } cases[] = {
      {qv::UT_RPARLIST, "1;2;3;4;5;6", 6},
      {qv::UT_RPARLIST, "1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21;22;23;24;25", 25},
      {qv::UT_IPARLIST, "", 3},
      {qv::UT_IPARLIST, "1;2", 0},
      {qv::UT_IPAR, "01", 5},
      {qv::UT_IPAR, "001002", 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.utype << " '" << c.text << "' count " << int(c.count));
    channel->ParamWriteActive = 0;
    // Set to known values first, so the checks show that a refused write neither records a unit
    // for a set point nor starts a transaction. CommandToggle alone changes.
    channel->SetPointUnit = 0;
    channel->CurrentTransaction = qv::ORT_IDLE;
    unit5().CommandToggle = 0;
    Dcb dcb = TextRequest(qv::CTDRV_WRITE, c.utype, ParamAddress(1, 1, c.count), c.text);
    qv::EncodeRequest(*channel, &dcb, nullptr, packet);
    EXPECT_EQ(packet.control, 0);
    EXPECT_EQ(packet.length, 0);
    EXPECT_EQ(packet.refusal, qv::DRIVER_ADDRESS_RANGE_ERROR);
    EXPECT_EQ(channel->SetPointUnit, 0);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
    EXPECT_EQ(unit5().CommandToggle, 0x80);  // used up all the same
  }
}

TEST_F(EncodeTest, LongParameterListWritesTakeEachBlockFromItsOwnValues) {
  std::string text;
  for (int value = 1; value <= 25; ++value) text += std::to_string(value) + ";";
  Dcb dcb = TextRequest(qv::CTDRV_WRITE, qv::UT_IPARLIST, ParamAddress(2, 9, 25), text);

  qv::EncodeRequest(*channel, &dcb, nullptr, packet);
  EXPECT_EQ(Data(packet), "00 FD 02 09 01 15 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15");
  EXPECT_EQ(channel->ParamNext, 22);

  // The answer leaves the write transfer as it is; the next tick sends the second block.
  channel->CurrentTransaction = qv::ORT_IDLE;
  qv::EncodeRequest(*channel, &dcb, nullptr, packet);
  EXPECT_EQ(packet.control, 0x8F);
  // The second block starts at 0x16 and counts what remains, 25 - 21 = 4. Its values 22 to 25 must
  // come from their own place in the text, not from its beginning again.
  EXPECT_EQ(Data(packet), "00 FD 02 09 16 04 16 17 18 19");
  EXPECT_EQ(channel->ParamNext, 43);
}

TEST_F(EncodeTest, LongIntegerTextWriteTakesItsSecondBlockFromParameter22On) {
  std::string text;
  for (int value = 1; value <= 24; ++value) {
    // Room for three digits and the null. The values run from 10 to 240, so each one fits both the
    // group and the single byte it is sent as.
    char group[4];
    std::snprintf(group, sizeof group, "%03d", value * 10);
    text += group;
  }
  Dcb dcb = TextRequest(qv::CTDRV_WRITE, qv::UT_IPAR, ParamAddress(2, 9, 24), text);
  qv::EncodeRequest(*channel, &dcb, nullptr, packet);
  EXPECT_EQ(packet.data[5], 21);
  qv::EncodeRequest(*channel, &dcb, nullptr, packet);
  // Parameter 22 is the group at character 21 * 3 = 63, which holds 220, followed by 230 and 240:
  // DC E6 F0.
  EXPECT_EQ(Data(packet), "00 FD 02 09 16 03 DC E6 F0");
}

TEST_F(EncodeTest, AParameterWriteLeftActiveByAnotherRequestIsSetUpAfresh) {
  // A write cancelled in mid-transfer leaves its state behind; the next write must not continue it.
  Dcb earlier = Request(qv::CTDRV_WRITE, qv::UT_IPARLIST, ParamAddress(5, 7, 24), qv::DT_TEXT);
  channel->ParamWriteActive = 1;
  channel->ParamOwner = &earlier;
  channel->ParamSetId1 = 5;
  channel->ParamSetId2 = 7;
  // Continuing this state would start the new write at parameter 22 of set 5/7 instead of
  // parameter 1 of set 2/9.
  channel->ParamNext = 22;
  channel->ParamWriteTotal = 24;

  std::string text = "1;2;3";
  Dcb dcb = TextRequest(qv::CTDRV_WRITE, qv::UT_IPARLIST, ParamAddress(2, 9, 3), text);
  qv::EncodeRequest(*channel, &dcb, nullptr, packet);
  EXPECT_EQ(Data(packet), "00 FD 02 09 01 03 01 02 03");
  EXPECT_EQ(channel->ParamOwner, &dcb);
  EXPECT_EQ(channel->ParamWriteTotal, 3);
}

// ---------------------------------------------------------------------------------------------
// Set point, init and status, clock, polls

TEST_F(EncodeTest, SetPointGoesToTheRememberedUnitAndForgetsIt) {
  channel->SetPointUnit = 9;
  uint8_t value[2] = {0, 0};
  Dcb dcb = Request(qv::CTDRV_WRITE, qv::UT_SETP, 0, qv::DT_INT16, value, 2);
  qv::EncodeRequest(*channel, &dcb, &unit9(), packet);
  EXPECT_EQ(packet.address, 9);
  EXPECT_EQ(packet.control, 0x0F);
  EXPECT_EQ(Data(packet), "00 FB 01 01 00");
  EXPECT_TRUE(packet.extendedLength);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_SETP);
  // The remembered address serves one set point and is then cleared; another parameter write has
  // to name a unit again.
  EXPECT_EQ(channel->SetPointUnit, 0);
  EXPECT_EQ(unit9().CommandToggle, 0x80);
}

TEST_F(EncodeTest, InitSequenceSendsStatusNormaliseAndClock) {
  for (int16_t normaliseAll : {0, 1}) {
    SCOPED_TRACE(normaliseAll);
    channel->NormaliseAllChannels = normaliseAll;
    qv::Unit& unit = unit5();
    // InitStage picks the step, and encoding advances it: 0 sends the status request, 1 the
    // normalise, 2 the clock. The same Dcb is encoded three times, without any answer between.
    unit.InitStage = 0;
    unit.PollToggle = 0x80;
    unit.CommandToggle = 0x80;
    Dcb dcb = Request(qv::CTDRV_INIT_UNIT, 0, 0);

    qv::EncodeRequest(*channel, &dcb, nullptr, packet);
    EXPECT_EQ(packet.control, 0x05);
    EXPECT_EQ(Data(packet), "");
    EXPECT_FALSE(packet.extendedLength);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_PDSW);
    EXPECT_EQ(unit.InitStage, 1);
    // The status request goes out without a toggle bit and leaves both toggles as they were.
    EXPECT_EQ(unit.PollToggle, 0x80);

    qv::EncodeRequest(*channel, &dcb, nullptr, packet);
    EXPECT_EQ(packet.control, 0x03);
    EXPECT_EQ(Data(packet), normaliseAll ? "FF FF" : "");
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_NORMALISE);
    EXPECT_EQ(unit.InitStage, 2);
    // Normalise puts both toggles back to 0, whatever they were before, so the clock packet that
    // follows has bit 7 clear.
    EXPECT_EQ(unit.PollToggle, 0);
    EXPECT_EQ(unit.CommandToggle, 0);

    qv::EncodeRequest(*channel, &dcb, nullptr, packet);
    EXPECT_EQ(packet.control, 0x0D);
    // Weekday 7 for Sunday, then 14, 5 and 9 as hour, minute and second.
    EXPECT_EQ(Data(packet), "07 0E 05 09");
    EXPECT_FALSE(packet.extendedLength);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_CLOCK);
    EXPECT_EQ(unit.InitStage, 3);
    EXPECT_EQ(packet.address, 5);
    EXPECT_EQ(packet.unit, &unit);
  }
}

TEST_F(EncodeTest, InitAndStatusStartOverWhenTheUnitIsOffLineOrTheClockStepWasLost) {
  // A unit that is off line starts over with the status request at whatever stage it stood. On
  // line, stage 3 starts over too, because the clock step was sent and the request is back again.
  // Stage 7 matches no step, so nothing is prepared and the stage stays put.
  struct Case {
    const char* name;
    uint8_t onLine;
    int16_t stage;
    uint8_t control;  // 0: nothing prepared
    int16_t stageAfter;
  } cases[] = {
      {"off line at the clock step", 0, 2, 0x05, 1},         {"off line at the normalise", 0, 1, 0x05, 1},
      {"on line with the clock answer lost", 1, 3, 0x05, 1}, {"off line with the clock answer lost", 0, 3, 0x05, 1},
      {"no stage of the sequence", 1, 7, 0x00, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unit5().OnLine = c.onLine;
    unit5().InitStage = c.stage;
    Dcb dcb = Request(qv::CTDRV_STATUS_UNIT, 0, 0);
    qv::EncodeRequest(*channel, &dcb, nullptr, packet);
    EXPECT_EQ(packet.control, c.control);
    EXPECT_EQ(unit5().InitStage, c.stageAfter);
    EXPECT_FALSE(packet.completed);
  }
}

TEST_F(EncodeTest, InitOrStatusOfAUnitDisabledSinceTheWalkCompletesWith23) {
  for (int8_t cmd : {int8_t(qv::CTDRV_INIT_UNIT), int8_t(qv::CTDRV_STATUS_UNIT)}) {
    SCOPED_TRACE(int(cmd));
    host.traces.clear();
    unit5().Mode = qv::MODE_DISABLED;
    unit5().InitStage = 1;
    Dcb dcb = Request(cmd, 0, 0);
    Queue(dcb);
    qv::EncodeRequest(*channel, &dcb, nullptr, packet);
    EXPECT_EQ(packet.control, 0);
    EXPECT_TRUE(packet.completed);
    EXPECT_EQ(dcb.driverError, qv::DRIVER_UNIT_OFFLINE);
    EXPECT_EQ(Labels(), std::vector<std::string>{kInitLabel});
    // The unit's stage is left alone, since the disabled mode is noticed before any step is
    // chosen.
    EXPECT_EQ(unit5().InitStage, 1);
    EXPECT_TRUE(FakeHost::QueueContents(channel->Queue).empty());
  }
}

TEST_F(EncodeTest, ClockDataNumbersTheWeekdayFromMonday) {
  const uint8_t expected[7] = {7, 1, 2, 3, 4, 5, 6};  // by the platform's weekday, 0 Sunday
  for (unsigned weekday = 0; weekday < 7; ++weekday) {
    // The date stays at 9 June while the weekday changes, so the result must come from the weekday
    // field and not be worked out from the date.
    g_clock = {2024, 6, 9, weekday, 23, 59, 58};
    uint8_t out[4] = {};
    qv::ClockData(out);
    EXPECT_EQ(Hex(out, 4), Hex(Bytes{expected[weekday], 23, 59, 58})) << "weekday " << weekday;
  }
}

TEST_F(EncodeTest, ClockBroadcastGoesToAddress255) {
  // A Monday at 02:30:00, so the weekday byte is 1 and the half hour shows as 1E.
  g_clock = {2024, 6, 10, 1, 2, 30, 0};
  // No unit is passed in: the packet goes to the broadcast address and not to a single slot.
  qv::EncodeClockBroadcast(*channel, packet);
  EXPECT_EQ(packet.address, 255);
  EXPECT_EQ(packet.control, 0x0D);
  EXPECT_EQ(Data(packet), "01 02 1E 00");
  EXPECT_FALSE(packet.extendedLength);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_GLOBALRTCSET);
}

TEST_F(EncodeTest, EventPollAndEventQueueNormalise) {
  unit5().PollToggle = 0;
  unit5().CommandToggle = 0x80;
  qv::EncodeEventPoll(*channel, unit5(), packet);
  EXPECT_EQ(packet.address, 5);
  EXPECT_EQ(packet.control, 0x17);
  EXPECT_EQ(Data(packet), "");
  EXPECT_FALSE(packet.extendedLength);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_EVENTPOLL);
  EXPECT_EQ(channel->Stats.eventQueuePolls, 1);
  EXPECT_EQ(unit5().PollToggle, 0x80);

  unit5().EventNormalisePending = 1;
  qv::EncodeEventPoll(*channel, unit5(), packet);
  // The normalise is 0x03 with the CommandToggle bit of 0x80 added. PollToggle is not used here,
  // so the next poll goes on from 0x80 and sends 0x97.
  EXPECT_EQ(packet.control, 0x83);
  EXPECT_EQ(Data(packet), "00 FA");
  EXPECT_FALSE(packet.extendedLength);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_EVENTNORMALISE);
  EXPECT_EQ(channel->Stats.eventQueueNormalise, 1);
  EXPECT_EQ(channel->Stats.eventQueuePolls, 1);
  // The pending flag is cleared when the packet is built, without waiting for an answer, so the
  // next call is an ordinary poll.
  EXPECT_EQ(unit5().EventNormalisePending, 0);
  EXPECT_EQ(unit5().CommandToggle, 0x80);  // carried, not used up
  EXPECT_EQ(unit5().PollToggle, 0x80);

  qv::EncodeEventPoll(*channel, unit5(), packet);
  EXPECT_EQ(packet.control, 0x97);
  EXPECT_EQ(channel->Stats.eventQueuePolls, 2);
}

// ---------------------------------------------------------------------------------------------
// Program packets

std::string ProgramText(int address, int count, int code, int dataGroups) {
  // Builds a head of three three-digit fields (address, count, code) followed by the data groups
  // 001, 002 and so on. The number of groups is separate from the count, so a text can promise
  // more than it holds: ProgramText(9, 2, 15, 1) gives "009002015001".
  char head[16];
  std::snprintf(head, sizeof head, "%03d%03d%03d", address, count, code);
  std::string text = head;
  for (int i = 0; i < dataGroups; ++i) {
    char group[4];
    std::snprintf(group, sizeof group, "%03d", (i + 1) % 256);
    text += group;
  }
  return text;
}

TEST_F(EncodeTest, ProgramWriteBuildsThePacketOfItsText) {
  // The decimal code in the text becomes the control byte, plus a toggle bit: 015 is 0x0F and 035
  // is 0x23, both with the command toggle, while 023 is 0x17 with the poll toggle. So 035 with
  // 0x80 gives 0xA3. Code 0 goes by the poll toggle and flips it even though the control byte
  // stays 0.
  struct Case {
    std::string text;
    uint8_t pollToggle;
    uint8_t commandToggle;
    uint8_t control;
    const char* data;
    uint8_t pollAfter;
    uint8_t commandAfter;
  } cases[] = {
      {"005001015000", 0, 0, 0x0F, "00", 0, 0x80},
      {"005002023001002", 0x80, 0, 0x97, "01 02", 0, 0},
      {"005001035007", 0, 0x80, 0xA3, "07", 0, 0},
      {"005000000", 0, 0, 0x00, "", 0x80, 0},  // code 0 with a clear toggle: nothing to send
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.text);
    unit9().PollToggle = c.pollToggle;
    unit9().CommandToggle = c.commandToggle;
    Dcb dcb = TextRequest(qv::CTDRV_WRITE, qv::UT_PROGRAM, 0, c.text);
    qv::EncodeRequest(*channel, &dcb, &unit9(), packet);
    // The text names address 005, but a program request goes to the unit passed in. The program
    // port, by contrast, does go by the address in its text.
    EXPECT_EQ(packet.address, 9);
    EXPECT_EQ(packet.control, c.control);
    EXPECT_EQ(Data(packet), c.data);
    EXPECT_FALSE(packet.extendedLength);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_PROGRAM);
    EXPECT_EQ(unit9().PollToggle, c.pollAfter);
    EXPECT_EQ(unit9().CommandToggle, c.commandAfter);
  }
}

TEST_F(EncodeTest, ProgramWriteOfTheLongestTypedCountIsBuilt) {
  std::string text = ProgramText(9, 34, 23, 34);
  Dcb dcb = TextRequest(qv::CTDRV_WRITE, qv::UT_PROGRAM, 0, text);
  qv::EncodeRequest(*channel, &dcb, &unit9(), packet);
  // Asserted, not just expected, because the next lines index up to byte 33.
  ASSERT_EQ(packet.length, 34);
  EXPECT_EQ(packet.data[0], 1);
  EXPECT_EQ(packet.data[33], 34);
}

TEST_F(EncodeTest, ProgramWritesThatDoNotFitAreRefusedBeforeAnythingIsBuilt) {
  // The checks run before the toggles and the transaction are touched, so a refused program write
  // leaves the unit's state as it was. "00900" fails because it is shorter than the nine-digit
  // head.
  struct Case {
    std::string text;
  } cases[] = {
      {ProgramText(9, 35, 15, 35)},  // no type byte codes 35 data bytes
      {ProgramText(9, 64, 15, 64)},
      {ProgramText(9, 65, 15, 65)},
      {ProgramText(9, 99, 15, 99)},
      {ProgramText(9, 2, 15, 1)},  // the text holds fewer bytes than its count
      {"00900"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 12));
    channel->CurrentTransaction = qv::ORT_IDLE;
    unit9().PollToggle = 0;
    unit9().CommandToggle = 0;
    Dcb dcb = TextRequest(qv::CTDRV_WRITE, qv::UT_PROGRAM, 0, c.text);
    qv::EncodeRequest(*channel, &dcb, &unit9(), packet);
    EXPECT_EQ(packet.control, 0);
    EXPECT_EQ(packet.length, 0);
    EXPECT_FALSE(packet.completed);
    EXPECT_EQ(packet.refusal, qv::DRIVER_ADDRESS_RANGE_ERROR);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
    EXPECT_EQ(unit9().PollToggle, 0);
    EXPECT_EQ(unit9().CommandToggle, 0);
  }
}

TEST_F(EncodeTest, ProgramPortTextIsSentToTheUnitItNames) {
  const std::string text = "009002023007008";
  std::memcpy(channel->ProgramWriteText, text.data(), text.size());
  // The text is copied without a terminating null, so the encoder has to go by this length.
  channel->ProgramWriteLength = static_cast<int16_t>(text.size());
  channel->ProgramWritePending = 1;
  qv::EncodeProgramPort(*channel, packet);
  EXPECT_EQ(packet.address, 9);
  EXPECT_EQ(packet.unit, &unit9());
  EXPECT_EQ(packet.control, 0x17);
  EXPECT_EQ(Data(packet), "07 08");
  EXPECT_FALSE(packet.extendedLength);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_PROGRAMPORT);
  EXPECT_EQ(unit9().PollToggle, 0x80);
}

TEST_F(EncodeTest, ProgramPortTextsThatCannotBeSentPrepareNothing) {
  // A length of 0 in the table stands for the full size of the text; the other cases state their
  // length outright.
  struct Case {
    const char* name;
    std::string text;
    int16_t length;
  } cases[] = {
      {"shorter than 9", "00900102", 8},
      {"fewer bytes than counted", "009002023007", 12},
      {"count without a type byte", ProgramText(9, 35, 23, 35), 0},
      {"count past the packet area", ProgramText(9, 99, 23, 99), 0},
      {"no unit with that address", "077001023007", 12},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(channel->ProgramWriteText, 0, sizeof channel->ProgramWriteText);
    // The copy is limited to the buffer, while the length below still reports the whole text. With
    // 99 groups that is 9 + 297 = 306 characters.
    std::memcpy(channel->ProgramWriteText, c.text.data(), std::min(c.text.size(), sizeof channel->ProgramWriteText));
    channel->ProgramWriteLength = c.length != 0 ? c.length : static_cast<int16_t>(c.text.size());
    channel->CurrentTransaction = qv::ORT_IDLE;
    unit9().PollToggle = 0;
    qv::EncodeProgramPort(*channel, packet);
    EXPECT_EQ(packet.control, 0);
    EXPECT_EQ(packet.length, 0);
    EXPECT_EQ(packet.unit, nullptr);
    // The port has no request behind it that could be completed with a code, so an empty packet is
    // the sole sign that nothing was sent.
    EXPECT_EQ(packet.refusal, 0);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
    EXPECT_EQ(unit9().PollToggle, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Requests without an encoding

TEST_F(EncodeTest, RequestsWithoutAnEncodingLeave15) {
  // Each of these leaves the same refusal code, but just the reads and the queued commands also
  // write a trace; the two unsupported writes stay silent.
  struct Case {
    const char* name;
    int8_t cmd;
    int32_t utype;
    const char* label;  // the trace without a Dcb, or null for none
  } cases[] = {
      {"read of a mode", qv::CTDRV_READ, qv::UT_MODE, "RequestTimer/ALLOTHER"},
      {"read of unit type 3", qv::CTDRV_READ, 3, "RequestTimer/ALLOTHER"},
      {"queued read command", qv::CMD_QUEUED_READ, qv::UT_INTEGERPOLLED, "RequestTimer/INVALID_COMMAND"},
      {"queued write command", qv::CMD_QUEUED_WRITE, qv::UT_INTEGERPOLLED, "RequestTimer/INVALID_COMMAND"},
      {"write of unit type 7", qv::CTDRV_WRITE, 7, nullptr},
      {"write of system messages", qv::CTDRV_WRITE, qv::UT_SYSMSG, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.traces.clear();
    uint8_t value[2] = {1, 0};
    Dcb dcb = Request(c.cmd, c.utype, WordAddress(10), qv::DT_INT16, value, 2);
    Queue(dcb);
    qv::EncodeRequest(*channel, &dcb, nullptr, packet);
    EXPECT_EQ(packet.control, 0);
    EXPECT_FALSE(packet.completed);
    EXPECT_EQ(packet.refusal, qv::DRIVER_INVALID_COMMAND);
    EXPECT_EQ(dcb.driverError, 0);  // the scheduler completes it
    EXPECT_EQ(FakeHost::QueueContents(channel->Queue).size(), 1u);
    if (c.label == nullptr) {
      EXPECT_TRUE(host.traces.empty());
    } else {
      ASSERT_EQ(host.traces.size(), 1u);
      // rfind with position 0 can match at the start alone, so this checks a prefix; the rest of
      // the title is left open.
      EXPECT_EQ(host.traces[0].title.rfind("DoReply (", 0), 0u) << host.traces[0].title;
      EXPECT_EQ(std::string(host.traces[0].data.begin(), host.traces[0].data.end()), std::string(" desc: ") + c.label);
    }
    // The Dcb lives on the stack of this pass, and the queue would otherwise keep a pointer to it
    // after it is gone.
    qv::host::QueueRemove(channel->Queue, &dcb);
  }
}

TEST_F(EncodeTest, RequestsWithoutAUnitToAddressPrepareNothing) {
  Dcb read = Request(qv::CTDRV_READ, qv::UT_INTEGERPOLLED, WordAddress(10));
  read.unitIndex = 40;  // the channel has 8 slots
  qv::EncodeRequest(*channel, &read, nullptr, packet);
  EXPECT_EQ(packet.control, 0);
  EXPECT_EQ(packet.refusal, qv::DRIVER_BAD_UNIT);

  uint8_t value[2] = {0, 0};
  // Slot 0 of this request does hold a unit, yet the set point is refused: without a unit passed
  // in, it does not fall back on the slot as a read does.
  Dcb setPoint = Request(qv::CTDRV_WRITE, qv::UT_SETP, 0, qv::DT_INT16, value, 2);
  qv::EncodeRequest(*channel, &setPoint, nullptr, packet);
  EXPECT_EQ(packet.control, 0);
  EXPECT_EQ(packet.refusal, qv::DRIVER_BAD_UNIT);
}

TEST_F(EncodeTest, EachEncodingStartsFromAnEmptyPacket) {
  packet.control = 0x55;
  packet.length = 12;
  packet.completed = true;
  packet.unit = &unit9();
  packet.refusal = qv::DRIVER_TIMEOUT;
  // Nine reals are refused, so no later step fills these fields in. The cleared values must come
  // from the reset at the start of the encoding.
  Dcb dcb = Request(qv::CTDRV_READ, qv::UT_RPARLIST, ParamAddress(1, 1, 9), qv::DT_TEXT);
  qv::EncodeRequest(*channel, &dcb, nullptr, packet);
  EXPECT_EQ(packet.control, 0);
  EXPECT_EQ(packet.length, 0);
  EXPECT_FALSE(packet.completed);
  EXPECT_EQ(packet.unit, nullptr);
  EXPECT_EQ(packet.refusal, qv::DRIVER_ADDRESS_RANGE_ERROR);
}

}  // namespace
