// Answers to each kind of exchange, handed to ReceiveResponse as the framing hands them over: the
// packet in RxBuffer with its address at position 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/exchange_state.h"
#include "engine/response.h"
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

// Builds answer data in which the low byte counts upward, so a word stored in the wrong place
// shows up. WordsHex(3, 0x10) gives " 10 00 10 01 10 02". The leading space lets the text be
// appended straight to a packet header.
std::string WordsHex(int count, uint8_t high) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    char pair[16];
    // The mask keeps the counter to two hex digits, so FromHex still sees one byte per group if a
    // count goes beyond 256.
    std::snprintf(pair, sizeof pair, " %02X %02X", unsigned(high), unsigned(i & 0xFF));
    text += pair;
  }
  return text;
}

// Fixture for answers given without sending a request first: Await puts the channel in the state
// of a sent request, Answer passes the reply to ReceiveResponse. Tests then look at the request,
// the unit's word cache and the channel's exchange fields.
class ResponseTest : public ExchangeTest {
 protected:
  ResponseTest() : ExchangeTest(512, 1) {}

  // Sets the fields by which an answer is matched to its request. lastCommand matters because one
  // request can be behind two kinds of exchange: a host write may first need a read (23) before
  // the write itself (15), and the two answers end differently. SendTime is set to now, so a test
  // that measures the answer time advances the clock after this call.
  void Await(uint8_t transaction, Dcb* dcb, qv::Unit* target, uint8_t lastCommand = 23) {
    channel->CurrentTransaction = transaction;
    channel->OutstandingDcb = dcb;
    channel->OutstandingUnit = target;
    channel->LastCommand = lastCommand;
    channel->SendTime = host.Now();
  }

  // Hands over "address control type data..." with its check byte and trailing zero.
  int Answer(const std::string& hex) {
    // Worked example: "05 00 07" becomes 05 00 07 02 00, as 05 ^ 00 ^ 07 = 02. The length passed
    // on counts the data bytes behind the type alone, here 5 - 5 = 0; address, control, type,
    // check byte and trailing zero are the five left out.
    Bytes packet = FromHex(hex);
    uint8_t check = 0;
    for (uint8_t byte : packet) check ^= byte;
    packet.push_back(check);
    packet.push_back(0);
    // The filler replaces what an earlier answer left in the buffer. A read beyond the end of a
    // short packet then finds 0xEE and not plausible old data.
    std::memset(channel->RxBuffer, 0xEE, sizeof channel->RxBuffer);
    std::memcpy(channel->RxBuffer, packet.data(), packet.size());
    return qv::ReceiveResponse(*channel, channel->RxBuffer, static_cast<int16_t>(packet.size() - 5));
  }

  // Copies without looking at bufLen, so the caller must pass no more bytes than the request's
  // buffer holds.
  static void HostBytesWrite(Dcb& dcb, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), static_cast<uint8_t*>(dcb.buf));
  }

  // Gives the two cached bytes in the order in which the unit sends them, high byte first. Host
  // buffers hold the same word the other way round, which is why expected texts for HostBytes look
  // swapped.
  std::string WordHex(int word) const { return Hex(unit->Words[word], 2); }
  const uint8_t* HostBytes(const Dcb& dcb) const { return static_cast<const uint8_t*>(dcb.buf); }
  // Reads up to the terminating zero, so it suits requests whose result is text.
  std::string HostText(const Dcb& dcb) const { return reinterpret_cast<const char*>(dcb.buf); }
};

// ---- common part ------------------------------------------------------------------------------

TEST_F(ResponseTest, EveryPacketCountsAndTimesEvenWhenNotAccepted) {
  // With no outstanding unit the answer is turned down, yet it is counted and its time of 137 is
  // recorded. CurrentTransaction must stay, because a packet that is not accepted does not end the
  // exchange.
  channel->SendTime = host.Now();
  host.Advance(137);
  channel->OutstandingUnit = nullptr;
  channel->CurrentTransaction = qv::ORT_EVENTPOLL;
  EXPECT_EQ(Answer("05 00 07"), 0);
  EXPECT_EQ(channel->Stats.packetsReceived, 1);
  EXPECT_EQ(channel->Stats.physReadTime, 137);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_EVENTPOLL);

  Await(qv::ORT_EVENTPOLL, nullptr, unit);
  // The second time is 40 and not 177: physReadTime holds the time of the latest packet, measured
  // from the SendTime that Await has just renewed.
  host.Advance(40);
  EXPECT_EQ(Answer("05 00 07"), 1);
  EXPECT_EQ(channel->Stats.packetsReceived, 2);
  EXPECT_EQ(channel->Stats.physReadTime, 40);
}

TEST_F(ResponseTest, APacketThatWouldRunPastTheReceiveBufferIsRefused) {
  Await(qv::ORT_EVENTPOLL, nullptr, unit);
  // Five bytes are address, control, type, check and trailing zero. Placed here, a packet without
  // data ends exactly at the end of RxBuffer, while a length of 1 would need one byte more.
  const int last = static_cast<int>(sizeof channel->RxBuffer) - 5;  // room for an empty packet only
  const uint8_t emptyAnswer[5] = {0x05, 0x00, 0x07, 0x02, 0x00};
  std::memcpy(channel->RxBuffer + last, emptyAnswer, sizeof emptyAnswer);
  EXPECT_EQ(qv::ReceiveResponse(*channel, channel->RxBuffer + last, 1), 0);
  uint8_t outside[5];
  std::memcpy(outside, emptyAnswer, sizeof outside);
  // The same bytes are refused when they lie in another array, even with length 0, so the check
  // concerns where the packet lies as well as how long it is.
  EXPECT_EQ(qv::ReceiveResponse(*channel, outside, 0), 0);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_EVENTPOLL);
  // The earlier refusals left the exchange open, so the identical bytes are accepted once position
  // and length fit. That shows the bounds caused the refusals and not the content.
  EXPECT_EQ(qv::ReceiveResponse(*channel, channel->RxBuffer + last, 0), 1);
}

TEST_F(ResponseTest, StatesWithoutAnAwaitedAnswerAcceptNothing) {
  // The answer used below is a good block for word 10, the very word requested. If a state took it
  // by mistake, the request would complete or the word's flags would change.
  Dcb& dcb = Queue(qv::CTDRV_READ, 1, qv::UT_INTEGERPOLLED, 10 << 8);
  for (uint8_t state :
       {uint8_t(qv::ORT_IDLE), uint8_t(2), uint8_t(3), uint8_t(qv::ORT_GLOBALRTCSET), uint8_t(15), uint8_t(200)}) {
    SCOPED_TRACE(int(state));
    Await(state, &dcb, unit);
    EXPECT_EQ(Answer("05 0C 30 00 0A 01 12 34"), 0);
    EXPECT_EQ(channel->CurrentTransaction, state);
    EXPECT_EQ(channel->OutstandingDcb, &dcb);
  }
  EXPECT_TRUE(Queued(dcb));
  EXPECT_EQ(unit->WordFlags[10], 0);
  EXPECT_THAT(Labels(), IsEmpty());
}

// ---- through the receive framing -------------------------------------------------------------

// "address control type data..." as it comes over the line: leading zero, check byte, trailing zero.
Bytes OnTheLine(const std::string& hex) {
  // Differs from the fixture's Answer in the leading zero and in going through the port: these
  // bytes have to be framed by the driver before ReceiveResponse sees them.
  Bytes packet = FromHex(hex);
  uint8_t check = 0;
  for (uint8_t byte : packet) check ^= byte;
  packet.insert(packet.begin(), 0);
  packet.push_back(check);
  packet.push_back(0);
  return packet;
}

