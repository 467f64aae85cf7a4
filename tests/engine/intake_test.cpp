/*
 * Hands request blocks (Dcbs) to a channel through FakeHost::Call and checks what has happened by
 * the time the call returns. A request is refused with a completion, put in the channel's queue,
 * or answered from the unit's cached words. The tests tell these outcomes apart by the Dcb's codes
 * and pending flag, the host's completions, the queue contents and the channel's counters. Open
 * must run before a Dcb is built, because the requests take their channel from the fixture, and
 * configuration keys are set in host.ints before it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/intake.h"
#include "engine_support.h"
#include "host/codes.h"

using namespace qvtest;
using namespace enginetest;

namespace {

class IntakeTest : public ::testing::Test {
 protected:
  // Not run by the fixture itself, so that a test can still set host.ints first; until then the
  // three pointers are null. Records 0 and 1 are bound here, and the tests use other indexes as
  // records not in use.
  void Open() {
    channel = &OpenChannel(host);
    system = &BindUnit(*channel, 0, 0);
    unit = &BindUnit(*channel, 1, 12);
  }

  // The sink travels in the completion field of a Dcb with cmd 15. Needs Open first, since it
  // reads the channel number.
  void InstallTraceSink() {
    host.traces.clear();
    Dcb dcb = FakeHost::MakeDcb(15, channel->ChannelNumber);
    dcb.completion = QvCompletionFromTraceSink(RecordTrace);
    FakeHost::Call(dcb);
  }

  size_t Queued() const { return FakeHost::QueueContents(channel->Queue).size(); }

  FakeHost host;
  qv::Channel* channel = nullptr;
  qv::Unit* system = nullptr;
  qv::Unit* unit = nullptr;
  // Shared by the requests of a test. A bufLen above 8 would let an answer run past its end.
  uint8_t buffer[8] = {};
};

TEST_F(IntakeTest, AcceptedRequestsAreQueuedAndCounted) {
  Open();
  Dcb read = Request(*channel, 4, 1, qv::UT_INTEGERPOLLED, qv::DT_INT16, 3, buffer, 2);
  Dcb write = Request(*channel, 5, 1, qv::UT_INTEGERPOLLED, qv::DT_INT16, 3, buffer, 2);
  Dcb status = Request(*channel, 17, 1, 0, 0, 0, nullptr, 0);
  // A real takes two words, so this one covers 248 and 249. It is the last start accepted: the
  // refusal table has a real at 249 failing with 30.
  Dcb queuedRead = Request(*channel, 20, 1, qv::UT_REALPOLLED, qv::DT_REAL, 248, buffer, 4);
  for (Dcb* dcb : {&read, &write, &status, &queuedRead}) FakeHost::Call(*dcb);
  EXPECT_EQ(FakeHost::QueueContents(channel->Queue), (std::vector<Dcb*>{&read, &write, &status, &queuedRead}));
  EXPECT_TRUE(host.completions.empty());
  EXPECT_EQ(read.pending, 1);
  EXPECT_EQ(channel->Stats.dcbRequests, 4);
  EXPECT_EQ(channel->Stats.outstandingDcbs, 4);
  EXPECT_EQ(channel->Stats.maxOutstandingDcbs, 4);
  // The high-water mark stays when the queue shrinks.
  write.cmd = 7;
  // The same Dcb goes in again with cmd 7, which takes it out of the queue. Outstanding goes 4, 3
  // and back to 4 with the next read, while dcbRequests ends at 5 because the cmd 7 call is not
  // counted.
  FakeHost::Call(write);
  Dcb another = Request(*channel, 4, 1, qv::UT_INTEGERPOLLED, qv::DT_INT16, 4, buffer, 2);
  FakeHost::Call(another);
  EXPECT_EQ(channel->Stats.outstandingDcbs, 4);
  EXPECT_EQ(channel->Stats.maxOutstandingDcbs, 4);
  EXPECT_EQ(channel->Stats.dcbRequests, 5);
}

TEST_F(IntakeTest, RefusalsAreRepliedAtOnceCountedAndNotQueued) {
  struct Case {
    const char* what;
    int16_t unitIndex;
    int32_t utype;
    int8_t dataType;
    uint8_t word;
    // With 1, a request needs an active system unit, otherwise it gets 23. A disabled channel
    // gives 23 with either value.
    int16_t allowSystemPollDisable;
    bool systemUnit;
    int32_t enabled;
    int32_t code;
  } cases[] = {
      {"index equal to UnitCount", 8, qv::UT_INTEGERPOLLED, 1, 0, 0, true, 1, 22},
      {"index far past the table", 3000, qv::UT_INTEGERPOLLED, 1, 0, 0, true, 1, 22},
      {"record not in use", 2, qv::UT_INTEGERPOLLED, 1, 0, 0, true, 1, 22},
      {"system polls disabled without system unit", 1, qv::UT_INTEGERPOLLED, 1, 0, 1, false, 1, 23},
      {"channel disabled", 1, qv::UT_INTEGERPOLLED, 1, 0, 0, true, 0, 23},
      {"channel disabled, system polls allowed", 1, qv::UT_INTEGERPOLLED, 1, 0, 1, true, 0, 23},
      {"word 250", 1, qv::UT_INTEGERPOLLED, 1, 250, 0, true, 1, 30},
      {"word 255 event", 1, qv::UT_DIGITALEVENT, 0, 255, 0, true, 1, 30},
      {"real at 249", 1, qv::UT_REALEVENT, 2, 249, 0, true, 1, 30},
      {"real at 249 polled", 1, qv::UT_REALPOLLED, 2, 249, 0, true, 1, 30},
      {"bad unit before range", 9, qv::UT_INTEGERPOLLED, 1, 250, 0, true, 1, 22},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    channel->AllowSystemPollDisable = c.allowSystemPollDisable;
    channel->SystemUnitActive = c.systemUnit ? 1 : 0;
    qv::StoreChannelEnabled(*channel, c.enabled);
    // A marker value: a refusal must leave the channel's LastError alone, whereas a cached answer
    // overwrites it.
    channel->LastError = 77;
    host.completions.clear();
    // The channel is shared by the cases, so the request count keeps growing and is compared with
    // its value before the call. The outstanding counters stay at 0 throughout, as a refused
    // request never enters them.
    const int32_t requests = channel->Stats.dcbRequests;
    Dcb dcb = Request(*channel, 4, c.unitIndex, c.utype, c.dataType, c.word, buffer, 4);
    FakeHost::Call(dcb);
    EXPECT_EQ(dcb.driverError, c.code);
    EXPECT_EQ(dcb.hostError, 8200);
    EXPECT_EQ(dcb.pending, 0);
    ASSERT_EQ(host.completions.size(), 1u);
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(channel->Stats.dcbRequests, requests + 1);
    EXPECT_EQ(channel->Stats.outstandingDcbs, 0);
    EXPECT_EQ(channel->Stats.maxOutstandingDcbs, 0);
    EXPECT_EQ(channel->LastError, 77);
  }
}

TEST_F(IntakeTest, WritesPastTheCacheAreRefusedToo) {
  Open();
  // The same word fails for each of these commands, 20 being a queued read, so the limit does not
  // depend on the direction of the transfer.
  for (int8_t cmd : {int8_t(5), int8_t(21), int8_t(20)}) {
    SCOPED_TRACE(int(cmd));
    Dcb dcb = Request(*channel, cmd, 1, qv::UT_DIGITALPOLLED, qv::DT_BITS, 252, buffer, 2, 3);
    FakeHost::Call(dcb);
    EXPECT_EQ(dcb.driverError, 30);
  }
  EXPECT_EQ(Queued(), 0u);
  // Unit types that do not address cached words are not limited by the word index.
  Dcb parameters = Request(*channel, 4, 0, qv::UT_IPAR, qv::DT_TEXT, 255, buffer, 8, 3);
  Dcb mode = Request(*channel, 4, 0, qv::UT_MODE, qv::DT_INT16, 255, buffer, 2);
  FakeHost::Call(parameters);
  FakeHost::Call(mode);
  EXPECT_EQ(Queued(), 2u);
}

TEST_F(IntakeTest, NegativeUnitIndexIsRefusedNotTakenForTheSystemUnit) {
  Open();
  // Record 0 is the system unit; -1 must not reach it or anything before the table.
  for (int16_t index : {int16_t(-1), int16_t(-32768)}) {
    SCOPED_TRACE(index);
    // A status request carries no word and no buffer, which leaves the index as the only ground
    // for refusal.
    Dcb status = Request(*channel, 17, index, 0, 0, 0, nullptr, 0);
    FakeHost::Call(status);
    EXPECT_EQ(status.driverError, 22);
    EXPECT_EQ(status.hostError, 8200);
  }
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(channel->Stats.dcbRequests, 2);
  EXPECT_EQ(channel->Stats.outstandingDcbs, 0);
}

class CachedAnswerTest : public IntakeTest {
 protected:
  // Runs before each test body, so tests of this fixture must not call Open again. The key is in
  // place before the channel is opened.
  void SetUp() override {
    host.ints["ReturnEventVariablesAtOnce"] = 1;
    Open();
  }
};

TEST_F(CachedAnswerTest, AnEventWordValidAndEventDrivenIsAnsweredInsideAppendDcb) {
  SetWord(*unit, 5, 0x12, 0x34, qv::WORD_VALID | qv::WORD_EVENT);
  unit->OnLine = 0;  // neither the on-line state nor the age matters here
  // One hour back, in milliseconds.
  unit->WordTime[5] = host.Now() - 3600000;
  channel->LastError = 9;
  Dcb dcb = Request(*channel, 4, 1, qv::UT_DIGITALEVENT, qv::DT_BITS, 5, buffer, 2);
  FakeHost::Call(dcb);
  EXPECT_EQ(dcb.driverError, 0);
  EXPECT_EQ(dcb.hostError, 0);
  EXPECT_EQ(dcb.pending, 0);
  // The cached word is 0x1234 with its high byte given first to SetWord; the host receives the low
  // byte first.
  EXPECT_EQ(Hex(buffer, 2), "34 12");
  ASSERT_EQ(host.completions.size(), 1u);
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(channel->LastError, 0);
  EXPECT_EQ(channel->Stats.outstandingDcbs, 0);
  // The high-water mark reaches 1 although nothing stays queued: the request counts as outstanding
  // until its reply, which comes within the same call.
  EXPECT_EQ(channel->Stats.maxOutstandingDcbs, 1);
  EXPECT_EQ(channel->Stats.cacheHits, 1);
  // One hit in one request gives 100 / 1 + 1 = 101, which is capped at 100.
  EXPECT_EQ(channel->Stats.cacheHitRate, 100);
}

TEST_F(CachedAnswerTest, OtherReadsStayQueued) {
  SetWord(*unit, 5, 0x12, 0x34, qv::WORD_VALID | qv::WORD_EVENT);
  SetWord(*unit, 6, 0x56, 0x78, qv::WORD_VALID);
  SetWord(*unit, 7, 0x00, 0x00, qv::WORD_EVENT);
  SetWord(*unit, 10, 0x3F, 0x80, qv::WORD_VALID | qv::WORD_EVENT);
  SetWord(*unit, 11, 0x00, 0x00, qv::WORD_VALID);  // second half of a real not event-driven
  struct Case {
    const char* what;
    int8_t cmd;
    int32_t utype;
    int8_t dataType;
    uint8_t word;
  } cases[] = {
      {"valid, not event-driven", 4, qv::UT_DIGITALEVENT, qv::DT_BITS, 6},
      {"event-driven, not valid", 4, qv::UT_INTEGEREVENT, qv::DT_INT16, 7},
      {"polled unit type", 4, qv::UT_INTEGERPOLLED, qv::DT_INT16, 5},
      {"write", 5, qv::UT_INTEGEREVENT, qv::DT_INT16, 5},
      {"queued read command", 20, qv::UT_INTEGEREVENT, qv::DT_INT16, 5},
      {"real with one word event-driven", 4, qv::UT_REALEVENT, qv::DT_REAL, 10},
  };
  std::vector<Dcb> dcbs;
  // The queue holds the addresses of these Dcbs. Without the reservation a growing vector would
  // move them and leave the queue pointing at freed memory.
  dcbs.reserve(std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dcbs.push_back(Request(*channel, c.cmd, 1, c.utype, c.dataType, c.word, buffer, 4));
    FakeHost::Call(dcbs.back());
    EXPECT_EQ(dcbs.back().pending, 1);
    EXPECT_EQ(Queued(), dcbs.size());
  }
  EXPECT_TRUE(host.completions.empty());
  EXPECT_EQ(channel->Stats.cacheHits, 0);
}

TEST_F(CachedAnswerTest, ARealWithBothWordsEventDrivenIsAnswered) {
  SetWord(*unit, 10, 0x3F, 0x80, qv::WORD_VALID | qv::WORD_EVENT);
  SetWord(*unit, 11, 0x00, 0x00, qv::WORD_VALID | qv::WORD_EVENT);
  Dcb dcb = Request(*channel, 4, 1, qv::UT_REALEVENT, qv::DT_REAL, 10, buffer, 4);
  FakeHost::Call(dcb);
  EXPECT_EQ(dcb.driverError, 0);
  // Word 10 holds the high half, 0x3F80, and word 11 the low half, 0x0000. Together they are 1.0f,
  // delivered lowest byte first.
  EXPECT_EQ(Hex(buffer, 4), "00 00 80 3F");
  EXPECT_EQ(Queued(), 0u);
}

TEST_F(CachedAnswerTest, ARefusedConversionCompletesWithItsCode) {
  SetWord(*unit, 5, 0x12, 0x34, qv::WORD_VALID | qv::WORD_EVENT);
  // Text is not a conversion this unit type offers for a cached word. The request is still
  // finished at intake and not left for the line, so it counts as a cache hit and its code lands
  // in LastError.
  Dcb dcb = Request(*channel, 4, 1, qv::UT_INTEGEREVENT, qv::DT_TEXT, 5, buffer, 8);
  FakeHost::Call(dcb);
  EXPECT_EQ(dcb.driverError, 24);
  EXPECT_EQ(dcb.hostError, 8200);
  EXPECT_EQ(channel->LastError, 24);
  EXPECT_EQ(Queued(), 0u);
  EXPECT_EQ(channel->Stats.outstandingDcbs, 0);
  EXPECT_EQ(channel->Stats.cacheHits, 1);
}

TEST_F(CachedAnswerTest, HitRateIsHitsTimesHundredOverRequestsPlusOne) {
  SetWord(*unit, 5, 0x12, 0x34, qv::WORD_VALID | qv::WORD_EVENT);
  Dcb polled = Request(*channel, 4, 1, qv::UT_INTEGERPOLLED, qv::DT_INT16, 5, buffer, 2);
  // Stays queued, but raises dcbRequests and so lowers the rate computed at the next hit.
  FakeHost::Call(polled);
  EXPECT_EQ(channel->Stats.cacheHitRate, 0);  // no hit, no update
  for (int i = 0; i < 3; ++i) {
    // A Dcb local to the loop body works only because it is answered inside the call; a queued one
    // would be left dangling at the end of the iteration.
    Dcb cached = Request(*channel, 4, 1, qv::UT_INTEGEREVENT, qv::DT_INT16, 5, buffer, 2);
    FakeHost::Call(cached);
  }
  EXPECT_EQ(channel->Stats.dcbRequests, 4);
  EXPECT_EQ(channel->Stats.cacheHits, 3);
  // Integer division, then plus one: 3 * 100 / 4 + 1 = 76. The hits before it gave 100 / 2 + 1 =
  // 51 and 200 / 3 + 1 = 67.
  EXPECT_EQ(channel->Stats.cacheHitRate, 76);
}

TEST(CountCacheHitTest, RateFormula) {
  FakeHost host;
  qv::Channel& channel = OpenChannel(host);
  struct Case {
    // CountCacheHit adds the hit itself before computing, so a row with 2 hits before and 4
    // requests is worked out as 3 of 4.
    int32_t hitsBefore, requests, rateBefore;
    int32_t rate;
  } cases[] = {{2, 4, 0, 76},  {99, 100, 0, 100}, {0, 3, 0, 34},
               {0, 0, 55, 55}, {5, 1000, 0, 1},   {30000000, 30000001, 0, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hitsBefore + 1 << " of " << c.requests);
    channel.Stats.cacheHits = c.hitsBefore;
    channel.Stats.dcbRequests = c.requests;
    channel.Stats.cacheHitRate = c.rateBefore;
    qv::CountCacheHit(channel);
    EXPECT_EQ(channel.Stats.cacheHits, c.hitsBefore + 1);
    EXPECT_EQ(channel.Stats.cacheHitRate, c.rate);
  }
}

TEST_F(IntakeTest, ExtendedTracesShowTheQueuedDcbAndTheCachedReply) {
  host.ints["ShowTraceExtended"] = 1;
  host.ints["ReturnEventVariablesAtOnce"] = 1;
  Open();
  InstallTraceSink();
  SetWord(*unit, 5, 0x12, 0x34, qv::WORD_VALID | qv::WORD_EVENT);
  // Record 7 is not bound, so this request is refused.
  Dcb refused = Request(*channel, 4, 7, qv::UT_INTEGERPOLLED, qv::DT_INT16, 5, buffer, 2);
  FakeHost::Call(refused);
  EXPECT_TRUE(host.traces.empty());  // refusals trace nothing
  Dcb cached = Request(*channel, 4, 1, qv::UT_INTEGEREVENT, qv::DT_INT16, 5, buffer, 2);
  FakeHost::Call(cached);
  ASSERT_EQ(host.traces.size(), 2u);
  // rfind with position 0 can match only at the start, so a result of 0 means the title begins
  // with this text.
  EXPECT_EQ(host.traces[0].title.rfind("AppendDCB (", 0), 0u) << host.traces[0].title;
  EXPECT_EQ(host.traces[1].title.rfind("DoReply (", 0), 0u) << host.traces[1].title;
  const std::string reply(host.traces[1].data.begin(), host.traces[1].data.end());
  EXPECT_NE(reply.find(" desc: RequestTimer/CTDRV_READ/Cached"), std::string::npos) << reply;
  // With trace mode 1 the Dcb traces are off.
  Dcb mode = FakeHost::MakeDcb(15, channel->ChannelNumber);
  // For cmd 15 the unit index carries the trace mode. The sink is passed again with it, so the
  // silence checked below comes from the mode and not from a lost sink.
  mode.unitIndex = 1;
  mode.completion = QvCompletionFromTraceSink(RecordTrace);
  FakeHost::Call(mode);
  host.traces.clear();
  Dcb again = Request(*channel, 4, 1, qv::UT_INTEGEREVENT, qv::DT_INT16, 5, buffer, 2);
  FakeHost::Call(again);
  EXPECT_EQ(again.driverError, 0);
  EXPECT_TRUE(host.traces.empty());
}

}  // namespace
