/*
 * Checks what the trace functions hand to the host's trace callback. The fixture opens a channel,
 * and CaptureSink, installed through the debug command, copies the title, the bytes and the length
 * word into g_traces for the test to compare. Tests set fields of the channel record directly,
 * because title, filtering and format are decided from them at the moment of the call. The first
 * half covers packet traces and the filters, the second half the text that describes a Dcb, with
 * its names, padding, buffer bytes and cutting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diag/trace.h"
#include "host/codes.h"
#include "records/channel.h"
#include "support/fake_host.h"

using namespace qvtest;

namespace {

// Global because the sink is a plain function with no object to store into. SetUp empties it, so
// one test does not see the traces of another.
std::vector<TraceRecord> g_traces;

void QV_CALL CaptureSink(const char* title, const void* data, uint32_t lengthWord) {
  // The low 14 bits of the length word are the byte count and the bits above are flags: 0x4007
  // means 7 bytes. The full word is stored as well, so that tests can check the flag.
  const size_t count = lengthWord & 0x3FFFu;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The bytes are copied, so a record stays valid when the driver reuses its text buffer for the
  // next trace. With a count of 0 the data pointer is not touched.
  g_traces.push_back(TraceRecord{title, count ? Bytes(bytes, bytes + count) : Bytes(), lengthWord});
}

std::string Text(const TraceRecord& record) { return std::string(record.data.begin(), record.data.end()); }

// "00 01 02 ..." of n bytes counting up from first.
Bytes Counting(size_t n, uint8_t first = 0) {
  Bytes bytes(n);
  // The cast wraps, so a count that starts at 0xF0 goes on from 0xFF to 0x00.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

const Bytes kAnswer = FromHex("00 05 81 17 2A 99 00");

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_traces.clear();
    Dcb open = host.OpenChannel("COM1");
    const int32_t error = open.driverError;  // packed fields are read by value
    ASSERT_EQ(error, 0);
    number = open.channel;
    channel = qv::ChannelAt(number);
    ASSERT_NE(channel, nullptr);
  }

  // The host's debug command: trace mode in the low byte of unitIndex, the sink in completion.
  void InstallSink(int mode, QvTraceSink sink = CaptureSink) {
    Dcb dcb = FakeHost::MakeDcb(qv::CMD_SET_TRACE, static_cast<int16_t>(number));
    dcb.unitIndex = static_cast<int16_t>(mode);
    // The debug command has no field of its own for a sink, so the function pointer travels in the
    // completion field, converted to that type. A null sink takes the installed one away.
    dcb.completion = QvCompletionFromTraceSink(sink);
    // For this command the call returns the address of the channel record.
    EXPECT_EQ(FakeHost::Call(dcb), reinterpret_cast<intptr_t>(channel));
  }

  // Title and filter depend on these two fields, so tests set them just before a trace instead of
  // running a real exchange.
  void Arrange(uint8_t lastCommand, int32_t lastError) {
    channel->LastCommand = lastCommand;
    channel->LastError = lastError;
  }

  FakeHost host;
  int number = -1;
  qv::Channel* channel = nullptr;
};

// Which trace a packet gets in each trace mode: "" means none.
enum class Call { Packet, Error };
struct TitleCase {
  const char* what;
  uint8_t lastCommand;
  int32_t lastError;
  Call call;
  // Passed on as the second argument: the direction for TracePacket, the kind of error for
  // TracePacketError.
  int directionOrKind;
  const char* titles[4];  // trace modes 0, 1, 2, 3
};

// Mode 0 shows everything, mode 1 only write traffic without an error, mode 2 only errors and mode
// 3 nothing. An error outranks the command: a write with DRIVER_BAD_TRANSMIT is missing in mode 1
// and appears in mode 2. TracePacketError counts as an error even while LastError is 0.
TEST_F(TraceTest, TitlesFollowTheTraceMode) {
  const char* kRead = "Request from Citect";
  const char* kReadAnswer = "Answer from Quorvane";
  const char* kWrite = "Write request from Citect";
  const char* kWriteAnswer = "Write request answer from Quorvane";
  const char* kNotSent = "Packet could not be sent to Quorvane";
  const char* kInvalid = "Invalid packet from Quorvane, thrown by driver";
  const TitleCase cases[] = {
      {"read request", 23, 0, Call::Packet, 0, {kRead, "", "", ""}},
      {"read answer", 23, 0, Call::Packet, 1, {kReadAnswer, "", "", ""}},
      {"write request", 9, 0, Call::Packet, 0, {kWrite, kWrite, "", ""}},
      {"write answer", 9, 0, Call::Packet, 2, {kWriteAnswer, kWriteAnswer, "", ""}},
      {"request the port did not take", 9, qv::DRIVER_BAD_TRANSMIT, Call::Packet, 0, {kNotSent, "", kNotSent, ""}},
      {"answer after an error completion", 23, qv::DRIVER_UNIT_OFFLINE, Call::Packet, 1, {kInvalid, "", kInvalid, ""}},
      {"framing threw bytes away", 23, 0, Call::Error, 1, {kInvalid, "", kInvalid, ""}},
      {"packet not sent whole", 23, 0, Call::Error, 0, {kNotSent, "", kNotSent, ""}},
  };
  // 200 stands for a mode without a meaning, which must behave like 3 and stay silent.
  for (int mode : {0, 1, 2, 3, 200}) {
    InstallSink(mode);
    for (const TitleCase& c : cases) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << c.what);
      g_traces.clear();
      Arrange(c.lastCommand, c.lastError);
      if (c.call == Call::Packet) {
        qv::TracePacket(*channel, c.directionOrKind, kAnswer.data(), static_cast<int16_t>(kAnswer.size()));
      } else {
        qv::TracePacketError(*channel, c.directionOrKind, kAnswer.data(), static_cast<int16_t>(kAnswer.size()));
      }
      // The bound keeps mode 200 from indexing past the four titles.
      const std::string expected = mode <= 3 ? c.titles[mode] : "";
      if (expected.empty()) {
        EXPECT_TRUE(g_traces.empty());
      } else {
        ASSERT_EQ(g_traces.size(), 1u);
        EXPECT_EQ(g_traces[0].title, expected);
        EXPECT_EQ(Hex(g_traces[0].data), Hex(kAnswer));
        // Seven raw bytes with the flag give 0x4007.
        EXPECT_EQ(g_traces[0].lengthWord, 0x4000u | 7u);
      }
    }
  }
}

TEST_F(TraceTest, WriteTitlesBelongToTheWriteCommandsOnly) {
  InstallSink(0);
  const std::vector<int> writeCommands = {1, 3, 9, 13, 15, 35};
  // Runs through the full range of the command byte, so a code added to or lost from the write
  // group is noticed.
  for (int command = 0; command < 256; ++command) {
    SCOPED_TRACE(command);
    g_traces.clear();
    Arrange(static_cast<uint8_t>(command), 0);
    qv::TracePacket(*channel, 0, kAnswer.data(), static_cast<int16_t>(kAnswer.size()));
    ASSERT_EQ(g_traces.size(), 1u);
    const bool write = std::find(writeCommands.begin(), writeCommands.end(), command) != writeCommands.end();
    EXPECT_EQ(g_traces[0].title, write ? "Write request from Citect" : "Request from Citect");
  }
}

TEST_F(TraceTest, NoSinkNoTraces) {
  channel->ShowTraceDataOnly = 1;
  // A trace that is shown would set this count to 0 while ShowTraceDataOnly is on. Finding 4 at
  // the end proves that the calls without a sink return before they touch it.
  channel->EmptyPacketCount = 4;
  channel->ShowTraceExtended = 1;
  Dcb dcb = FakeHost::MakeDcb(qv::CTDRV_READ, static_cast<int16_t>(number));
  // The first pass runs before a sink was ever installed, the second after one was installed and
  // removed. Both must be silent.
  for (int step = 0; step < 2; ++step) {
    Arrange(23, 0);
    qv::TracePacket(*channel, 0, kAnswer.data(), 7);
    Arrange(23, qv::DRIVER_TIMEOUT);
    qv::TracePacket(*channel, 1, kAnswer.data(), 7);
    qv::TracePacketError(*channel, 1, kAnswer.data(), 7);
    qv::TraceDcb(qv::TRACE_DO_REPLY, *channel, &dcb, 0, "StopUnit");
    qv::TraceDcb(qv::TRACE_DO_REPLY, *channel, nullptr, 0, "StopUnit");
    // Installed once and taken away again by a debug command without a sink.
    InstallSink(0);
    InstallSink(0, nullptr);
  }
  EXPECT_TRUE(g_traces.empty());
  EXPECT_EQ(channel->EmptyPacketCount, 4);
}

TEST_F(TraceTest, RawFormHandsThePacketBytes) {
  InstallSink(0);
  // 300 does not fit in one byte, so a length cut to 8 bits would show up as 44.
  const Bytes packet = Counting(300, 0x10);
  Arrange(23, 0);
  qv::TracePacket(*channel, 1, packet.data(), static_cast<int16_t>(packet.size()));
  Arrange(35, 0);
  qv::TracePacket(*channel, 0, packet.data(), 3);
  // A packet of no bytes is still announced: the sink is called with the bare flag and no data.
  qv::TracePacketError(*channel, 1, packet.data(), 0);
  ASSERT_EQ(g_traces.size(), 3u);
  EXPECT_EQ(Hex(g_traces[0].data), Hex(packet));
  EXPECT_EQ(g_traces[0].lengthWord, 0x4000u | 300u);
  EXPECT_EQ(Hex(g_traces[1].data), "10 11 12");
  EXPECT_EQ(g_traces[1].lengthWord, 0x4000u | 3u);
  EXPECT_TRUE(g_traces[2].data.empty());
  EXPECT_EQ(g_traces[2].lengthWord, 0x4000u);
}

// A read takes two digits per byte with blanks between them, 3n - 1 characters, so 7 bytes give
// 20. Writes and errors also have a blank at the end, 3n, which gives 21. The longest packet shown
// is 249 bytes, at 746 or 747 characters. From 250 on the text is empty, but the sink is still
// called.
TEST_F(TraceTest, HexLengthsOfReadWriteAndErrorTraces) {
  InstallSink(0);
  channel->ShowTraceInHex = 1;
  enum Kind { Read, Write, Error };
  struct Case {
    size_t length;
    Kind kind;
    size_t count;
    bool trailingBlank;
  } cases[] = {
      {7, Read, 20, false},    {7, Write, 21, true},    {7, Error, 21, true},    {1, Read, 2, false},
      {249, Read, 746, false}, {249, Write, 747, true}, {249, Error, 747, true}, {250, Read, 0, false},
      {250, Write, 0, false},  {250, Error, 0, false},  {400, Read, 0, false},   {0, Read, 0, false},
      {0, Write, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes, kind " << c.kind);
    g_traces.clear();
    const Bytes packet = c.length == 7 ? kAnswer : Counting(c.length, 0xF0);
    const auto length = static_cast<int16_t>(c.length);
    if (c.kind == Read) {
      Arrange(23, 0);
      qv::TracePacket(*channel, 1, packet.data(), length);
    } else if (c.kind == Write) {
      Arrange(13, 0);
      qv::TracePacket(*channel, 1, packet.data(), length);
    } else {
      qv::TracePacketError(*channel, 1, packet.data(), length);
    }
    ASSERT_EQ(g_traces.size(), 1u);
    EXPECT_EQ(g_traces[0].lengthWord, 0x4000u | c.count);
    // Hex puts blanks only between bytes, so the closing blank of writes and errors is added
    // separately.
    std::string expected = c.count ? Hex(packet) : "";
    if (c.trailingBlank) expected += ' ';
    EXPECT_EQ(Text(g_traces[0]), expected);
  }
}

// Showing the count also clears it. The first title reports 12 and leaves 0, so the second reports
// 0. The error trace prints and clears the 3 in the same way, and the write title after it is back
// to 0.
TEST_F(TraceTest, EmptyPacketCountInTitlesWhileShowingDataOnly) {
  InstallSink(0);
  channel->ShowTraceDataOnly = 1;
  channel->EmptyPacketCount = 12;
  Arrange(23, 0);
  qv::TracePacket(*channel, 0, kAnswer.data(), 7);
  EXPECT_EQ(channel->EmptyPacketCount, 0);
  qv::TracePacket(*channel, 1, kAnswer.data(), 7);
  channel->EmptyPacketCount = 3;
  qv::TracePacketError(*channel, 1, kAnswer.data(), 7);
  Arrange(9, 0);
  qv::TracePacket(*channel, 0, kAnswer.data(), 7);

  ASSERT_EQ(g_traces.size(), 4u);
  EXPECT_EQ(g_traces[0].title, "Request from Citect (12 empty packets since last trace msg)");
  EXPECT_EQ(g_traces[1].title, "Answer from Quorvane (0 empty packets since last trace msg)");
  EXPECT_EQ(g_traces[2].title, "Invalid packet from Quorvane, thrown by driver (3 empty packets since last trace msg)");
  EXPECT_EQ(g_traces[3].title, "Write request from Citect (0 empty packets since last trace msg)");
  EXPECT_EQ(channel->EmptyPacketCount, 0);

  // Without ShowTraceDataOnly the titles are bare and the count is left alone.
  g_traces.clear();
  channel->ShowTraceDataOnly = 0;
  channel->EmptyPacketCount = 5;
  Arrange(23, 0);
  qv::TracePacket(*channel, 1, kAnswer.data(), 7);
  ASSERT_EQ(g_traces.size(), 1u);
  EXPECT_EQ(g_traces[0].title, "Answer from Quorvane");
  EXPECT_EQ(channel->EmptyPacketCount, 5);
}

// A filter of 0 lets any address through. Any other value must match exactly, so with filter 5
// even address 0 is hidden.
TEST_F(TraceTest, DebugOnlyThisDeviceFiltersByUnitAddress) {
  struct Case {
    uint8_t onlyDevice;
    uint8_t address;
    bool shown;
  } cases[] = {{0, 0, true},  {0, 5, true},  {0, 254, true},  {5, 5, true},
               {5, 6, false}, {5, 0, false}, {254, 254, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.onlyDevice) << " / " << int(c.address));
    channel->DebugOnlyThisDevice = c.onlyDevice;
    EXPECT_EQ(qv::TraceShowsAddress(*channel, c.address), c.shown);
  }
}

// Both conditions are needed: the extended setting alone is not enough in modes 1 to 3, and mode 0
// is not enough without it.
TEST_F(TraceTest, DcbTracesNeedExtendedTracesAndModeZero) {
  struct Case {
    int16_t extended;
    uint8_t mode;
    bool on;
  } cases[] = {{1, 0, true}, {0, 0, false}, {1, 1, false}, {1, 2, false}, {1, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.extended << " / " << int(c.mode));
    channel->ShowTraceExtended = c.extended;
    channel->TraceMode = c.mode;
    EXPECT_EQ(qv::DcbTracesOn(*channel), c.on);
  }
}

class DcbTraceTest : public TraceTest {
 protected:
  void SetUp() override {
    TraceTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function and not from this one, so
    // the pointer is checked again before it is used.
    ASSERT_NE(channel, nullptr);
    ASSERT_GE(channel->UnitCount, 4);
    // The address differs from the index, so a text that printed the index 3 as the device would
    // be caught.
    channel->Units[3].UnitAddress = 5;
    InstallSink(0);
    dcb = FakeHost::MakeDcb(qv::CTDRV_READ, static_cast<int16_t>(number));
    dcb.unitIndex = 3;
    dcb.utype = qv::UT_DIGITALEVENT;
    dcb.uaddr = 100;
    dcb.ucnt = 1;
    dcb.buf = buffer;
    // Shorter than the array, so the tests can tell that the length limits the bytes shown, not
    // the buffer behind them.
    dcb.bufLen = 3;
  }

  // The text before its padding, checked to be padded with blanks to 80 characters.
  static std::string Head(const std::string& text) {
    // Everything before the description is the item list with its padding. A text without that
    // marker gives an empty result, which then fails the caller's comparison.
    const size_t desc = text.find(" desc: ");
    if (desc == std::string::npos) return "";
    std::string head = text.substr(0, desc);
    EXPECT_GE(head.size(), 80u);
    const size_t end = head.find_last_not_of(' ');
    // The padding is trimmed and one blank put back, because the item list itself ends in a blank.
    return end == std::string::npos ? head : head.substr(0, end + 1) + " ";
  }

  static uintptr_t TitleAddress(const std::string& title, const std::string& label) {
    const std::string start = label + " (";
    EXPECT_EQ(title.compare(0, start.size(), start), 0) << title;
    EXPECT_EQ(title.substr(title.size() - 2), ") ") << title;
    // Cuts the digits out from between the opening bracket and the final bracket and blank. For
    // "DoReply (00000000) " that is 19 - 9 - 2 = 8 characters. Addresses that need more digits are
    // accepted too.
    const std::string digits = title.substr(start.size(), title.size() - start.size() - 2);
    EXPECT_GE(digits.size(), 8u);
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << digits;
    return static_cast<uintptr_t>(std::strtoull(digits.c_str(), nullptr, 16));
  }

  uint8_t buffer[32] = {1, 0, 255, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70};
  Dcb dcb;
};

TEST_F(DcbTraceTest, CompletionTextOfTheExample) {
  qv::TraceDcb(qv::TRACE_DO_REPLY, *channel, &dcb, 0, "ReceiverResponse/ORT_DCB");
  ASSERT_EQ(g_traces.size(), 1u);
  const std::string items = " utype:UT_DIGITALEVENT cmd:CTDRV_READ dev:5 uaddr:100 ucnt:1 ret:NO_ERROR ";
  const std::string expected =
      items + std::string(80 - items.size(), ' ') + " desc: ReceiverResponse/ORT_DCB buf: 01 00 ff ";
  EXPECT_EQ(Text(g_traces[0]), expected);
  EXPECT_EQ(g_traces[0].lengthWord, 0x4000u | expected.size());
  EXPECT_EQ(TitleAddress(g_traces[0].title, "DoReply"), reinterpret_cast<uintptr_t>(&dcb));
}

TEST_F(DcbTraceTest, AppendTraceHasNoResult) {
  dcb.cmd = qv::CTDRV_WRITE;
  dcb.utype = qv::UT_INTEGERPOLLED;
  dcb.uaddr = 0x0A00;
  dcb.ucnt = 16;
  qv::TraceDcb(qv::TRACE_APPEND_DCB, *channel, &dcb, 0, "");
  ASSERT_EQ(g_traces.size(), 1u);
  // An Append trace leaves out the ret item although a code is passed. The address is printed in
  // decimal, 0x0A00 as 2560. The empty description leaves two blanks in a row before buf.
  const std::string items = " utype:UT_INTEGERPOLLED cmd:CTDRV_WRITE dev:5 uaddr:2560 ucnt:16 ";
  EXPECT_EQ(Text(g_traces[0]), items + std::string(80 - items.size(), ' ') + " desc:  buf: 01 00 ff ");
  EXPECT_EQ(TitleAddress(g_traces[0].title, "AppendDCB"), reinterpret_cast<uintptr_t>(&dcb));
}

// Values without a name fall back to numbers: unit types and results in hex, commands in decimal.
// Signed fields print as unsigned, so a cmd of -1 becomes 255 and a ucnt of -1 becomes 65535. The
// last row's items come to 93 characters, which shows that 80 is a minimum width and not a place
// where the text is cut.
TEST_F(DcbTraceTest, NumbersWithoutNames) {
  struct Case {
    int32_t utype;
    int8_t cmd;
    uint32_t code;
    uint32_t uaddr;
    int16_t ucnt;
    const char* head;
  } cases[] = {
      {qv::UT_ONLINE, 9, 17, 0, 0, " utype:0x300 cmd:9 dev:5 uaddr:0 ucnt:0 ret:0x11 "},
      {qv::UT_SYSMSGD, 0, 19, 7, 2, " utype:0x81 cmd:0 dev:5 uaddr:7 ucnt:2 ret:0x13 "},
      {-1, -1, 0xFFFFFFFFu, 0xFFFFFFFFu, -1,
       " utype:0xffffffff cmd:255 dev:5 uaddr:4294967295 ucnt:65535 ret:0xffffffff "},
      {qv::UT_SETP, qv::CTDRV_STATUS_UNIT, qv::GENERIC_LOWBUFFERS, 0x12345678u, 32767,
       " utype:UT_SETP cmd:CTDRV_STATUS_UNIT dev:5 uaddr:305419896 ucnt:32767 ret:GENERIC_LOWBUFFERS "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    g_traces.clear();
    dcb.utype = c.utype;
    dcb.cmd = c.cmd;
    dcb.uaddr = c.uaddr;
    dcb.ucnt = c.ucnt;
    qv::TraceDcb(qv::TRACE_DO_REPLY, *channel, &dcb, c.code, "TimeOut/ORT_SETP");
    ASSERT_EQ(g_traces.size(), 1u);
    EXPECT_EQ(Head(Text(g_traces[0])), c.head);
  }
}

TEST_F(DcbTraceTest, NameTables) {
  // Receives only the numbers. Some names, such as DRIVER_ADDRESS_RANGE_ERROR, are longer than 15
  // characters and would not fit. Each result is compared at once, because the next call may
  // overwrite the array.
  char fallback[16];
  const std::pair<int32_t, const char*> unitTypes[] = {{0, "UT_INTEGEREVENT"},
                                                       {1, "UT_DIGITALEVENT"},
                                                       {2, "UT_REALEVENT"},
                                                       {4, "UT_INTEGERPOLLED"},
                                                       {5, "UT_DIGITALPOLLED"},
                                                       {6, "UT_REALPOLLED"},
                                                       {8, "UT_IPAR"},
                                                       {16, "UT_ISA"},
                                                       {17, "UT_ISD"},
                                                       {32, "UT_RSA"},
                                                       {33, "UT_RSD"},
                                                       {64, "UT_MODE"},
                                                       {128, "UT_SYSMSG"},
                                                       {256, "UT_SETP"},
                                                       {512, "UT_PROGRAM"},
                                                       {3, "0x3"},
                                                       {48, "0x30"},
                                                       {49, "0x31"},
                                                       {129, "0x81"},
                                                       {768, "0x300"}};
  for (const auto& [value, name] : unitTypes) EXPECT_STREQ(qv::UnitTypeName(value, fallback, sizeof fallback), name);
  // Commands are read as unsigned bytes, so -128 shows as 128.
  const std::pair<int8_t, const char*> commands[] = {
      {3, "CTDRV_INIT_UNIT"}, {4, "CTDRV_READ"}, {5, "CTDRV_WRITE"}, {17, "CTDRV_STATUS_UNIT"}, {1, "1"}, {9, "9"},
      {127, "127"},           {-128, "128"}};
  for (const auto& [value, name] : commands) EXPECT_STREQ(qv::CommandName(value, fallback, sizeof fallback), name);
  const std::pair<uint32_t, const char*> errors[] = {{0, "NO_ERROR"},
                                                     {5, "DRIVER_MSG_OVERRUN"},
                                                     {10, "DRIVER_BAD_TRANSMIT"},
                                                     {15, "DRIVER_INVALID_COMMAND"},
                                                     {21, "DRIVER_TIMEOUT"},
                                                     {22, "DRIVER_BAD_UNIT"},
                                                     {23, "DRIVER_UNIT_OFFLINE"},
                                                     {24, "DRIVER_BAD_DATA_TYPE"},
                                                     {30, "DRIVER_ADDRESS_RANGE_ERROR"},
                                                     {32, "DRIVER_BAD_DATA"},
                                                     {36, "DRIVER_CANNOT_WRITE"},
                                                     {4113, "GENERIC_LOWBUFFERS"},
                                                     {16, "0x10"},
                                                     {26, "0x1a"},
                                                     {34, "0x22"},
                                                     {8200, "0x2008"}};
  for (const auto& [value, name] : errors) EXPECT_STREQ(qv::ErrorName(value, fallback, sizeof fallback), name);
}

// The smaller of bufLen and eight decides how many bytes appear. A length of zero or below, or a
// null buffer, shows none, yet the trace itself is still sent.
TEST_F(DcbTraceTest, ShowsAtMostEightBufferBytes) {
  struct Case {
    int16_t bufLen;
    bool nullBuffer;
    const char* bytes;
  } cases[] = {{3, false, "01 00 ff "},
               {8, false, "01 00 ff 10 20 30 40 50 "},
               {20, false, "01 00 ff 10 20 30 40 50 "},
               {1, false, "01 "},
               {0, false, ""},
               {-5, false, ""},
               {6, true, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bufLen << (c.nullBuffer ? " null" : ""));
    g_traces.clear();
    dcb.bufLen = c.bufLen;
    dcb.buf = c.nullBuffer ? nullptr : buffer;
    qv::TraceDcb(qv::TRACE_DO_REPLY, *channel, &dcb, 0, "RequestTimer/CTDRV_READ/Cached");
    ASSERT_EQ(g_traces.size(), 1u);
    const std::string text = Text(g_traces[0]);
    // Only the end of the text is compared, and " buf: " is there even when no bytes follow it.
    const std::string tail = std::string(" desc: RequestTimer/CTDRV_READ/Cached buf: ") + c.bytes;
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  }
}

TEST_F(DcbTraceTest, WithoutDcbOnlyTheDescription) {
  qv::TraceDcb(qv::TRACE_DO_REPLY, *channel, nullptr, 0, "StopChannel");
  qv::TraceDcb(qv::TRACE_APPEND_DCB, *channel, nullptr, 0, "");
  ASSERT_EQ(g_traces.size(), 2u);
  // Eight digits is the minimum width, so a null address prints as eight zeros even where pointers
  // are wider.
  EXPECT_EQ(g_traces[0].title, "DoReply (00000000) ");
  EXPECT_EQ(Text(g_traces[0]), " desc: StopChannel");
  // Seven characters of " desc: " and eleven of "StopChannel". Without a Dcb there are no items,
  // no padding and no buf part.
  EXPECT_EQ(g_traces[0].lengthWord, 0x4000u | 18u);
  EXPECT_EQ(g_traces[1].title, "AppendDCB (00000000) ");
  EXPECT_EQ(Text(g_traces[1]), " desc: ");
}

// The index comes from the host's request, so it can lie outside the table. The rows cover the
// last valid index, the first one past it, negative values and a channel with no table at all.
// Outside the table the device is shown as 0 and no record is read.
TEST_F(DcbTraceTest, UnitIndexOutsideTheTableShowsDeviceZero) {
  const int16_t count = channel->UnitCount;
  channel->Units[count - 1].UnitAddress = 77;
  struct Case {
    int16_t unitIndex;
    bool unitTable;
    const char* dev;
  } cases[] = {{3, true, "dev:5 "},      {static_cast<int16_t>(count - 1), true, "dev:77 "},
               {count, true, "dev:0 "},  {-1, true, "dev:0 "},
               {1000, true, "dev:0 "},   {32767, true, "dev:0 "},
               {-32768, true, "dev:0 "}, {0, false, "dev:0 "}};
  // Kept because some rows clear the pointer. It has to be back in the record before the host
  // closes the channel.
  qv::Unit* units = channel->Units;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unitIndex);
    g_traces.clear();
    channel->Units = c.unitTable ? units : nullptr;
    dcb.unitIndex = c.unitIndex;
    qv::TraceDcb(qv::TRACE_DO_REPLY, *channel, &dcb, 0, "InitChannel");
    ASSERT_EQ(g_traces.size(), 1u);
    // The blank after the number is part of the search, so that "dev:5 " does not match a longer
    // number such as 52.
    EXPECT_NE(Text(g_traces[0]).find(std::string(" cmd:CTDRV_READ ") + c.dev), std::string::npos) << Text(g_traces[0]);
  }
  channel->Units = units;
}

TEST_F(DcbTraceTest, LongDescriptionIsCutInsideTheRecord) {
  channel->NormaliseAllChannels = 0x5A5A;  // the field right after the trace text
  const std::string description(600, 'd');
  qv::TraceDcb(qv::TRACE_DO_REPLY, *channel, &dcb, 0, description.c_str());
  qv::TraceDcb(qv::TRACE_DO_REPLY, *channel, nullptr, 0, description.c_str());
  ASSERT_EQ(g_traces.size(), 2u);
  // One byte of the field is kept for the closing zero, so the longest text is one shorter than
  // the array.
  const size_t room = sizeof channel->DcbTraceText - 1;
  for (const TraceRecord& record : g_traces) {
    EXPECT_EQ(record.lengthWord, 0x4000u | room);
    // The text ends inside the description, so the buf part that would follow it is lost as well.
    EXPECT_EQ(Text(record).back(), 'd');
  }
  EXPECT_EQ(Text(g_traces[0]).substr(0, 22), " utype:UT_DIGITALEVENT");
  EXPECT_GE(Text(g_traces[0]).find(" desc: ddd"), 80u);
  // Without items there is nothing to pad, so the description starts at the very beginning.
  EXPECT_EQ(Text(g_traces[1]).find(" desc: ddd"), 0u);
  // The cut text is still terminated, in the last byte of the field, and the value planted in the
  // next field shows that nothing was written beyond it.
  EXPECT_EQ(channel->DcbTraceText[room], '\0');
  EXPECT_EQ(channel->NormaliseAllChannels, 0x5A5A);
}

}  // namespace