// Runs event answers through the framing, so that a wrong packet end or data length shows up as a
// missing word, an extra word or an exchange that stays open.
TEST_F(ResponseTest, EventAnswersFramedFromTheLine) {
  // Words 5 and 6, plain, with entry tails, and followed by an entry of no words.
  for (const std::string packet : {"05 0C 2A 00 05 02 12 34 56 78", "05 4C 2D 00 05 02 12 34 56 78 AA BB",
                                   "05 0C 33 00 05 02 12 34 56 78 00 09 00 55"}) {
    SCOPED_TRACE(packet);
    // The three packets store the same words, so flags left from the previous round would hide an
    // answer that stored nothing.
    std::memset(unit->WordFlags, 0, sizeof unit->WordFlags);
    const int32_t received = channel->Stats.packetsReceived;
    Await(qv::ORT_EVENTPOLL, nullptr, unit);
    // Await does not start the time-out. It is started by hand here, so that finding it stopped
    // afterwards proves the accepted answer did it.
    qv::host::TimerStart(channel->TimeOutTimerHandle, 2000);
    host.Deliver("COM1", OnTheLine(packet));
    EXPECT_EQ(channel->Stats.packetsReceived, received + 1);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
    EXPECT_EQ(unit->WordFlags[5], qv::WORD_VALID | qv::WORD_EVENT);
    EXPECT_EQ(unit->WordFlags[6], qv::WORD_VALID | qv::WORD_EVENT);
    EXPECT_EQ(WordHex(5) + " " + WordHex(6), "12 34 56 78");
    // Counts the untouched words: with words 5 and 6 stored, all others must have flags 0. In the
    // third packet the entry "00 09 00" names word 9 with a count of 0 and must not mark it.
    EXPECT_EQ(std::count(unit->WordFlags, unit->WordFlags + qv::kUnitWords, 0), qv::kUnitWords - 2);
    // The accepted answer ended the exchange: the time-out is stopped and the scheduler re-armed.
    EXPECT_FALSE(host.TimerOf(channel->TimeOutTimerHandle)->armed);
    EXPECT_TRUE(host.TimerOf(channel->RequestTimerHandle)->armed);
  }
}

// A host read through the driver's entry: the scheduler sends the read, the unit's answer comes
// back over the port, and the host gets its value.
TEST_F(ResponseTest, ReadThroughTheDriverIsAnsweredFromTheLine) {
  // Polling is switched off so that the host's read is the one packet the scheduler has to send.
  Reopen({{"TurnOffPoll", 1}});
  uint8_t value[2] = {0xEE, 0xEE};
  Dcb& read = HandIn(qv::CTDRV_READ, qv::UT_INTEGERPOLLED, 7 << 8, 1, value, 2);
  host.Advance(750);
  ASSERT_EQ(host.Port("COM1").writes.size(), 1u);
  // The request is command 17 hex (23) for 10 hex (16) words from word 7. Its check byte is 05 ^
  // 17 ^ 19 ^ 00 ^ 07 ^ 10 = 1C, with all values in hex.
  EXPECT_EQ(Hex(host.Port("COM1").writes[0]), "00 00 05 17 19 00 07 10 1C 00");
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_DCB);

  host.Advance(30);
  // The host asked for one word, but the whole block is cached: 16 words from word 7 end at word
  // 22, whose bytes are A0 0F. The host receives word 7 low byte first, hence 00 A0.
  host.Deliver("COM1", OnTheLine("05 0C 80 00 07 10" + WordsHex(16, 0xA0)));
  EXPECT_FALSE(Queued(read));
  EXPECT_EQ(read.driverError, 0);
  EXPECT_EQ(Hex(value, 2), "00 A0");
  EXPECT_EQ(WordHex(22), "A0 0F");
  EXPECT_EQ(channel->Stats.physReadTime, 30);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
  EXPECT_FALSE(host.TimerOf(channel->TimeOutTimerHandle)->armed);
  EXPECT_EQ(host.TimerOf(channel->RequestTimerHandle)->lastStartMs, 750u);
}

// A read made for a bit write whose answer is bad data stores nothing; the write is then given up
// as for any read that did not bring its word, and nothing is written to the unit.
TEST_F(ResponseTest, BitWriteWhoseReadBringsBadDataIsGivenUp) {
  Reopen({{"TurnOffPoll", 1}});
  uint8_t value[2] = {1, 0};
  // The address holds the word number from bit 8 upward and the bit number below it, here word 10,
  // bit 3.
  Dcb& write = HandIn(qv::CTDRV_WRITE, qv::UT_DIGITALPOLLED, (10u << 8) | 3u, 0, value, 2, 1);
  host.Advance(750);
  ASSERT_EQ(host.Port("COM1").writes.size(), 1u);
  // Although the host asked for a write, command 17 hex (23) goes out first, a read of 16 words
  // from word 10. The bit can be changed only within a word whose other bits are known.
  EXPECT_EQ(Hex(host.Port("COM1").writes[0]), "00 00 05 17 19 00 0A 10 11 00");

  // F9 hex is word 249, the last one, and the count of 2 would reach word 250. The answer still
  // ends the exchange, but the write stays queued because its word has not arrived.
  host.Deliver("COM1", OnTheLine("05 0C 2A 00 F9 02 12 34 56 78"));
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
  EXPECT_TRUE(Queued(write));
  // Only the valid bit is checked at this point. Once the write has been given up, the whole flag
  // byte must be 0.
  EXPECT_EQ(unit->WordFlags[10] & qv::WORD_VALID, 0);

  host.Advance(750);
  EXPECT_FALSE(Queued(write));
  EXPECT_EQ(write.driverError, 36);
  EXPECT_EQ(unit->WordFlags[10], 0);
  // Still the one packet from before: the write ended with code 36 without anything more being
  // sent to the unit.
  EXPECT_EQ(host.Port("COM1").writes.size(), 1u);
}

TEST_F(ResponseTest, WritesItsEnterAndExitLines) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  // A fatal assertion inside a helper leaves only that helper. The wrapper makes the test stop
  // too, so it does not go on to read a log that was never opened.
  ASSERT_NO_FATAL_FAILURE(ReopenLoggingTo(dir.path));
  Await(qv::ORT_EVENTPOLL, nullptr, unit);
  // One answer from a foreign address and one that is accepted: both ways out of ReceiveResponse
  // must write the exit line.
  EXPECT_EQ(Answer("06 00 07"), 0);
  EXPECT_EQ(Answer("05 00 07"), 1);
  EXPECT_THAT(
      Messages(LogLines(dir.path), {"ReceiveResponse"}),
      ElementsAre("Enter ReceiveResponse", "Exit ReceiveResponse", "Enter ReceiveResponse", "Exit ReceiveResponse"));
  CloseAndStopLogging();
}

// ---- value reads and writes -------------------------------------------------------------------

TEST_F(ResponseTest, ValueReadStoresTheBlockAndAnswersTheHost) {
  // A host address carries the word number from bit 8 upward, so 100 << 8 asks for word 100. The
  // answer names it as 64 hex.
  Dcb& dcb = Queue(qv::CTDRV_READ, 1, qv::UT_INTEGERPOLLED, 100 << 8);
  Await(qv::ORT_DCB, &dcb, unit);
  host.Advance(5);
  EXPECT_EQ(Answer("05 0C 80 00 64 10" + WordsHex(16, 0x10)), 1);
  for (int word = 100; word < 116; ++word) {
    SCOPED_TRACE(word);
    // Compared with the whole flag byte: a word fetched by a value read is valid but does not
    // carry WORD_EVENT, which event answers add.
    EXPECT_EQ(unit->WordFlags[word], qv::WORD_VALID);
    EXPECT_EQ(unit->WordTime[word], host.Now());
  }
  EXPECT_EQ(WordHex(100), "10 00");
  EXPECT_EQ(WordHex(115), "10 0F");
  // The block covers words 100 to 115. Checking the neighbour on each side catches a store that is
  // off by one.
  EXPECT_EQ(unit->WordFlags[99], 0);
  EXPECT_EQ(unit->WordFlags[116], 0);
  EXPECT_EQ(dcb.driverError, 0);
  EXPECT_EQ(Hex(HostBytes(dcb), 2), "00 10");
  EXPECT_FALSE(Queued(dcb));
  // Exactly one entry, so the request was completed once and not twice.
  EXPECT_THAT(host.completions, ElementsAre(&dcb));
  EXPECT_THAT(Labels(), ElementsAre("ReceiverResponse/ORT_DCB"));
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
  EXPECT_EQ(channel->OutstandingDcb, nullptr);
}

