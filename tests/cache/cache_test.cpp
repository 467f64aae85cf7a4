/*
 * Checks how cached unit words are stored, cleared, judged fresh and aged, how message codes are
 * raised, and when a clock broadcast is requested. Settings go into the fake host first, since
 * Open creates the channel from them; Bind then puts one of its unit records in use. Tick runs the
 * cache timer's callback directly, and that one callback both ages words and decides on the
 * broadcast. Word ages follow the host's millisecond clock, while the broadcast rules follow a
 * separate local time that the tests set by hand, so either can move without the other.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/cache.h"
#include "host/codes.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/unit.h"
#include "support/fake_host.h"

using namespace qvtest;

namespace {

// LocalNow is a free function without access to the fixture, so the time it returns has to live
// outside the class.
qv::platform::LocalTime g_local{};
qv::platform::LocalTime LocalNow() { return g_local; }

// Sunday is 0, which is why the channel marks "no day recorded yet" with -1 and not with 0.
enum Weekday : unsigned { kSunday = 0, kMonday = 1, kTuesday = 2, kWednesday = 3 };

// channel stays null until Open has run, and both Bind and Tick go through it, so Open must come
// first in a test.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLocalTime(kMonday, 10, 0);
    qv::platform::SetLocalTimeSource(LocalNow);
  }
  // The time source outlives the fixture. Left in place, it would hand a stale g_local to tests
  // that run later in the same process.
  void TearDown() override { qv::platform::SetLocalTimeSource(nullptr); }

  static void SetLocalTime(unsigned weekday, unsigned hour, unsigned minute) {
    g_local = qv::platform::LocalTime{2024, 6, 3 + weekday, weekday, hour, minute, 0};
  }

  // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns a reference.
  qv::Channel& Open(int16_t unitCount = 4) {
    Dcb open = host.OpenChannel("COM1", unitCount);
    EXPECT_EQ(open.driverError, 0);
    channel = qv::ChannelAt(open.channel);
    // The fake host hands out unit memory uninitialised; a host gives it zeroed.
    std::memset(channel->Units, 0, sizeof(qv::Unit) * static_cast<size_t>(unitCount));
    return *channel;
  }

  // index must be below the unit count given to Open. Setting InUse matters for ageing: the tick
  // passes over records that are not in use.
  qv::Unit& Bind(int index, uint8_t address) {
    qv::Unit& unit = channel->Units[index];
    unit.InUse = 1;
    unit.UnitAddress = address;
    return unit;
  }

  void Tick() { qv::CacheCleanTimer(channel->ChannelNumber); }

  FakeHost host;
  qv::Channel* channel = nullptr;
};

TEST_F(CacheTest, StoredWordsAreValidAndStamped) {
  Open();
  qv::Unit& unit = Bind(0, 5);
  // Gives the middle word both other flags beforehand: the store must drop WORD_READ_FOR_WRITE yet
  // keep WORD_EVENT, so simply overwriting the flag byte would fail here.
  unit.WordFlags[11] = qv::WORD_READ_FOR_WRITE | qv::WORD_EVENT;
  host.SetNow(7000);
  const Bytes bytes = FromHex("12 34 56 78 9A BC");
  EXPECT_TRUE(qv::StoreUnitWords(*channel, unit, 10, 3, bytes.data(), false));
  EXPECT_EQ(Hex(&unit.Words[10][0], 6), "12 34 56 78 9A BC");
  EXPECT_EQ(unit.WordFlags[10], qv::WORD_VALID);
  EXPECT_EQ(unit.WordFlags[11], qv::WORD_VALID | qv::WORD_EVENT);  // a read leaves the event bit
  EXPECT_EQ(unit.WordFlags[12], qv::WORD_VALID);
  EXPECT_EQ(unit.WordFlags[13], 0);
  for (int word = 10; word < 13; ++word) EXPECT_EQ(unit.WordTime[word], 7000u);
}

// The first row meets all three conditions for the event bit; each later row breaks exactly one of
// them and must end with WORD_VALID alone.
TEST_F(CacheTest, EventReportsMarkWordsEventDrivenOnlyWithAutoEventAndNotForceAllPolled) {
  struct Case {
    int16_t autoEvent, forceAllPolled;
    bool eventReport;
    uint8_t flags;
  } cases[] = {{1, 0, true, qv::WORD_VALID | qv::WORD_EVENT},
               {1, 1, true, qv::WORD_VALID},
               {0, 0, true, qv::WORD_VALID},
               {1, 0, false, qv::WORD_VALID}};
  Open();
  qv::Unit& unit = Bind(0, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.autoEvent << c.forceAllPolled << c.eventReport);
    channel->AutoEvent = c.autoEvent;
    channel->ForceAllPolled = c.forceAllPolled;
    // A polled store keeps an event bit that is already there, so without this reset the bit from
    // the first row would show up in the following ones.
    unit.WordFlags[0] = 0;
    const uint8_t bytes[2] = {0, 1};
    EXPECT_TRUE(qv::StoreUnitWords(*channel, unit, 0, 1, bytes, c.eventReport));
    EXPECT_EQ(unit.WordFlags[0], c.flags);
  }
}

// A block that runs over the end is stored as far as it goes and still reported as not fitting:
// 245 + 10 writes words 245 to 249 and returns false, while 240 + 10 ends exactly at 249 and
// returns true. A first word outside the table or a negative count stores nothing and returns
// false; a count of 0 stores nothing and returns true.
TEST_F(CacheTest, StoringStopsAtWord249) {
  Open();
  qv::Unit& unit = Bind(0, 5);
  unit.SysMsgHold[0] = 0x1111;  // the field right behind Words
  Bytes bytes(2 * 20, 0xAB);
  struct Case {
    int first, count;
    bool fits;
    int storedFrom, storedTo;  // inclusive range written, storedFrom > storedTo: none
  } cases[] = {{245, 10, false, 245, 249}, {240, 10, true, 240, 249}, {250, 1, false, 1, 0}, {255, 2, false, 1, 0},
               {-1, 2, false, 1, 0},       {0, 0, true, 1, 0},        {3, -1, false, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " + " << c.count);
    std::memset(unit.Words, 0, sizeof unit.Words);
    std::memset(unit.WordFlags, 0, sizeof unit.WordFlags);
    EXPECT_EQ(qv::StoreUnitWords(*channel, unit, c.first, c.count, bytes.data(), false), c.fits);
    for (int word = 0; word < qv::kUnitWords; ++word) {
      // Rows that store nothing use the range 1 to 0, which makes this false for every word.
      const bool stored = word >= c.storedFrom && word <= c.storedTo;
      ASSERT_EQ(unit.WordFlags[word], stored ? qv::WORD_VALID : 0) << word;
      ASSERT_EQ(unit.Words[word][0], stored ? 0xAB : 0) << word;
    }
    EXPECT_EQ(unit.SysMsgHold[0], 0x1111);
  }
  // The whole table in one block fits.
  Bytes all(2 * qv::kUnitWords, 0x01);
  EXPECT_TRUE(qv::StoreUnitWords(*channel, unit, 0, qv::kUnitWords, all.data(), false));
}

TEST_F(CacheTest, ClearingTheCacheKeepsTheValuesButNotTheirValidity) {
  Open();
  qv::Unit& unit = Bind(0, 5);
  const uint8_t bytes[4] = {0x12, 0x34, 0x56, 0x78};
  qv::StoreUnitWords(*channel, unit, 100, 2, bytes, true);
  unit.WordFlags[7] = qv::WORD_READ_FOR_WRITE;
  // Moves the clock away from the time of the store, so the stamps checked below can only come
  // from the clearing.
  host.SetNow(90000);
  qv::ClearUnitCache(*channel, unit);
  for (int word = 0; word < qv::kUnitWords; ++word) {
    ASSERT_EQ(unit.WordFlags[word], 0) << word;
    ASSERT_EQ(unit.WordTime[word], 90000u) << word;
  }
  EXPECT_EQ(Hex(&unit.Words[100][0], 4), "12 34 56 78");
  EXPECT_EQ(channel->Stats.cacheCleared, 1);
  // The word's stamp was just renewed to the current time, so its age is 0 and the missing valid
  // flag alone makes it stale.
  EXPECT_FALSE(qv::WordIsFresh(*channel, unit, 100));
}

// The limit is inclusive: at 100000 a stamp of 70000 is 30000 ms old and fresh, 69999 is 30001 ms
// old and stale. Word 4 is 99999 ms old but fresh because it is event-driven; word 5 has the event
// bit without the valid bit and is not. Indexes outside 0 to 249 answer false.
TEST_F(CacheTest, Freshness) {
  host.ints["CacheLiveTime"] = 30000;
  Open();
  qv::Unit& unit = Bind(0, 5);
  host.SetNow(100000);
  unit.WordFlags[1] = 0;
  unit.WordFlags[2] = qv::WORD_VALID;
  unit.WordTime[2] = 70000;  // exactly 30 s
  unit.WordFlags[3] = qv::WORD_VALID;
  unit.WordTime[3] = 69999;
  unit.WordFlags[4] = qv::WORD_VALID | qv::WORD_EVENT;
  unit.WordTime[4] = 1;
  unit.WordFlags[5] = qv::WORD_EVENT;
  unit.WordFlags[249] = qv::WORD_VALID;
  unit.WordTime[249] = 100000;
  struct Case {
    int word;
    bool fresh;
  } cases[] = {{1, false},  {2, true},    {3, false},  {4, true},   {5, false},
               {249, true}, {250, false}, {-1, false}, {255, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(qv::WordIsFresh(*channel, unit, c.word), c.fresh);
  }
}

TEST_F(CacheTest, SystemMessageCodesAreRaised) {
  // The delay is set in milliseconds but held in seconds, so 7000 appears as a hold of 7.
  host.ints["SysMsgDelay"] = 7000;
  Open();
  qv::Unit& unit = Bind(0, 5);
  qv::RaiseSysMsg(*channel, unit, 5);
  EXPECT_EQ(unit.SysMsgState[5], 1);
  EXPECT_EQ(unit.SysMsgHold[5], 7);
  // Starts from a state other than 1, so that the check below proves code 40 really rewrote entry
  // 31.
  unit.SysMsgState[31] = 2;
  qv::RaiseSysMsg(*channel, unit, 40);  // codes above 31 share code 31
  EXPECT_EQ(unit.SysMsgState[31], 1);
  EXPECT_EQ(unit.SysMsgHold[31], 7);
  EXPECT_EQ(unit.SysMsgCount, 0);  // the state only; the queue is the event walk's
}

TEST_F(CacheTest, AgeingThirtyOneSecondsIsStaleExactlyThirtyIsFresh) {
  host.ints["CacheLiveTime"] = 30000;
  host.ints["CacheCleanTime"] = 1000;
  Open();
  // Open alone does not start the cache timer; after this call it runs, and advancing the host's
  // clock makes it tick.
  Dcb init = FakeHost::MakeDcb(2, channel->ChannelNumber);
  FakeHost::Call(init);
  qv::Unit& unit = Bind(0, 5);
  qv::Unit& freeRecord = channel->Units[1];
  const uint8_t bytes[4] = {1, 2, 3, 4};
  qv::StoreUnitWords(*channel, unit, 20, 1, bytes, false);
  qv::StoreUnitWords(*channel, unit, 21, 1, bytes, true);  // event-driven
  // Same age as word 20 of the bound unit, but in a record whose InUse is 0; it shows that the
  // tick skips the record and not just the word.
  freeRecord.WordFlags[20] = qv::WORD_VALID;
  freeRecord.WordTime[20] = host.Now();
  const uint32_t stored = host.Now();
  // Stop the other jobs so that only the cache job runs on the clock.
  for (FakeTimer& timer : host.timers) {
    if (timer.callback != qv::CacheCleanTimer) timer.armed = false;
  }

  // With a tick each 1000 ms, the last one here finds an age of exactly 30000 and keeps the word;
  // the next finds 31000 and clears its flags.
  host.Advance(30000);
  ASSERT_EQ(host.Now() - stored, 30000u);
  EXPECT_EQ(unit.WordFlags[20], qv::WORD_VALID);
  host.Advance(1000);
  EXPECT_EQ(unit.WordFlags[20], 0);
  EXPECT_EQ(Hex(unit.Words[20], 2), "01 02");  // the value stays
  EXPECT_EQ(unit.WordFlags[21], qv::WORD_VALID | qv::WORD_EVENT);
  EXPECT_EQ(freeRecord.WordFlags[20], qv::WORD_VALID);  // records not in use are left alone
  host.Advance(600000);
  EXPECT_EQ(unit.WordFlags[21], qv::WORD_VALID | qv::WORD_EVENT);  // event words never age
  const FakeTimer* timer = host.TimerOf(channel->CacheCleanTimerHandle);
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->armed);
  EXPECT_EQ(timer->lastStartMs, 1000u);
}

TEST_F(CacheTest, TheTickReArmsItselfWithCacheCleanTime) {
  host.ints["CacheCleanTime"] = 300000;
  Open();
  Tick();
  const FakeTimer* timer = host.TimerOf(channel->CacheCleanTimerHandle);
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->armed);
  EXPECT_EQ(timer->lastStartMs, 300000u);
  EXPECT_EQ(timer->starts, 1);
  // A tick for a channel that has closed does nothing.
  const int16_t number = channel->ChannelNumber;
  Dcb close = FakeHost::MakeDcb(12, number);
  FakeHost::Call(close);
  // The callback gets a channel number, not a pointer, so a late tick can find that the channel is
  // gone. The unchanged start count shows that it did not arm the timer again.
  qv::CacheCleanTimer(number);
  EXPECT_EQ(timer->starts, 1);
}

// A request needs a recorded day that differs from today and a time at or past 02:30. On Tuesday
// the 02:29 tick leaves Monday recorded, and the 02:30 tick requests and records Tuesday, which
// silences 02:35. Wednesday's first tick comes at 14:00 and still requests, so a late tick does
// not lose the day.
TEST_F(CacheTest, DailyBroadcastFromTheSecondDayOn) {
  host.strings["GlobalRTCSet"] = "02:30:00";
  Open();
  EXPECT_EQ(channel->RtcLastWeekday, -1);
  struct Step {
    unsigned weekday, hour, minute;
    int16_t request;
    int16_t lastWeekday;
  } steps[] = {
      {kMonday, 10, 0, 0, kMonday},                                        // the first decision records the day only
      {kMonday, 23, 59, 0, kMonday},      {kTuesday, 0, 5, 0, kMonday},    // a new day, before the set time
      {kTuesday, 2, 29, 0, kMonday},      {kTuesday, 2, 30, 1, kTuesday},  // the first tick at the set time
      {kTuesday, 2, 35, 0, kTuesday},                                      // once a day
      {kWednesday, 14, 0, 1, kWednesday},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << step.weekday << " " << step.hour << ":" << step.minute);
    SetLocalTime(step.weekday, step.hour, step.minute);
    channel->RtcSetRequest = 0;  // the scheduler takes each request
    Tick();
    EXPECT_EQ(channel->RtcSetRequest, step.request);
    EXPECT_EQ(channel->RtcLastWeekday, step.lastWeekday);
  }
}

// Before the set time the first decision stays open and the day remains -1. The tick at 02:30
// records Sunday without a request, as a first decision never broadcasts by itself.
TEST_F(CacheTest, FirstDecisionBeforeTheSetTimeWaitsForIt) {
  host.strings["GlobalRTCSet"] = "02:30:00";
  Open();
  SetLocalTime(kSunday, 1, 0);
  Tick();
  EXPECT_EQ(channel->RtcLastWeekday, -1);
  SetLocalTime(kSunday, 2, 30);
  Tick();
  EXPECT_EQ(channel->RtcLastWeekday, kSunday);
  EXPECT_EQ(channel->RtcSetRequest, 0);
}

// Each tick adds 300 s and the sum must exceed 1800 s: tick 6 reaches exactly 1800 and waits, tick
// 7 reaches 2100, requests and resets the sum to 0, so the next request falls on tick 14.
TEST_F(CacheTest, IntervalBroadcastEverySeventhTick) {
  host.strings["GlobalRTCSet"] = "0:30";
  host.ints["CacheCleanTime"] = 300000;
  Open();
  ASSERT_EQ(channel->RtcIntervalMode, 1);
  ASSERT_EQ(channel->RtcMinutes, 30);
  std::vector<int> requestedAt;
  for (int tick = 1; tick <= 14; ++tick) {
    channel->RtcSetRequest = 0;
    Tick();
    if (tick == 6) {
      EXPECT_EQ(channel->RtcIntervalSeconds, 1800u);  // not greater than 30 minutes yet
    }
    if (channel->RtcSetRequest != 0) {
      requestedAt.push_back(tick);
      EXPECT_EQ(channel->RtcIntervalSeconds, 0u);
      EXPECT_EQ(channel->RtcLastWeekday, kMonday);
    }
  }
  EXPECT_EQ(requestedAt, (std::vector<int>{7, 14}));
}

// The start-up broadcast ignores the set time, clears its own flag and records Monday. That record
// keeps the 03:00 tick quiet, although 02:30 has passed by then.
TEST_F(CacheTest, SetRtcAtInitBroadcastsOnceOnTheFirstTick) {
  host.ints["SetRTCAtInit"] = 1;
  host.strings["GlobalRTCSet"] = "02:30:00";
  Open();
  SetLocalTime(kMonday, 1, 0);  // before the daily time
  Tick();
  EXPECT_EQ(channel->RtcSetRequest, 1);
  EXPECT_EQ(channel->RtcLastWeekday, kMonday);
  EXPECT_EQ(channel->SetRTCAtInit, 0);
  // Then the daily rule: nothing more today, the next one tomorrow at the set time.
  channel->RtcSetRequest = 0;
  SetLocalTime(kMonday, 3, 0);
  Tick();
  EXPECT_EQ(channel->RtcSetRequest, 0);
  SetLocalTime(kTuesday, 2, 30);
  Tick();
  EXPECT_EQ(channel->RtcSetRequest, 1);
}

TEST_F(CacheTest, SetRtcAtInitThenTheIntervalRule) {
  host.ints["SetRTCAtInit"] = 1;
  host.strings["GlobalRTCSet"] = "0:10";
  host.ints["CacheCleanTime"] = 300000;
  Open();
  Tick();
  EXPECT_EQ(channel->RtcSetRequest, 1);
  // The tick that makes the start-up broadcast counts towards the interval too. The second tick
  // brings 600 s, which does not exceed the 10 minutes, and the third brings 900 s.
  EXPECT_EQ(channel->RtcIntervalSeconds, 300u);
  channel->RtcSetRequest = 0;
  Tick();
  EXPECT_EQ(channel->RtcSetRequest, 0);
  Tick();  // 900 > 600
  EXPECT_EQ(channel->RtcSetRequest, 1);
}

}  // namespace