// How a value-read or value-write answer ends its request.
TEST_F(ResponseTest, ValueAnswerEdgeCases) {
  struct Case {
    const char* name;
    // 23 for a read exchange, 15 for a write exchange. Paired with CTDRV_WRITE, 23 stands for the
    // read made ahead of a write, whose answer must leave the write queued whether it was good,
    // bad or refused.
    uint8_t lastCommand;
    int8_t cmd;
    int word;
    // Type 2, a real, takes two words. With one word in the answer that word is cached, but the
    // request fails with 32.
    int8_t dataType;
    // The unit's mode before the answer. In the cases with a mode other than 0 the request ends
    // with 23 even though the answer itself is good.
    uint8_t mode;
    std::string answer;
    // Tells whether the exchange ended, not whether the request succeeded: "refused by the unit"
    // has 1 here and code 32.
    int accepted;
    int code;        // -1: the request stays queued
    // A block is stored whole or not at all. Sixteen words from word 240 would end at word 255, so
    // even words 240 to 249, which would fit, stay empty.
    int storedFrom;  // first word the answer stored (-1: none)
    int storedCount;
  } cases[] = {
      {"one word", 23, qv::CTDRV_READ, 10, 1, 0, "05 0C 1E 00 0A 01 12 34", 1, 0, 10, 1},
      {"refused by the unit", 23, qv::CTDRV_READ, 10, 1, 0, "05 3C 1E 00 0A 01 12 34", 1, 32, -1, 0},
      {"answer without data", 23, qv::CTDRV_READ, 10, 1, 0, "05 00 07", 1, 32, -1, 0},
      {"answer with 0x10 alone, no data", 23, qv::CTDRV_READ, 10, 1, 0, "05 10 07", 1, 32, -1, 0},
      {"block beside the word", 23, qv::CTDRV_READ, 10, 1, 0, "05 0C 1E 00 0B 01 12 34", 1, 32, 11, 1},
      {"real needs both words", 23, qv::CTDRV_READ, 10, 2, 0, "05 0C 1E 00 0A 01 12 34", 1, 32, 10, 1},
      {"real with both words", 23, qv::CTDRV_READ, 10, 2, 0, "05 0C 2A 00 0A 02 3F 80 00 00", 1, 0, 10, 2},
      {"block past word 249", 23, qv::CTDRV_READ, 240, 1, 0, "05 0C 80 00 F0 10" + WordsHex(16, 0x22), 1, 32, -1, 0},
      {"count beyond the bytes", 23, qv::CTDRV_READ, 10, 1, 0, "05 0C 2A 00 0A 05 11 11 22 22", 1, 32, -1, 0},
      {"too short for a block", 23, qv::CTDRV_READ, 10, 1, 0, "05 0C 19 00 0A", 1, 32, -1, 0},
      {"unit in mode 2", 23, qv::CTDRV_READ, 10, 1, 2, "05 0C 1E 00 0A 01 12 34", 1, 23, 10, 1},
      {"write taken", 15, qv::CTDRV_WRITE, 10, 1, 0, "05 00 07", 1, 0, -1, 0},
      {"write refused", 15, qv::CTDRV_WRITE, 10, 1, 0, "05 01 07", 1, 36, -1, 0},
      {"write refused with 0x30", 15, qv::CTDRV_WRITE, 10, 1, 0, "05 30 07", 1, 32, -1, 0},
      {"write to a unit in mode 1", 15, qv::CTDRV_WRITE, 10, 1, 1, "05 00 07", 1, 23, -1, 0},
      {"read made for a write", 23, qv::CTDRV_WRITE, 10, 0, 0, "05 0C 1E 00 0A 01 12 34", 1, -1, 10, 1},
      {"read for a write with a bad block", 23, qv::CTDRV_WRITE, 10, 0, 0, "05 0C 1E 00 F9 02 12 34", 1, -1, -1, 0},
      {"read for a write refused", 23, qv::CTDRV_WRITE, 10, 0, 0, "05 3C 07", 1, -1, -1, 0},
      {"another unit's answer", 23, qv::CTDRV_READ, 10, 1, 0, "06 0C 1E 00 0A 01 12 34", 0, -1, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.traces.clear();
    host.completions.clear();
    // Each case must begin with an empty cache, or a word stored by an earlier case would count as
    // stored by this one.
    std::memset(unit->WordFlags, 0, sizeof unit->WordFlags);
    std::memset(unit->Words, 0, sizeof unit->Words);
    unit->Mode = c.mode;
    unit->OnLine = 1;
    Dcb& dcb = Queue(c.cmd, 1, qv::UT_INTEGERPOLLED, uint32_t(c.word) << 8, c.dataType);
    HostBytesWrite(dcb, {0x34, 0x12});
    Await(qv::ORT_DCB, &dcb, unit, c.lastCommand);
    EXPECT_EQ(Answer(c.answer), c.accepted);
    // Negative codes cover two situations: an answer that was not accepted, and an accepted read
    // made for a write. In both the request must still be queued with no completion reported.
    if (c.code < 0) {
      EXPECT_TRUE(Queued(dcb));
      EXPECT_TRUE(host.completions.empty());
    } else {
      EXPECT_FALSE(Queued(dcb));
      EXPECT_EQ(dcb.driverError, c.code);
      EXPECT_THAT(Labels(), ElementsAre("ReceiverResponse/ORT_DCB"));
    }
    // The exchange closes on acceptance even if the request stays queued, so the channel is free
    // for the next packet.
    EXPECT_EQ(channel->CurrentTransaction, c.accepted ? qv::ORT_IDLE : qv::ORT_DCB);
    EXPECT_EQ(channel->OutstandingDcb, c.accepted ? nullptr : &dcb);
    for (int word = 0; word < qv::kUnitWords; ++word) {
      const bool stored = c.storedFrom >= 0 && word >= c.storedFrom && word < c.storedFrom + c.storedCount;
      // A fatal check, so a block stored in the wrong place is reported once and not for each word
      // of the table.
      ASSERT_EQ(unit->WordFlags[word] & qv::WORD_VALID, stored ? qv::WORD_VALID : 0) << "word " << word;
    }
    if (c.mode != 0) {
      EXPECT_EQ(unit->OnLine, 0);
    }
    // A request still queued here would otherwise stay in the channel's queue during the next
    // case.
    if (c.code < 0) qv::host::QueueRemove(channel->Queue, &dcb);
  }
}

TEST_F(ResponseTest, ValueWriteAnswerPutsTheWrittenValueIntoTheCache) {
  unit->WordFlags[20] = qv::WORD_VALID;
  // An old time stamp that must survive. The write changes the bytes of a word that is already
  // valid but does not make it count as freshly read.
  unit->WordTime[20] = 77;
  unit->Words[20][0] = 0xAA;
  unit->Words[20][1] = 0xBB;
  Dcb& dcb = Queue(qv::CTDRV_WRITE, 1, qv::UT_INTEGERPOLLED, 20 << 8);
  // The host's bytes 34 12 must appear in the cache as 12 34, the order in which the unit sends
  // words.
  HostBytesWrite(dcb, {0x34, 0x12});
  Await(qv::ORT_DCB, &dcb, unit, 15);
  EXPECT_EQ(Answer("05 00 07"), 1);
  EXPECT_EQ(WordHex(20), "12 34");
  EXPECT_EQ(unit->WordFlags[20], qv::WORD_VALID);
  EXPECT_EQ(unit->WordTime[20], 77u);
  EXPECT_EQ(dcb.driverError, 0);

  // A real takes two words: at word 248 it fills the last two, at word 249 it would pass the table.
  unit->Words[249][0] = 0xAA;
  unit->Words[249][1] = 0xAA;
  // A marker outside the word table that must keep its value while reals are written at the
  // table's end.
  unit->SysMsgHold[0] = 0x1234;
  Dcb& real = Queue(qv::CTDRV_WRITE, 1, qv::UT_REALPOLLED, 248 << 8, 2);
  HostBytesWrite(real, {0x00, 0x00, 0x80, 0x3F});
  Await(qv::ORT_DCB, &real, unit, 15);
  EXPECT_EQ(Answer("05 00 07"), 1);
  EXPECT_EQ(WordHex(248), "3F 80");
  EXPECT_EQ(WordHex(249), "00 00");

  // At word 249 only the first half would fit. Nothing is cached then, not even that half, so word
  // 249 keeps 00 00. The request still succeeds, because the unit took the write and only the
  // cache copy is left out.
  Dcb& past = Queue(qv::CTDRV_WRITE, 1, qv::UT_REALPOLLED, 249 << 8, 2);
  HostBytesWrite(past, {0x11, 0x22, 0x33, 0x44});
  Await(qv::ORT_DCB, &past, unit, 15);
  EXPECT_EQ(Answer("05 00 07"), 1);
  EXPECT_EQ(WordHex(249), "00 00");
  EXPECT_EQ(unit->SysMsgHold[0], 0x1234);
  EXPECT_EQ(past.driverError, 0);
}

// ---- event polls ------------------------------------------------------------------------------

TEST_F(ResponseTest, EventAnswerEdgeCases) {
  struct Case {
    const char* name;
    std::string answer;
    // Must be listed in ascending order, because the check collects stored words by scanning the
    // table from 0 upward.
    std::vector<int> words;  // words stored, in order
    std::string values;      // their bytes
    // Counts skipped bytes one by one: 77 66 between two entries gives 2. The leftover 55 bytes at
    // the end of an answer are not counted, and neither is an entry that ends the walk.
    int badEventData;
  } cases[] = {
      {"two words", "05 0C 2A 00 05 02 12 34 56 78", {5, 6}, "12 34 56 78", 0},
      {"two words with entry tails", "05 4C 2D 00 05 02 12 34 56 78 AA BB", {5, 6}, "12 34 56 78", 0},
      {"two entries", "05 0C 33 00 05 01 12 34 00 07 01 56 78 55", {5, 7}, "12 34 56 78", 0},
      {"a stray byte first", "05 0C 2A 55 00 05 01 12 34 55", {5}, "12 34", 1},
      {"stray bytes between entries", "05 0C 34 00 05 01 12 34 77 66 00 09 01 AB CD 55 55", {5, 9}, "12 34 AB CD", 2},
      {"entry past word 249 ends the walk", "05 0C 34 00 F9 02 11 22 33 44 00 01 01 AA BB 55", {}, "", 0},
      {"last word 249 is stored", "05 0C 1E 00 F9 01 11 22", {249}, "11 22", 0},
      {"count beyond the bytes ends the walk", "05 0C 2D 00 05 01 12 34 00 08 04 56 78 9A", {5}, "12 34", 0},
      {"no data bit", "05 00 2A 00 05 02 12 34 56 78", {}, "", 0},
      {"empty answer", "05 00 07", {}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(unit->WordFlags, 0, sizeof unit->WordFlags);
    std::memset(unit->Words, 0, sizeof unit->Words);
    channel->Stats.badEventData = 0;
    // Set to a value other than 0 so that the reset is visible. Even an empty answer resets it,
    // since it proves that the unit replied.
    unit->MissedPolls = 4;
    // Moves the clock in each round, so a LastPollTime left over from the previous case cannot
    // match.
    host.Advance(10);
    Await(qv::ORT_EVENTPOLL, nullptr, unit);
    EXPECT_EQ(Answer(c.answer), 1);
    EXPECT_EQ(unit->MissedPolls, 0);
    EXPECT_EQ(channel->LastPollTime, host.Now());
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
    EXPECT_EQ(channel->Stats.badEventData, c.badEventData);
    std::vector<int> stored;
    std::string values;
    for (int word = 0; word < qv::kUnitWords; ++word) {
      if (unit->WordFlags[word] == 0) continue;
      // Words from event answers must carry both flags under the fixture's settings; the next test
      // covers the settings that drop WORD_EVENT.
      EXPECT_EQ(unit->WordFlags[word], qv::WORD_VALID | qv::WORD_EVENT) << "word " << word;
      stored.push_back(word);
      values += (values.empty() ? "" : " ") + WordHex(word);
    }
    EXPECT_EQ(stored, c.words);
    EXPECT_EQ(values, c.values);
  }
}

TEST_F(ResponseTest, EventWordsArePolledWordsWhenAllArePolledOrAutoEventIsOff) {
  // Either condition is enough alone: AutoEvent off without ForceAllPolled, or ForceAllPolled with
  // AutoEvent on. The same answer then yields words that are valid without the event flag.
  for (auto [autoEvent, forceAllPolled] : {std::pair{0, 0}, std::pair{1, 1}}) {
    channel->AutoEvent = int16_t(autoEvent);
    channel->ForceAllPolled = int16_t(forceAllPolled);
    Await(qv::ORT_EVENTPOLL, nullptr, unit);
    EXPECT_EQ(Answer("05 0C 2A 00 05 02 12 34 56 78"), 1);
    EXPECT_EQ(unit->WordFlags[5], qv::WORD_VALID);
    EXPECT_EQ(unit->WordFlags[6], qv::WORD_VALID);
  }
}

// One running story: settings, mode and message queue carry over from step to step, so the order
// of the steps matters and SysMsgCount grows from 1 to 5. A message has FE hex in the place of the
// word number, and its last byte is the mode the unit reports.
TEST_F(ResponseTest, SystemMessagesAreQueuedRaisedAndActedOn) {
  channel->ClearCacheAtModeChange = 1;
  channel->SysMsgDelay = 5;
  unit->Mode = 1;
  unit->OnLine = 0;
  unit->WordFlags[100] = qv::WORD_VALID;
  const int32_t clearedBefore = channel->Stats.cacheCleared;
  Await(qv::ORT_EVENTPOLL, nullptr, unit);
  // 11 hex is code 17. The report takes the unit from mode 1 to mode 0, which puts it on line and
  // clears the cache because ClearCacheAtModeChange is set.
  EXPECT_EQ(Answer("05 0C 2A 00 FE 01 11 3C 00 55"), 1);
  EXPECT_EQ(unit->Mode, 0);
  EXPECT_EQ(unit->OnLine, 1);
  EXPECT_EQ(unit->WordFlags[100], 0);
  EXPECT_EQ(channel->Stats.cacheCleared, clearedBefore + 1);
  EXPECT_EQ(unit->SysMsgState[17], 1);
  // The hold value is taken from SysMsgDelay when the code is raised.
  EXPECT_EQ(unit->SysMsgHold[17], 5);
  ASSERT_EQ(unit->SysMsgCount, 1);
  // The queue keeps the four bytes behind FE: 01, the code, and the two bytes that follow it, the
  // last of them the mode.
  EXPECT_EQ(Hex(unit->SysMsgQueue[0], 4), "01 11 3C 00");

  // Mode 2 reported with code 0: the unit stays off line, the cache is kept.
  channel->ClearCacheAtInit = 1;
  unit->WordFlags[100] = qv::WORD_VALID;
  Await(qv::ORT_EVENTPOLL, nullptr, unit);
  // Control 4C adds the two tail bytes AA BB to the message. They belong neither to the queued
  // bytes nor to the mode, which is 02.
  EXPECT_EQ(Answer("05 4C 2D 00 FE 01 00 00 02 AA BB"), 1);
  EXPECT_EQ(unit->Mode, 2);
  EXPECT_EQ(unit->OnLine, 0);
  EXPECT_EQ(unit->WordFlags[100], qv::WORD_VALID);
  EXPECT_EQ(unit->SysMsgState[0], 1);
  ASSERT_EQ(unit->SysMsgCount, 2);
  EXPECT_EQ(Hex(unit->SysMsgQueue[1], 4), "01 00 00 02");

  // Code 0 with mode 0 clears the cache when ClearCacheAtInit is set; the walk goes on behind it.
  Await(qv::ORT_EVENTPOLL, nullptr, unit);
  // The message takes six bytes, so the next entry begins at the seventh. Word 7 survives because
  // the cache is cleared when the message is met, before the entry behind it is stored.
  EXPECT_EQ(Answer("05 0C 34 00 FE 01 00 00 00 00 07 01 AB CD 55 55 55"), 1);
  EXPECT_EQ(unit->Mode, 0);
  EXPECT_EQ(unit->WordFlags[100], 0);
  EXPECT_EQ(unit->WordFlags[7], qv::WORD_VALID | qv::WORD_EVENT);
  EXPECT_EQ(WordHex(7), "AB CD");

  // Code 7 clears the cache with ClearCacheAtEventFull; code 40 raises the state of code 31.
  channel->ClearCacheAtEventFull = 1;
  unit->WordFlags[100] = qv::WORD_VALID;
  Await(qv::ORT_EVENTPOLL, nullptr, unit);
  EXPECT_EQ(Answer("05 0C 52 00 FE 01 07 00 00 00 FE 01 28 01 02 55 55 55"), 1);
  EXPECT_EQ(unit->WordFlags[100], 0);
  EXPECT_EQ(unit->SysMsgState[7], 1);
  // 28 hex is code 40, above the highest state used, so it raises state 31. The queue entry still
  // keeps the code as received.
  EXPECT_EQ(unit->SysMsgState[31], 1);
  ASSERT_EQ(unit->SysMsgCount, 5);
  EXPECT_EQ(Hex(unit->SysMsgQueue[4], 4), "01 28 01 02");
}

TEST_F(ResponseTest, SystemMessageQueueHoldsThirtyTwoButEveryMessageRaisesItsCode) {
  // Makes the queue look full without sending 32 messages. The 99 filler shows whether the last
  // slot gets overwritten.
  unit->SysMsgCount = 32;
  std::memset(unit->SysMsgQueue, 0x99, sizeof unit->SysMsgQueue);
  Await(qv::ORT_EVENTPOLL, nullptr, unit);
  EXPECT_EQ(Answer("05 0C 2A 00 FE 01 05 01 02 55"), 1);
  EXPECT_EQ(unit->SysMsgCount, 32);
  EXPECT_EQ(Hex(unit->SysMsgQueue[31], 4), "99 99 99 99");
  // The message is lost for the queue, but its code is raised all the same, so its state does not
  // depend on room in the queue.
  EXPECT_EQ(unit->SysMsgState[5], 1);
}

TEST_F(ResponseTest, SystemMessageCutShortEndsTheWalk) {
  Await(qv::ORT_EVENTPOLL, nullptr, unit);
  // Six bytes are needed, five remain.
  EXPECT_EQ(Answer("05 0C 1E 00 FE 01 11 00"), 1);
  EXPECT_EQ(unit->SysMsgCount, 0);
  EXPECT_EQ(unit->SysMsgState[17], 0);
  // With entry tails eight are needed.
  Await(qv::ORT_EVENTPOLL, nullptr, unit);
  EXPECT_EQ(Answer("05 4C 2A 00 FE 01 11 00 00 AA"), 1);
  EXPECT_EQ(unit->SysMsgCount, 0);
  EXPECT_EQ(unit->SysMsgState[17], 0);
  // Bytes of a message cut short are not stray data: the walk ends there without counting them.
  EXPECT_EQ(channel->Stats.badEventData, 0);
}

TEST_F(ResponseTest, QueueOverflowAsksForAnEventNormalise) {
  channel->ClearCacheAtEventFull = 1;
  unit->WordFlags[3] = qv::WORD_VALID;
  Await(qv::ORT_EVENTPOLL, nullptr, unit);
  // Control 8C combines the overflow bit 80 with the data bits 0C. The single data byte is too
  // short for an entry, so the effects checked below come from the control byte alone.
  EXPECT_EQ(Answer("05 8C 07 55"), 1);
  EXPECT_EQ(unit->EventNormalisePending, 1);
  EXPECT_EQ(unit->SysMsgState[7], 1);
  EXPECT_EQ(unit->WordFlags[3], 0);
  // State 7 is raised as if the unit had sent message code 7, and the cache is cleared as for that
  // code, but no message is put in the queue.
  EXPECT_EQ(unit->SysMsgCount, 0);

  // Without the data bits the overflow bit means nothing.
  unit->EventNormalisePending = 0;
  unit->SysMsgState[7] = 0;
  Await(qv::ORT_EVENTPOLL, nullptr, unit);
  EXPECT_EQ(Answer("05 80 07"), 1);
  EXPECT_EQ(unit->EventNormalisePending, 0);
  EXPECT_EQ(unit->SysMsgState[7], 0);
}

TEST_F(ResponseTest, EventAnswerOfAUnitInAnotherModeLeavesItOffLine) {
  // An empty answer carries no mode, so the mode known from before decides: the unit replied, but
  // it may not count as on line.
  unit->Mode = 3;
  Await(qv::ORT_EVENTPOLL, nullptr, unit);
  EXPECT_EQ(Answer("05 00 07"), 1);
  EXPECT_EQ(unit->OnLine, 0);
}

TEST_F(ResponseTest, EventAnswerFromAnotherUnitIsNotAccepted) {
  const uint32_t lastPoll = channel->LastPollTime;
  unit->MissedPolls = 3;
  // Moves the clock away from the old poll time; without that step a wrongly renewed LastPollTime
  // would look unchanged.
  host.Advance(100);
  Await(qv::ORT_EVENTPOLL, nullptr, unit);
  EXPECT_EQ(Answer("06 0C 2A 00 05 02 12 34 56 78"), 0);
  EXPECT_EQ(unit->MissedPolls, 3);
  EXPECT_EQ(unit->WordFlags[5], 0);
  EXPECT_EQ(channel->LastPollTime, lastPoll);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_EVENTPOLL);
}

TEST_F(ResponseTest, EventNormaliseAnswerRenewsThePollTime) {
  host.Advance(300);
  Await(qv::ORT_EVENTNORMALISE, nullptr, unit);
  // The refused answer leaves the exchange open, which is why the second answer is accepted
  // without another Await.
  EXPECT_EQ(Answer("06 00 07"), 0);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_EVENTNORMALISE);
  EXPECT_EQ(Answer("05 00 07"), 1);
  EXPECT_EQ(channel->LastPollTime, host.Now());
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
}

// ---- init and status sequence -----------------------------------------------------------------

TEST_F(ResponseTest, StatusWordAnswers) {
  struct Case {
    const char* name;
    uint8_t modeBefore;
    std::string answer;
    // The mode is the low two bits of the status byte: FC hex gives 0 and 07 gives 3. Without
    // control bit 04, or with no data, the mode known before is kept.
    uint8_t mode;
    uint8_t onLine;
    bool completed;
    // True when a status byte was really read, which shows in MissedPolls going back to 0.
    // Accepted answers without a usable status leave it at 2.
    bool statusTaken;
    // Has a default, so rows leave it out unless the answer must be refused.
    bool accepted = true;
  } cases[] = {
      {"mode 0", 0, "05 04 19 00 00", 0, 1, false, true},
      {"mode bits 0 from a unit in mode 2", 2, "05 04 19 00 FC", 0, 1, false, true},
      {"mode 2", 0, "05 04 19 00 02", 2, 0, true, true},
      {"mode 3 with data bits", 0, "05 0C 19 00 07 55", 3, 0, true, true},
      {"no status bit", 1, "05 00 19 00 00", 1, 0, true, false},
      {"too short for the status", 1, "05 04 07", 1, 0, true, false},
      // Only the unit asked answers for itself; the exchange waits for it or its time-out.
      {"another unit in mode 0", 0, "06 04 19 00 00", 0, 0, false, false, false},
      {"another unit, mode 8", 8, "06 04 19 00 00", 8, 0, false, false, false},
      {"zeros framed as address 0", 0, "00 00 00", 0, 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.traces.clear();
    unit->Mode = c.modeBefore;
    unit->OnLine = 0;
    unit->InitStage = 1;
    unit->MissedPolls = 2;
    Dcb& dcb = Queue(qv::CTDRV_STATUS_UNIT, 1, 0, 0);
    Await(qv::ORT_PDSW, &dcb, unit, 5);
    EXPECT_EQ(Answer(c.answer), c.accepted ? 1 : 0);
    EXPECT_EQ(unit->Mode, c.mode);
    EXPECT_EQ(unit->OnLine, c.onLine);
    EXPECT_EQ(channel->CurrentTransaction, c.accepted ? qv::ORT_IDLE : qv::ORT_PDSW);
    EXPECT_EQ(channel->OutstandingDcb, c.accepted ? nullptr : &dcb);
    if (c.completed) {
      EXPECT_FALSE(Queued(dcb));
      EXPECT_EQ(dcb.driverError, 23);
      EXPECT_EQ(unit->InitStage, 0);
      EXPECT_THAT(Labels(), ElementsAre("ReceiverResponse/ORT_PDSW"));
    } else {
      EXPECT_TRUE(Queued(dcb));
      EXPECT_EQ(unit->InitStage, 1);
      EXPECT_THAT(Labels(), IsEmpty());
      qv::host::QueueRemove(channel->Queue, &dcb);
    }
    EXPECT_EQ(unit->MissedPolls, c.statusTaken ? 0 : 2);
  }
}

// The request goes on to the clock step if SetRTCAtNormalise is set, the unit is in mode 0 and did
// not refuse, and no broadcast is still to come. SetRTCAtInit with ClockHandled 0 means that it is
// still to come. In the other cases the request ends here.
TEST_F(ResponseTest, NormaliseAnswerDecidesTheClockStep) {
  struct Case {
    const char* name;
    int16_t setRtcAtNormalise;
    int16_t setRtcAtInit;
    int16_t clockHandled;
    uint8_t mode;
    std::string answer;
    // When the unit is in mode 1 and also refuses, 23 wins over 32, so the mode is judged first.
    int code;  // -1: stays queued for the clock step
  } cases[] = {
      {"clock step follows", 1, 0, 0, 0, "05 00 07", -1},
      {"no clock at normalise", 0, 0, 0, 0, "05 00 07", 0},
      {"broadcast still to come", 1, 1, 0, 0, "05 00 07", 0},
      {"broadcast to come, clock handled before", 1, 1, 1, 0, "05 00 07", -1},
      {"refused", 1, 0, 0, 0, "05 30 07", 32},
      {"unit in mode 1", 1, 0, 0, 1, "05 00 07", 23},
      {"refused by a unit in mode 1", 1, 0, 0, 1, "05 30 07", 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.traces.clear();
    channel->SetRTCAtNormalise = c.setRtcAtNormalise;
    channel->SetRTCAtInit = c.setRtcAtInit;
    unit->ClockHandled = c.clockHandled;
    unit->Mode = c.mode;
    unit->OnLine = 1;
    unit->InitStage = 2;
    Dcb& dcb = Queue(qv::CTDRV_INIT_UNIT, 1, 0, 0);
    Await(qv::ORT_NORMALISE, &dcb, unit, 3);
    // Another unit's answer comes first and must leave the exchange open, so that the real answer
    // below still finds it.
    EXPECT_EQ(Answer("06 00 07"), 0);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_NORMALISE);
    EXPECT_EQ(Answer(c.answer), 1);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
    if (c.code < 0) {
      EXPECT_TRUE(Queued(dcb));
      EXPECT_EQ(unit->InitStage, 2);
      // ClockHandled changes only when the request ends at this step. While the clock step is
      // still to follow it must keep its old value.
      EXPECT_EQ(unit->ClockHandled, c.clockHandled);
      qv::host::QueueRemove(channel->Queue, &dcb);
    } else {
      EXPECT_EQ(dcb.driverError, c.code);
      EXPECT_EQ(unit->InitStage, 0);
      EXPECT_EQ(unit->ClockHandled, 1);
      EXPECT_THAT(Labels(), ElementsAre("ReceiverResponse/ORT_NORMALISE"));
    }
  }
}

TEST_F(ResponseTest, ClockAnswerEndsTheSequence) {
  struct Case {
    std::string answer;
    uint8_t mode;
    int code;
  } cases[] = {{"05 00 07", 0, 0}, {"05 30 07", 0, 32}, {"05 00 07", 2, 23}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    host.traces.clear();
    unit->Mode = c.mode;
    unit->OnLine = 1;
    // Starts at the clock step. Whatever the result, good, refused or unit in another mode, the
    // request completes and the stage goes back to 0.
    unit->InitStage = 3;
    Dcb& dcb = Queue(qv::CTDRV_INIT_UNIT, 1, 0, 0);
    Await(qv::ORT_CLOCK, &dcb, unit, 13);
    EXPECT_EQ(Answer(c.answer), 1);
    EXPECT_EQ(dcb.driverError, c.code);
    EXPECT_FALSE(Queued(dcb));
    EXPECT_EQ(unit->InitStage, 0);
    EXPECT_THAT(Labels(), ElementsAre("ReceiverResponse/ORT_CLOCK"));
  }
  // Without its request (cancelled) the answer is not taken.
  Await(qv::ORT_CLOCK, nullptr, unit, 13);
  EXPECT_EQ(Answer("05 00 07"), 0);
}

// ---- parameter reads --------------------------------------------------------------------------

class ParamReadTest : public ResponseTest {
 protected:
  // Sets up a parameter read as if its first request had just been sent. The address packs set 5,
  // set 7 and the total into one number, and the channel's fields repeat them, because answers are
  // checked against the channel. ParamRetries 2 allows two setbacks; the third ends the read.
  Dcb& StartRead(int32_t utype, uint8_t total, uint8_t next = 1) {
    Dcb& dcb = Queue(qv::CTDRV_READ, utype == qv::UT_ISD || utype == qv::UT_RSD ? 0 : 1, utype,
                     (5u << 16) | (7u << 8) | total, 7);
    channel->ParamSetId1 = 5;
    channel->ParamSetId2 = 7;
    channel->ParamNext = next;
    channel->ParamReadTotal = total;
    channel->ParamReadActive = 1;
    channel->ParamRetries = 2;
    channel->ParamOwner = &dcb;
    Await(qv::ORT_PARREAD, &dcb, unit, 23);
    return dcb;
  }
  // An accepted answer closes the exchange. The next block needs it opened again, with ParamNext
  // and ParamRetries left as the last answer set them, so StartRead would be wrong here.
  void AwaitAgain(Dcb& dcb) { Await(qv::ORT_PARREAD, &dcb, unit, 23); }
};

std::string Values(int first, int count) {
  std::string text;
  // Room for a space, two digits and the terminating zero. Values must therefore stay at FF hex or
  // below, as a third digit would be cut off.
  char byte[4];
  for (int i = 0; i < count; ++i) {
    std::snprintf(byte, sizeof byte, " %02X", first + i);
    text += byte;
  }
  return text;
}

TEST_F(ParamReadTest, TwentyTwoParametersCompleteOnlyAfterTheSecondBlock) {
  Dcb& dcb = StartRead(qv::UT_IPAR, 22);
  // 27 data bytes: 6 + 21 values (type 102 with the extra byte).
  EXPECT_EQ(Answer("05 0C 66 00 FD 05 07 01 15" + Values(1, 21)), 1);
  EXPECT_TRUE(Queued(dcb));
  // The block began at 1 and brought 15 hex (21) values, so the next one wanted is 22. As that is
  // still within the total of 22, the read is not finished.
  EXPECT_EQ(channel->ParamNext, 22);
  EXPECT_EQ(channel->ParamReadActive, 1);
  EXPECT_EQ(channel->ParamOwner, &dcb);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
  EXPECT_THAT(Labels(), IsEmpty());

  AwaitAgain(dcb);
  // First number 16 hex (22), count 1, value 16 hex: the one parameter missing.
  EXPECT_EQ(Answer("05 0C 75 00 FD 05 07 16 01 16"), 1);
  EXPECT_FALSE(Queued(dcb));
  EXPECT_EQ(dcb.driverError, 0);
  // This type gives three digits for each value, so 22 values make 66 characters and the last two
  // values start at position 60.
  EXPECT_EQ(HostText(dcb).size(), 66u);
  EXPECT_EQ(HostText(dcb).substr(0, 9), "001002003");
  EXPECT_EQ(HostText(dcb).substr(60), "021022");
  EXPECT_EQ(channel->ParamReadActive, 0);
  EXPECT_EQ(channel->ParamOwner, nullptr);
  EXPECT_THAT(Labels(), ElementsAre("ReceiverResponse/PARREAD"));
}

TEST_F(ParamReadTest, ExactlyOneBlockCompletesOnIt) {
  Dcb& dcb = StartRead(qv::UT_IPARLIST, 3);
  EXPECT_EQ(Answer("05 0C 2D 00 FD 05 07 01 03 0A 14 1E"), 1);
  EXPECT_EQ(dcb.driverError, 0);
  EXPECT_EQ(HostText(dcb), "10;20;30;");
  // Parameter n lies at index n. Index 0 stays unused and index 4 untouched, which gives 00 at
  // both ends.
  EXPECT_EQ(Hex(channel->ParamBytes, 5), "00 0A 14 1E 00");
}

TEST_F(ParamReadTest, RealsGoToParamRealsFromTheFirstNumber) {
  Dcb& dcb = StartRead(qv::UT_RPARLIST, 2);
  EXPECT_EQ(Answer("05 0C 52 00 FC 05 07 01 02 3F C0 00 00 41 20 00 00 55"), 1);
  // Parameter n starts at byte 1 + 4 * (n - 1), so the two reals lie at bytes 1 to 4 and 5 to 8.
  // They are kept high byte first as received: 3F C0 00 00 is 1.5 and 41 20 00 00 is 10.
  EXPECT_EQ(Hex(channel->ParamReals, 10), "00 3F C0 00 00 41 20 00 00 00");
  EXPECT_EQ(dcb.driverError, 0);
  EXPECT_EQ(HostText(dcb), "1.5;10.;");
}

// For a single parameter the index is only the one selected, not a position in a run of blocks.
// The value goes to the start of ParamBytes whatever the index, and the answer completes the
// request without comparing ParamNext with the total.
TEST_F(ParamReadTest, SingleParameterCompletesOnItsAnswerWhateverTheIndex) {
  for (uint8_t index : {uint8_t(0), uint8_t(9), uint8_t(200)}) {
    SCOPED_TRACE(int(index));
    Dcb& dcb = StartRead(qv::UT_ISD, 1, index);
    // StartRead gives Queue no data type, so it is set here, before the answer is turned into the
    // host's value.
    dcb.dataType = 1;
    char answer[64];
    std::snprintf(answer, sizeof answer, "05 0C 45 00 FD 05 07 %02X 01 2A 55", index);
    EXPECT_EQ(Answer(answer), 1);
    EXPECT_FALSE(Queued(dcb));
    EXPECT_EQ(dcb.driverError, 0);
    EXPECT_EQ(channel->ParamBytes[0], 0x2A);
    EXPECT_EQ(Hex(HostBytes(dcb), 2), "2A 00");
    EXPECT_EQ(channel->ParamReadActive, 0);
  }
  Dcb& real = StartRead(qv::UT_RSD, 1, 0);
  real.dataType = 2;
  EXPECT_EQ(Answer("05 0C 51 00 FC 05 07 00 01 40 49 0F DB"), 1);
  // A single real also goes to ParamBytes and not to ParamReals. The host gets its four bytes in
  // reverse order.
  EXPECT_EQ(Hex(channel->ParamBytes, 4), "40 49 0F DB");
  EXPECT_EQ(Hex(HostBytes(real), 4), "DB 0F 49 40");
  EXPECT_EQ(real.driverError, 0);
}

TEST_F(ParamReadTest, AnswerLaterThreeTimesUsesUpTheAllowance) {
  Dcb& dcb = StartRead(qv::UT_IPAR, 4);
  for (int answer = 1; answer <= 3; ++answer) {
    SCOPED_TRACE(answer);
    AwaitAgain(dcb);
    EXPECT_EQ(Answer("05 10 07"), 1);
    EXPECT_EQ(channel->Stats.answerLater, answer);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
    // The allowance runs 1, 0, and the third answer finds nothing left, so the read completes with
    // 30. Until then the request stays queued and the exchange is closed, ready for another try.
    EXPECT_EQ(channel->ParamRetries, answer < 3 ? 2 - answer : 0);
    EXPECT_EQ(Queued(dcb), answer < 3);
  }
  EXPECT_EQ(dcb.driverError, 30);
  EXPECT_EQ(channel->ParamReadActive, 0);
  EXPECT_EQ(channel->ParamOwner, nullptr);
  EXPECT_THAT(Labels(), ElementsAre("ReceiverResponse/PARREAD"));
}

TEST_F(ParamReadTest, StoredBlockRenewsTheAllowance) {
  Dcb& dcb = StartRead(qv::UT_IPAR, 22);
  EXPECT_EQ(Answer("05 10 07"), 1);
  EXPECT_EQ(channel->ParamRetries, 1);
  AwaitAgain(dcb);
  EXPECT_EQ(Answer("05 0C 66 00 FD 05 07 01 15" + Values(1, 21)), 1);
  // The allowance counts setbacks in a row, not over the whole read: a stored block puts it back
  // to 2, so the next late answer leaves 1 and does not use it up.
  EXPECT_EQ(channel->ParamRetries, 2);
  AwaitAgain(dcb);
  EXPECT_EQ(Answer("05 00 07"), 1);  // no data at all: answer later
  EXPECT_EQ(channel->Stats.answerLater, 2);
  EXPECT_EQ(channel->ParamRetries, 1);
  EXPECT_TRUE(Queued(dcb));
}

// Answers that are not taken: each costs one of the allowed retries and changes nothing else.
TEST_F(ParamReadTest, RefusedAnswers) {
  struct Case {
    const char* name;
    int32_t utype;
    std::string answer;
  } cases[] = {
      {"another unit", qv::UT_IPAR, "06 0C 2A 00 FD 05 07 01 01 2A"},
      {"not the awaited answer", qv::UT_IPAR, "05 2C 2A 00 FD 05 07 01 01 2A"},
      {"real kind for integers", qv::UT_IPAR, "05 0C 2A 00 FC 05 07 01 01 2A"},
      {"integer kind for reals", qv::UT_RPARLIST, "05 0C 51 00 FD 05 07 01 01 3F 80 00 00"},
      {"another set", qv::UT_IPAR, "05 0C 2A 00 FD 05 08 01 01 2A"},
      {"header cut short", qv::UT_IPAR, "05 0C 2A 00 FD 05 07 01"},
      {"count beyond the bytes", qv::UT_IPAR, "05 0C 2D 00 FD 05 07 01 05 01 02 03"},
      {"values past ParamBytes", qv::UT_IPARLIST, "05 0C 51 00 FD 05 07 FA 07 01 02 03 04 05 06 07"},
      {"reals beyond the bytes", qv::UT_RPARLIST, "05 0C 51 00 FC 05 07 01 02 3F 80 00 00"},
      {"reals past ParamReals", qv::UT_RPARLIST, "05 0C 51 00 FC 05 07 FE 01 3F 80 00 00"},
      {"single value missing", qv::UT_ISD, "05 0C 2A 00 FD 05 07 00 01"},
      {"single real cut short", qv::UT_RSD, "05 0C 2D 00 FC 05 07 00 01 40 49"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two different fillers make even a partial store visible: an answer must be checked in full
    // before its first value is copied.
    std::memset(channel->ParamBytes, 0x11, sizeof channel->ParamBytes);
    std::memset(channel->ParamReals, 0x22, sizeof channel->ParamReals);
    Dcb& dcb = StartRead(c.utype, 7);
    EXPECT_EQ(Answer(c.answer), 0);
    // One retry is used, but the exchange stays open, unlike an answer-later reply, which closes
    // it and is counted in answerLater.
    EXPECT_EQ(channel->ParamRetries, 1);
    EXPECT_EQ(channel->ParamNext, 1);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_PARREAD);
    EXPECT_EQ(channel->OutstandingDcb, &dcb);
    EXPECT_TRUE(Queued(dcb));
    for (size_t i = 0; i < sizeof channel->ParamBytes; ++i) ASSERT_EQ(channel->ParamBytes[i], 0x11) << i;
    for (size_t i = 0; i < sizeof channel->ParamReals; ++i) ASSERT_EQ(channel->ParamReals[i], 0x22) << i;
    EXPECT_EQ(channel->Stats.answerLater, 0);
    qv::host::QueueRemove(channel->Queue, &dcb);
  }
}

TEST_F(ParamReadTest, RefusalWithoutAllowanceCompletesAndLeavesTheExchangeToItsTimeOut) {
  Dcb& dcb = StartRead(qv::UT_IPAR, 7);
  // With nothing left, one refused answer ends the request with 30. The return value is still 0
  // and the transaction stays, so the channel keeps waiting although the request is gone.
  channel->ParamRetries = 0;
  EXPECT_EQ(Answer("05 0C 2A 00 FD 09 09 01 01 2A"), 0);
  EXPECT_EQ(dcb.driverError, 30);
  EXPECT_FALSE(Queued(dcb));
  EXPECT_EQ(channel->OutstandingDcb, nullptr);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_PARREAD);
  EXPECT_EQ(channel->ParamReadActive, 0);
  EXPECT_EQ(channel->ParamOwner, nullptr);
  // A later answer finds no request and changes nothing.
  host.completions.clear();
  EXPECT_EQ(Answer("05 0C 2A 00 FD 05 07 01 01 2A"), 0);
  EXPECT_TRUE(host.completions.empty());
}

TEST_F(ParamReadTest, WithoutItsRequestNothingChanges) {
  StartRead(qv::UT_IPAR, 7);
  // Stands for a request that disappeared while its answer was under way. Even an answer-later
  // reply may then neither use up a retry nor be counted.
  channel->OutstandingDcb = nullptr;
  EXPECT_EQ(Answer("05 10 07"), 0);
  EXPECT_EQ(channel->ParamRetries, 2);
  EXPECT_EQ(channel->Stats.answerLater, 0);
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_PARREAD);
}

// ---- parameter writes -------------------------------------------------------------------------

class ParamWriteTest : public ResponseTest {
 protected:
  // Sets up the write but opens no exchange. BlockSent does that for each block, because ParamNext
  // has already moved on when the unit confirms it.
  Dcb& StartWrite(int32_t utype, uint8_t total) {
    Dcb& dcb = Queue(qv::CTDRV_WRITE, utype == qv::UT_ISD || utype == qv::UT_RSD ? 0 : 1, utype,
                     (5u << 16) | (7u << 8) | total, 7);
    channel->ParamSetId1 = 5;
    channel->ParamSetId2 = 7;
    channel->ParamWriteTotal = total;
    channel->ParamWriteActive = 1;
    channel->ParamOwner = &dcb;
    return dcb;
  }
  // What the encoder leaves behind when it has sent a block.
  void BlockSent(Dcb& dcb, uint8_t nextAfterBlock) {
    channel->ParamNext = nextAfterBlock;
    Await(qv::ORT_PARWRITE, &dcb, unit, 15);
  }
};

TEST_F(ParamWriteTest, FortyThreeParametersCompleteOnlyAfterTheThirdBlock) {
  Dcb& dcb = StartWrite(qv::UT_IPARLIST, 43);
  // Blocks hold 21 parameters, so the next number goes 1, 22, 43, 64. After the second block it is
  // 43, which still has to be written, and only 64 lies beyond the total.
  const uint8_t nextAfter[] = {22, 43, 64};
  for (int block = 0; block < 3; ++block) {
    SCOPED_TRACE(block);
    // Moves the clock before each block, so that ParamWriteTime must be renewed by each
    // confirmation and not just by the last.
    host.Advance(1000);
    BlockSent(dcb, nextAfter[block]);
    EXPECT_EQ(Answer("05 00 07"), 1);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
    EXPECT_EQ(channel->ParamWriteTime, host.Now());
    EXPECT_EQ(Queued(dcb), block < 2);
  }
  EXPECT_EQ(dcb.driverError, 0);
  EXPECT_EQ(channel->ParamNext, 0);
  EXPECT_EQ(channel->ParamSetId1, 0);
  EXPECT_EQ(channel->ParamWriteActive, 0);
  EXPECT_EQ(channel->ParamOwner, nullptr);
  EXPECT_THAT(Labels(), ElementsAre("ReceiverResponse/PARWRITE"));
}

// The write is finished when ParamNext has passed the total: 22 ends a total of 21 but not one of
// 22. With a total of 255 the 13th block takes it from 253 to 274, which is 18 in a byte, so a
// plain comparison with the total would go on forever.
TEST_F(ParamWriteTest, LastBlockRule) {
  struct Case {
    uint8_t total;
    uint8_t nextAfterBlock;
    bool last;
  } cases[] = {
      {1, 22, true},  {21, 22, true}, {22, 22, false},  {22, 43, true},    {42, 43, true},  {43, 43, false},
      {43, 64, true}, {5, 22, true},  {252, 253, true}, {255, 253, false}, {255, 18, true},  // the 13th block of 255
                                                                                             // parameters: ParamNext
                                                                                             // has passed 255 and
                                                                                             // wrapped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "total " << int(c.total) << " next " << int(c.nextAfterBlock));
    host.completions.clear();
    Dcb& dcb = StartWrite(qv::UT_IPARLIST, c.total);
    BlockSent(dcb, c.nextAfterBlock);
    EXPECT_EQ(Answer("05 00 07"), 1);
    EXPECT_EQ(Queued(dcb), !c.last);
    EXPECT_EQ(channel->ParamWriteActive, c.last ? 0 : 1);
    if (!c.last) qv::host::QueueRemove(channel->Queue, &dcb);
  }
}

TEST_F(ParamWriteTest, SingleParameterCompletesOnItsAnswerWhateverTheIndex) {
  for (int32_t utype : {qv::UT_ISD, qv::UT_RSD}) {
    for (uint8_t index : {uint8_t(0), uint8_t(1), uint8_t(77)}) {
      SCOPED_TRACE(testing::Message() << "utype " << utype << " index " << int(index));
      Dcb& dcb = StartWrite(utype, 1);
      // With a total of 1, the indexes 0 and 1 do not pass the total, so the block rule would keep
      // these requests queued. Single types must complete without it.
      BlockSent(dcb, index);  // ParamNext holds the selected index
      EXPECT_EQ(Answer("05 00 07"), 1);
      EXPECT_FALSE(Queued(dcb));
      EXPECT_EQ(dcb.driverError, 0);
      EXPECT_EQ(channel->ParamWriteActive, 0);
      EXPECT_EQ(channel->ParamOwner, nullptr);
    }
  }
}

// Unlike a value write, which control 30 ends with an error, a parameter write does not take such
// an answer at all: the exchange stays open and the request queued.
TEST_F(ParamWriteTest, AnswersThatAreNotTheConfirmation) {
  Dcb& dcb = StartWrite(qv::UT_IPARLIST, 3);
  const uint32_t writeTime = channel->ParamWriteTime;
  for (const char* answer : {"06 00 07", "05 20 07", "05 10 07", "05 30 07"}) {
    SCOPED_TRACE(answer);
    host.Advance(10);
    BlockSent(dcb, 22);
    EXPECT_EQ(Answer(answer), 0);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_PARWRITE);
    EXPECT_TRUE(Queued(dcb));
    EXPECT_EQ(channel->ParamWriteActive, 1);
    EXPECT_EQ(channel->ParamWriteTime, writeTime);
  }
}

// ---- set point and program packets ------------------------------------------------------------

TEST_F(ResponseTest, SetPointAnswers) {
  struct Case {
    const char* name;
    // The first host byte names the unit that has to answer; 0 leaves it to the outstanding unit,
    // here address 5.
    uint8_t hostByte;
    std::string answer;
    int accepted;
    int code;
  } cases[] = {
      {"from the unit", 0, "05 00 07", 1, 0},
      {"from the unit named by the host", 9, "09 00 07", 1, 0},
      {"refused", 0, "05 04 07", 1, 36},
      {"from another unit", 9, "06 00 07", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.traces.clear();
    Dcb& dcb = Queue(qv::CTDRV_WRITE, 0, qv::UT_SETP, 0);
    HostBytesWrite(dcb, {c.hostByte});
    Await(qv::ORT_SETP, &dcb, unit, 15);
    EXPECT_EQ(Answer(c.answer), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(dcb.driverError, c.code);
      // The label here has no "ReceiverResponse/" in front, unlike those of the other exchanges.
      EXPECT_THAT(Labels(), ElementsAre("ORT_SETP"));
      EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
    } else {
      EXPECT_TRUE(Queued(dcb));
      EXPECT_EQ(channel->CurrentTransaction, qv::ORT_SETP);
      qv::host::QueueRemove(channel->Queue, &dcb);
    }
  }
  // A host buffer without room for a byte names no unit.
  Dcb& dcb = Queue(qv::CTDRV_WRITE, 0, qv::UT_SETP, 0);
  HostBytesWrite(dcb, {9});
  // The byte 9 is still in memory but lies outside the stated length. It must not be used, so the
  // answer is expected from unit 5 and the one from 9 is refused.
  dcb.bufLen = 0;
  Await(qv::ORT_SETP, &dcb, unit, 15);
  EXPECT_EQ(Answer("09 00 07"), 0);
}

TEST_F(ResponseTest, ProgramAnswerIsKeptWithItsLength) {
  Dcb& dcb = Queue(qv::CTDRV_WRITE, 0, qv::UT_PROGRAM, 0, 7);
  channel->ProgramBufferUsed = 3;
  Await(qv::ORT_PROGRAM, &dcb, unit, 15);
  EXPECT_EQ(Answer("06 00 19 01 02"), 0);
  EXPECT_EQ(Answer("05 00 19 01 02"), 1);
  EXPECT_EQ(channel->ProgramBufferUsed, 11);
  // A record is a length byte followed by the packet with its check byte and trailing zero. The
  // length counts itself: 7 packet bytes + 1 = 8, which takes the used count from 3 to 11.
  EXPECT_EQ(Hex(channel->ProgramBuffer + 3, 8), "08 05 00 19 01 02 1F 00");
  EXPECT_EQ(dcb.driverError, 0);
  EXPECT_THAT(Labels(), ElementsAre("ReceiverResponse/ORT_PROGRAM"));
  EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
}

TEST_F(ResponseTest, ProgramBufferBoundary) {
  struct Case {
    uint8_t transaction;
    int n;
    bool fits;
  } cases[] = {{qv::ORT_PROGRAM, 6, false},
               {qv::ORT_PROGRAM, 5, true},
               {qv::ORT_PROGRAMPORT, 6, false},
               {qv::ORT_PROGRAMPORT, 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.transaction) << " n " << c.n);
    host.traces.clear();
    host.completions.clear();
    std::memset(channel->ProgramBuffer, 0x77, sizeof channel->ProgramBuffer);
    // From 500, five data bytes make a record of 5 + 5 + 1 = 11 and end at 511, which is taken.
    // Six make 12 and would reach 512, which is refused.
    channel->ProgramBufferUsed = 500;
    Dcb* dcb = nullptr;
    // The port variant has no request behind it, so an answer that does not fit is dropped without
    // a completion, while a program request gets 4113.
    if (c.transaction == qv::ORT_PROGRAM) dcb = &Queue(qv::CTDRV_WRITE, 0, qv::UT_PROGRAM, 0, 7);
    Await(c.transaction, dcb, unit, 15);
    std::string answer = "05 00 " + std::string(c.n == 6 ? "2A" : "2D") + Values(1, c.n);
    // Accepted in both cases: lack of room fails the request but still ends the exchange.
    EXPECT_EQ(Answer(answer), 1);
    EXPECT_EQ(channel->CurrentTransaction, qv::ORT_IDLE);
    EXPECT_EQ(channel->ProgramBufferUsed, c.fits ? 511 : 500);
    EXPECT_EQ(channel->ProgramBuffer[500], c.fits ? 11 : 0x77);
    // The last byte keeps its filler even with the largest record that fits.
    EXPECT_EQ(channel->ProgramBuffer[511], 0x77);
    if (dcb) {
      EXPECT_EQ(dcb->driverError, c.fits ? 0 : 4113);
      EXPECT_THAT(Labels(), ElementsAre("ReceiverResponse/ORT_PROGRAM"));
    } else {
      EXPECT_TRUE(host.completions.empty());
      EXPECT_THAT(Labels(), IsEmpty());
    }
  }
}

}  // namespace
