// The request scheduler through Driver and the fake host, on the virtual clock. Answers from units
// are not simulated here: where a test needs the state an answer would leave, it arranges it in the
// channel and unit records directly.
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/exchange_state.h"
#include "host/codes.h"
#include "platform/platform.h"
#include "records/channel.h"
#include "records/driver_info.h"
#include "records/unit.h"
#include "support/fake_host.h"

using namespace qvtest;
using qv::Channel;
using qv::Unit;

namespace {

constexpr const char* kPort = "COM1";
// Virtual start time in ms. It has to exceed the largest age a test subtracts from Now() (60000 ms
// in the TurnOffPoll test); otherwise a uint32_t time such as Now() - 40000 would wrap round zero.
constexpr uint32_t kStart = 1'000'000;

// Fixed local time for the tests whose output carries the clock. The time broadcast shows it as 07
// 0E 05 09 (Sunday, 0 here, goes out as 7, then 14, 5 and 9), and the log test finds 2026-12-13 in
// the file name. A test that installs this source puts nullptr back at its end.
qv::platform::LocalTime SundayAfternoon() {
  qv::platform::LocalTime t{};
  t.year = 2026;
  t.month = 12;
  t.day = 13;
  t.weekday = 0;  // Sunday
  t.hour = 14;
  t.minute = 5;
  t.second = 9;
  return t;
}

// Puts a number into byte 1 of uaddr: Word(100) is 0x6400. The meaning of that byte depends on the
// request type: the word number for value requests, the unit address for UT_MODE and UT_SYSMSG,
// the message code for UT_SYSMSGD.
uint32_t Word(uint8_t index) { return static_cast<uint32_t>(index) << 8; }

// A request with its own host buffer.
struct Request {
  // The channel queue holds the address of this record and the record points into buf, so a queued
  // Request must neither move nor have its buffer resized.
  Dcb dcb;
  std::vector<uint8_t> buf;
  std::string Text() const {
    // Bounded by the buffer size, because a buffer that received no text is full of 0xEE and has
    // no NUL to stop at.
    return std::string(reinterpret_cast<const char*>(buf.data()),
                       strnlen(reinterpret_cast<const char*>(buf.data()), buf.size()));
  }
  // The caller keeps count within buf.size(); Hex gets only a pointer and a length.
  std::string HostBytes(size_t count) const { return Hex(buf.data(), count); }
};

// One open, initialised channel on port COM1 with a trace sink (extended Dcb traces on).
class Line {
 public:
  explicit Line(const std::map<std::string, int32_t>& config = {}, int16_t units = 8,
                const std::string& logDirectory = "") {
    // The clock and the settings are in place before the channel is opened, so it makes no
    // difference whether the driver reads a setting at open or later. The config entries come
    // after the trace default and may override it.
    host.SetNow(kStart);
    if (!logDirectory.empty()) host.Bind(logDirectory);
    host.ints["ShowTraceExtended"] = 1;
    for (const auto& [key, value] : config) host.ints[key] = value;
    Dcb open = host.OpenChannel(kPort, units);
    // An EXPECT, since a gtest ASSERT returns from the enclosing function and cannot be used in a
    // constructor. AddUnit has the same limit because it returns a value.
    EXPECT_EQ(open.driverError, 0);
    number = open.channel;
    // The unit table comes from the host as zeroed memory, as the host allocates it; the fake
    // host's blocks are reused between the cases of a table.
    std::memset(static_cast<void*>(ch().Units), 0, sizeof(Unit) * static_cast<size_t>(units));
    // The sink is installed before the init request. Label, and with it ExpectCompleted and
    // ExpectWaiting, depends on the traces it records.
    Dcb trace = FakeHost::MakeDcb(15, number);
    trace.completion = QvCompletionFromTraceSink(RecordTrace);
    FakeHost::Call(trace);
    Dcb init = FakeHost::MakeDcb(2, number);
    FakeHost::Call(init);
  }

  Channel& ch() { return *qv::ChannelAt(number); }
  Unit& unit(int index) { return ch().Units[index]; }

  // Binds a unit with InitUnit (the address text pointer at byte 14 of the parameter block). With
  // keepInit false the queued init request is withdrawn and the unit is left as its answered init
  // sequence would leave it (on line, or off line when asked).
  int AddUnit(const std::string& address, bool online = true, bool keepInit = false) {
    // texts, blocks and requests are deques because emplace_back on a deque leaves existing
    // elements in place. The driver is handed raw pointers to them; in a growing vector, a short
    // string would move and its c_str() would dangle.
    texts.push_back(address);
    blocks.emplace_back(32, 0);
    const char* text = texts.back().c_str();
    // Byte 14 is not aligned for a pointer, hence the memcpy instead of a store through a cast.
    // With 8-byte pointers it fills bytes 14 to 21 of the 32-byte block.
    std::memcpy(blocks.back().data() + 14, &text, sizeof text);
    Request& r = requests.emplace_back();
    r.dcb = FakeHost::MakeDcb(qv::CTDRV_INIT_UNIT, number);
    r.dcb.buf = blocks.back().data();
    r.dcb.bufLen = 32;
    FakeHost::Call(r.dcb);
    // The driver reports the record it bound in unitIndex. Tests address later requests by this
    // index, while packets and uaddr fields carry the unit's address.
    const int index = r.dcb.unitIndex;
    EXPECT_TRUE(index >= 0 && index < ch().UnitCount) << "InitUnit " << address;
    if (!keepInit) {
      Withdraw(r);
      // Set directly in the record after the init request is gone, since no unit answers here to
      // bring it on line.
      unit(index).OnLine = online ? 1 : 0;
    }
    // Refers to the latest AddUnit only, so a test that needs the init request takes the reference
    // before it adds the next unit.
    lastInit = &r;
    return index;
  }

  // Queues a request through Driver; its host buffer holds content, the rest 0xEE.
  Request& Queue(int8_t cmd, int unitIndex, int32_t utype, uint32_t uaddr, int8_t dataType = qv::DT_INT16,
                 int16_t bufLen = 16, const std::vector<uint8_t>& content = {}) {
    Request& r = requests.emplace_back();
    // The buffer holds the whole content even when bufLen is smaller, so a test can prove that
    // bytes beyond bufLen are ignored. It has at least one byte, which keeps buf.data() usable for
    // a bufLen of 0. The 0xEE filling shows which bytes the driver left alone.
    r.buf.assign(std::max<size_t>(bufLen > 0 ? bufLen : 1, content.size()), 0xEE);
    std::copy(content.begin(), content.end(), r.buf.begin());
    r.dcb = FakeHost::MakeDcb(cmd, number);
    r.dcb.buf = r.buf.data();
    r.dcb.bufLen = bufLen;
    r.dcb.unitIndex = static_cast<int16_t>(unitIndex);
    r.dcb.utype = utype;
    r.dcb.uaddr = uaddr;
    r.dcb.dataType = dataType;
    r.dcb.ucnt = 1;
    FakeHost::Call(r.dcb);
    return r;
  }
  Request& Read(int unitIndex, int32_t utype, uint32_t uaddr, int8_t dataType = qv::DT_INT16, int16_t bufLen = 16) {
    return Queue(qv::CTDRV_READ, unitIndex, utype, uaddr, dataType, bufLen);
  }
  Request& Write(int unitIndex, int32_t utype, uint32_t uaddr, const std::vector<uint8_t>& value,
                 int8_t dataType = qv::DT_INT16) {
    return Queue(qv::CTDRV_WRITE, unitIndex, utype, uaddr, dataType, static_cast<int16_t>(value.size()), value);
  }
  // A text write; bufLen -1 means the text and its NUL.
  Request& WriteText(int unitIndex, int32_t utype, uint32_t uaddr, const std::string& text, int16_t bufLen = -1) {
    std::vector<uint8_t> content(text.begin(), text.end());
    content.push_back(0);
    // The default length counts the NUL: "00500" gives bufLen 6. An explicit bufLen may cut the
    // text short, as in the selection test.
    return Queue(qv::CTDRV_WRITE, unitIndex, utype, uaddr, qv::DT_TEXT,
                 bufLen >= 0 ? bufLen : static_cast<int16_t>(content.size()), content);
  }

  void Withdraw(Request& r) {
    // Sends the request's own Dcb back with the cancel command, which is how the driver can tell
    // which request is meant. The original cmd is overwritten, so the request cannot be queued
    // again as it stands. Tests also use this to take an outstanding request off the queue as an
    // answer would.
    r.dcb.cmd = qv::CMD_CANCEL_UNIT;
    FakeHost::Call(r.dcb);
  }

  // Runs the request timer at its due time.
  void Tick() {
    const FakeTimer* timer = host.TimerOf(ch().RequestTimerHandle);
    // A failing ASSERT leaves Tick, not the calling test, so the checks after the call still run
    // and may fail as a consequence.
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(timer->armed) << "request timer not armed";
    // Advances the clock by exactly the time left, so one call gives one run of the request timer
    // at the moment it is due.
    host.Advance(static_cast<uint32_t>(timer->due - host.now_));
  }

  // What an accepted answer leaves: no exchange outstanding and the request timer armed again.
  void EndExchange() {
    // Resets the channel but leaves the request in the queue and OutstandingUnit as it was. After
    // an exchange that belongs to a request, call Withdraw as well, or the next walk meets the
    // same request again. Polls, broadcasts and program-port packets need no Withdraw.
    ch().CurrentTransaction = qv::ORT_IDLE;
    ch().OutstandingDcb = nullptr;
    // Without this the response time-out, started with 2000 ms at the send, would come due within
    // the next few 750 ms ticks and disturb the test.
    host.timers[ch().TimeOutTimerHandle].armed = false;
    FakeTimer& request = host.timers[ch().RequestTimerHandle];
    request.armed = true;
    // The same 750 ms the driver uses by default when it re-arms the timer, so the rhythm of ticks
    // stays the same after an arranged answer.
    request.due = host.now_ + 750;
  }

  bool RequestTimerArmed() { return host.TimerOf(ch().RequestTimerHandle)->armed; }
  bool TimeOutArmed() { return host.TimerOf(ch().TimeOutTimerHandle)->armed; }

  // Every packet written to the port since the last call.
  std::vector<std::string> Sent() {
    std::vector<std::string> sent;
    const auto& writes = host.Port(kPort).writes;
    // writesSeen is a cursor into the port's write log, so each packet is returned once. A short
    // write is logged too: after a failed send the packet still appears here and has to be fetched
    // before the next expectation.
    for (size_t i = writesSeen; i < writes.size(); ++i) sent.push_back(Hex(writes[i]));
    writesSeen = writes.size();
    return sent;
  }

  bool Queued(const Request& r) {
    // Compares addresses, not contents, so two requests with equal fields are told apart.
    for (Dcb* queued : FakeHost::QueueContents(ch().Queue)) {
      if (queued == &r.dcb) return true;
    }
    return false;
  }

  // The label of the latest completion trace of the request ("" when there is none).
  std::string Label(const Request& r) {
    const std::vector<std::string> labels = CompletionLabels(host.traces, &r.dcb);
    return labels.empty() ? std::string() : labels.back();
  }

  // Puts a word into the unit's cache, read ageMs ago.
  void Cache(int unitIndex, int word, uint8_t high, uint8_t low, uint32_t ageMs, uint8_t flags = qv::WORD_VALID) {
    // Words holds the high byte first while the host gets the low byte first: Cache(u, 10, 0x12,
    // 0x34, ...) is read back as "34 12". No flag other than those passed in survives, so a second
    // call on the same word also clears an event mark.
    Unit& u = unit(unitIndex);
    u.Words[word][0] = high;
    u.Words[word][1] = low;
    u.WordFlags[word] = flags;
    // The age still grows until the walk looks at it: a word cached 1000 ms ago is 1750 ms old at
    // a tick 750 ms later. Ages in the tests therefore keep clear of the limit by more than one
    // tick.
    u.WordTime[word] = host.Now() - ageMs;
  }

  FakeHost host;
  int16_t number = -1;
  std::deque<Request> requests;
  std::deque<std::string> texts;
  std::deque<std::vector<uint8_t>> blocks;
  Request* lastInit = nullptr;
  size_t writesSeen = 0;
};

// A completed request has left the queue, is no longer pending and has a completion trace whose
// label names the branch that ended it. The host error follows from the driver error: 0 for
// success, 8200 for each failure code.
void ExpectCompleted(Line& line, const Request& r, int32_t code, const std::string& label) {
  EXPECT_EQ(r.dcb.pending, 0);
  EXPECT_EQ(r.dcb.driverError, code);
  EXPECT_EQ(r.dcb.hostError, code == 0 ? 0 : 8200);
  EXPECT_EQ(line.Label(r), label);
  EXPECT_FALSE(line.Queued(r));
}

// Holds both for a request still to be chosen and for one already sent, because a sent request
// stays queued and pending until its answer. Tests tell the two apart by OutstandingDcb.
void ExpectWaiting(Line& line, const Request& r) {
  EXPECT_EQ(r.dcb.pending, 1);
  EXPECT_TRUE(line.Queued(r));
  EXPECT_EQ(line.Label(r), "");
}

// With polls off, a tick that chooses no request sends nothing, so an empty Sent() proves that the
// walk answered or refused the requests itself.
const std::map<std::string, int32_t> kNoPolls = {{"TurnOffPoll", 1}};

// ---------------------------------------------------------------------------------------------
// Choosing and cached reads

TEST(SchedulerWalk, TwoStaleReadsWaitInOrderAndAFreshOneIsAnsweredInTheSameTick) {
  // Polls stay on here; the walk still gets the tick because none is overdue yet.
  Line line;
  const int u5 = line.AddUnit("5");
  // Word 10 is 1 s old and answers from the cache. Words 100 and 120 were not cached, so their
  // flags are 0 and both reads need the line.
  line.Cache(u5, 10, 0x12, 0x34, 1000);
  Request& first = line.Read(u5, qv::UT_INTEGERPOLLED, Word(100));
  Request& second = line.Read(u5, qv::UT_INTEGERPOLLED, Word(120));
  Request& fresh = line.Read(u5, qv::UT_INTEGERPOLLED, Word(10));

  line.Tick();
  ExpectCompleted(line, fresh, 0, "RequestTimer/CTDRV_READ/Cached");
  EXPECT_EQ(fresh.HostBytes(2), "34 12");
  // After two zero bytes come the unit address 05, the control byte 17, the type 19, the word
  // number 00 64 (100) and 10. 7F is the XOR of the bytes from the address on: 05^17^19^00^64^10 =
  // 7F.
  EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 05 17 19 00 64 10 7F 00"});
  ExpectWaiting(line, first);
  ExpectWaiting(line, second);
  Channel& ch = line.ch();
  EXPECT_EQ(ch.OutstandingDcb, &first.dcb);
  EXPECT_EQ(ch.OutstandingUnit, &line.unit(u5));
  EXPECT_EQ(ch.SendTime, line.host.Now());
  DriverStats stats = ch.Stats;
  EXPECT_EQ(stats.sentPackets, 1);
  EXPECT_EQ(stats.cacheHits, 1);
  EXPECT_EQ(stats.didntSendPacket, 0);
  EXPECT_TRUE(line.TimeOutArmed());
  EXPECT_EQ(line.host.TimerOf(ch.TimeOutTimerHandle)->lastStartMs, 2000u);
  // The two timers take turns: while an exchange is open the response time-out runs and the
  // request timer rests, so no second packet can start.
  EXPECT_FALSE(line.RequestTimerArmed());

  // The first is answered (arranged); the second goes out next, with the poll toggle flipped.
  line.Withdraw(first);
  line.EndExchange();
  line.Tick();
  // The control byte goes from 17 to 97 because the toggle is bit 0x80, and the check byte
  // follows: 05^97^19^00^78^10 = E3. 0x78 is word 120.
  EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 05 97 19 00 78 10 E3 00"});
  EXPECT_EQ(ch.OutstandingDcb, &second.dcb);
}

TEST(SchedulerWalk, CachedWordsAgeByCacheLiveTimeUnlessEventDriven) {
  struct Case {
    // Age limit for the table is CacheLiveTime, 30000 ms. A valid event word is answered at any
    // age used here, since the unit is expected to report changes; ForceAllPolled takes that
    // privilege away, so the 40 s event word is read again and gets no event mark.
    const char* name;
    int32_t utype;
    int32_t forceAllPolled;
    uint32_t ageMs;
    bool answered;
    bool markedEvent;
  } cases[] = {
      {"polled word read 40 s ago", qv::UT_INTEGERPOLLED, 0, 40000, false, false},
      {"polled word read 20 s ago", qv::UT_INTEGERPOLLED, 0, 20000, true, false},
      {"digital polled word read 31 s ago", qv::UT_DIGITALPOLLED, 0, 31000, false, false},
      {"event word read 40 s ago", qv::UT_INTEGEREVENT, 0, 40000, true, true},
      {"digital event word read 40 s ago", qv::UT_DIGITALEVENT, 0, 40000, true, true},
      {"event word, ForceAllPolled, 40 s", qv::UT_INTEGEREVENT, 1, 40000, false, false},
      {"event word, ForceAllPolled, 20 s", qv::UT_DIGITALEVENT, 1, 20000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Line line({{"TurnOffPoll", 1}, {"CacheLiveTime", 30000}, {"ForceAllPolled", c.forceAllPolled}});
    const int u5 = line.AddUnit("5");
    line.Cache(u5, 100, 0x00, 0x2A, c.ageMs);
    Request& read = line.Read(u5, c.utype, Word(100));
    line.Tick();
    if (c.answered) {
      ExpectCompleted(line, read, 0, "RequestTimer/CTDRV_READ/Cached");
      EXPECT_EQ(read.HostBytes(2), "2A 00");
      EXPECT_TRUE(line.Sent().empty());
    } else {
      ExpectWaiting(line, read);
      EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 05 17 19 00 64 10 7F 00"});
      EXPECT_EQ(line.ch().OutstandingDcb, &read.dcb);
    }
    // The mark is a side effect of the read: the word was cached without it, and the walk adds it
    // when an event type asks for the word.
    EXPECT_EQ((line.unit(u5).WordFlags[100] & qv::WORD_EVENT) != 0, c.markedEvent);
  }
}

TEST(SchedulerWalk, InvalidWordIsReadEvenWhenEventDriven) {
  Line line(kNoPolls);
  const int u5 = line.AddUnit("5");
  // Word 100 has no valid value yet, so its event type cannot spare the read.
  Request& read = line.Read(u5, qv::UT_INTEGEREVENT, Word(100));
  line.Tick();
  ExpectWaiting(line, read);
  EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 05 17 19 00 64 10 7F 00"});
  // Exactly WORD_EVENT: the mark is set when the read is chosen, while WORD_VALID is still missing
  // because no answer has arrived.
  EXPECT_EQ(line.unit(u5).WordFlags[100], qv::WORD_EVENT);
}

// A real takes two words; its value is fresh only when both are.
TEST(SchedulerWalk, RealIsFreshOnlyWhenBothWordsAre) {
  {
    SCOPED_TRACE("second word never read");
    Line line(kNoPolls);
    const int u5 = line.AddUnit("5");
    // 0x3F80 in word 20 and 0x0000 in word 21 make 1.0f (0x3F800000). The first word holds the
    // high half, so the host receives 00 00 80 3F.
    line.Cache(u5, 20, 0x3F, 0x80, 1000);
    Request& read = line.Read(u5, qv::UT_REALPOLLED, Word(20), qv::DT_REAL);
    line.Tick();
    ExpectWaiting(line, read);
    EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 05 17 19 00 14 10 0F 00"});
  }
  {
    SCOPED_TRACE("second word too old");
    Line line(kNoPolls);
    const int u5 = line.AddUnit("5");
    line.Cache(u5, 20, 0x3F, 0x80, 1000);
    // No CacheLiveTime is configured here, so the default limit applies; 40 s lies beyond it. One
    // stale word is enough to send the read for both.
    line.Cache(u5, 21, 0x00, 0x00, 40000);
    Request& read = line.Read(u5, qv::UT_REALPOLLED, Word(20), qv::DT_REAL);
    line.Tick();
    ExpectWaiting(line, read);
    EXPECT_EQ(line.Sent().size(), 1u);
  }
  {
    SCOPED_TRACE("both fresh");
    Line line(kNoPolls);
    const int u5 = line.AddUnit("5");
    line.Cache(u5, 20, 0x3F, 0x80, 1000);
    line.Cache(u5, 21, 0x00, 0x00, 1000);
    Request& read = line.Read(u5, qv::UT_REALPOLLED, Word(20), qv::DT_REAL);
    line.Tick();
    ExpectCompleted(line, read, 0, "RequestTimer/CTDRV_READ/Cached");
    EXPECT_EQ(read.HostBytes(4), "00 00 80 3F");
    EXPECT_TRUE(line.Sent().empty());
  }
  {
    SCOPED_TRACE("event real: both words become event-driven");
    Line line(kNoPolls);
    const int u5 = line.AddUnit("5");
    // Both words are as old as the rejected one above, but the event type makes their age
    // irrelevant. The mark has to reach word 21 too, or the second half would age like a polled
    // word.
    line.Cache(u5, 20, 0x3F, 0x80, 40000);
    line.Cache(u5, 21, 0x00, 0x00, 40000);
    Request& read = line.Read(u5, qv::UT_REALEVENT, Word(20), qv::DT_REAL);
    line.Tick();
    ExpectCompleted(line, read, 0, "RequestTimer/CTDRV_READ/Cached");
    EXPECT_EQ(read.HostBytes(4), "00 00 80 3F");
    EXPECT_EQ(line.unit(u5).WordFlags[20], qv::WORD_VALID | qv::WORD_EVENT);
    EXPECT_EQ(line.unit(u5).WordFlags[21], qv::WORD_VALID | qv::WORD_EVENT);
  }
}

TEST(SchedulerWalk, OffLineUnitRefusesReadsAndWritesEvenFromTheCache) {
  Line line(kNoPolls);
  const int u5 = line.AddUnit("5", /*online=*/false);
  // Valid, young and event-driven: this word would be answered if the on-line check did not come
  // before the cache.
  line.Cache(u5, 10, 0x12, 0x34, 1000, qv::WORD_VALID | qv::WORD_EVENT);
  Request& cached = line.Read(u5, qv::UT_INTEGEREVENT, Word(10));
  Request& mode = line.Read(u5, qv::UT_MODE, Word(5));
  Request& write = line.Write(u5, qv::UT_INTEGERPOLLED, Word(10), {0x01, 0x00});
  line.Tick();
  ExpectCompleted(line, cached, 23, "RequestTimer/CTDRV_READ/Offline");
  // The refused read leaves the host buffer untouched.
  EXPECT_EQ(cached.HostBytes(2), "EE EE");
  ExpectCompleted(line, mode, 23, "RequestTimer/CTDRV_READ/Offline");
  ExpectCompleted(line, write, 23, "RequestTimer/CTDRV_WRITE/Offline");
  EXPECT_TRUE(line.Sent().empty());
  DriverStats stats = line.ch().Stats;
  EXPECT_EQ(stats.cacheHits, 0);
  // Counted per tick without a packet, not per request: three refusals in one walk add 1.
  EXPECT_EQ(stats.didntSendPacket, 1);
  EXPECT_EQ(stats.outstandingDcbs, 0);
}

// ---------------------------------------------------------------------------------------------
// Answers the walk gives at once

TEST(SchedulerWalk, OnlineCountOnTheSystemUnitOnly) {
  Line line(kNoPolls);
  const int system = line.AddUnit("system");
  const int u5 = line.AddUnit("5");
  line.AddUnit("6");
  line.AddUnit("7", /*online=*/false);
  Request& count = line.Read(system, qv::UT_ONLINE, 0);
  Request& wrongUnit = line.Read(u5, qv::UT_ONLINE, 0);
  Request& noRoom = line.Read(system, qv::UT_ONLINE, 0, qv::DT_INT16, 1);
  line.Tick();
  ExpectCompleted(line, count, 0, "RequestTimer/CTDRV_READ/UT_ONLINE");
  // Units 5 and 6 are counted; unit 7 is off line and the system unit is left out. The value takes
  // two bytes, so the third keeps its 0xEE.
  EXPECT_EQ(count.HostBytes(3), "02 00 EE");
  ExpectCompleted(line, wrongUnit, 15, "RequestTimer/CTDRV_READ/UT_ONLINE");
  EXPECT_EQ(wrongUnit.HostBytes(2), "EE EE");
  // A count that does not fit the host buffer is not reported as read.
  ExpectCompleted(line, noRoom, 24, "RequestTimer/CTDRV_READ/UT_ONLINE");
  EXPECT_EQ(noRoom.HostBytes(1), "EE");
}

TEST(SchedulerWalk, SelectionWritesAndReadsRoundTrip) {
  Line line(kNoPolls);
  line.AddUnit("system");
  const int u12 = line.AddUnit("12");
  struct Step {
    const char* what;
    int32_t writeType;  // UT_ISA or UT_RSA
    std::string text;
    int16_t bufLen;  // -1: the text and its NUL
    int32_t writeCode;
    std::string readBack;
  } steps[] = {
      {"selects unit 12", qv::UT_ISA, "12.3.4.5", -1, 0, "12.3.4.5"},
      {"names a unit that is not initialised", qv::UT_ISA, "13.3.4.5", -1, 30, "0.3.4.5"},
      {"two numbers: they are stored, the selection is not", qv::UT_ISA, "12.7", -1, 30, "0.7.4.5"},
      {"address 0 never selects", qv::UT_ISA, "0.1.2.3", -1, 30, "0.1.2.3"},
      {"text read only within bufLen", qv::UT_ISA, "12.3.4.59999", 8, 0, "12.3.4.5"},
      {"real selection, 16-bit numbers", qv::UT_RSA, " 12.40000.2.9", -1, 0, "12.40000.2.9"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Both requests are handled in one walk in queue order, so the read already sees what the
    // write stored, even when the write was refused with 30.
    Request& write = line.WriteText(u12, s.writeType, 0, s.text, s.bufLen);
    Request& read = line.Read(u12, s.writeType, 0, qv::DT_TEXT, 32);
    line.Tick();
    ExpectCompleted(line, write, s.writeCode, "RequestTimer/CTDRV_WRITE/UT_ISA/UT_RSA");
    ExpectCompleted(line, read, 0,
                    s.writeType == qv::UT_ISA ? "RequestTimer/CTDRV_READ/UT_ISA" : "RequestTimer/CTDRV_READ/UT_RSA");
    EXPECT_EQ(read.Text(), s.readBack);
    const bool valid = (s.writeType == qv::UT_ISA ? line.ch().IsaValid : line.ch().RsaValid) != 0;
    EXPECT_EQ(valid, s.writeCode == 0);
    if (valid) {
      EXPECT_EQ(s.writeType == qv::UT_ISA ? line.ch().IsaUnit : line.ch().RsaUnit, &line.unit(u12));
    }
  }
  EXPECT_TRUE(line.Sent().empty());
}

TEST(SchedulerWalk, SelectedParameterReadsAndWrites) {
  {
    SCOPED_TRACE("refusals");
    Line line(kNoPolls);
    const int system = line.AddUnit("system");
    const int u12 = line.AddUnit("12");
    // No selection exists either, so code 15 here shows that the test for the system unit comes
    // before the test for a selection, which gives 30.
    Request& notSystem = line.Read(u12, qv::UT_ISD, 0);
    Request& noSelection = line.Read(system, qv::UT_ISD, 0);
    Request& noRealSelection = line.Write(system, qv::UT_RSD, 0, {0, 0, 0x80, 0x3F}, qv::DT_REAL);
    Request& writeNotSystem = line.Write(u12, qv::UT_ISD, 0, {9, 0});
    line.Tick();
    ExpectCompleted(line, notSystem, 15, "RequestTimer/CTDRV_READ/UT_ISD/UT_RSD");
    ExpectCompleted(line, noSelection, 30, "RequestTimer/CTDRV_READ/UT_ISD/UT_RSD");
    ExpectCompleted(line, noRealSelection, 30, "RequestTimer/CTDRV_WRITE/UT_ISD/UT_RSD");
    ExpectCompleted(line, writeNotSystem, 15, "RequestTimer/CTDRV_WRITE/UT_ISD/UT_RSD");
    EXPECT_TRUE(line.Sent().empty());
  }
  {
    SCOPED_TRACE("read of an off-line selection fails; write goes out all the same");
    Line line(kNoPolls);
    const int system = line.AddUnit("system");
    const int u12 = line.AddUnit("12");
    Request& select = line.WriteText(u12, qv::UT_ISA, 0, "12.3.4.5");
    line.Tick();
    ASSERT_EQ(select.dcb.driverError, 0);
    // The unit goes off line after the selection was made; the selection itself stays valid, and
    // the read is refused by the state of the selected unit, not of the system unit it was queued
    // for.
    line.unit(u12).OnLine = 0;
    Request& read = line.Read(system, qv::UT_ISD, 0);
    Request& write = line.Write(system, qv::UT_ISD, 0, {9, 0});
    line.Tick();
    ExpectCompleted(line, read, 23, "RequestTimer/CTDRV_READ/UT_ISD/UT_RSD");
    ExpectWaiting(line, write);
    EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 0C 0F 2A 00 FD 03 04 05 01 09 DE 00"});
    EXPECT_EQ(line.ch().OutstandingDcb, &write.dcb);
    EXPECT_EQ(line.ch().OutstandingUnit, &line.unit(u12));
  }
  {
    SCOPED_TRACE("read of an on-line selection goes to the selected unit");
    Line line(kNoPolls);
    const int system = line.AddUnit("system");
    const int u12 = line.AddUnit("12");
    line.WriteText(u12, qv::UT_ISA, 0, "12.3.4.5");
    line.Tick();
    Request& read = line.Read(system, qv::UT_ISD, 0);
    line.Tick();
    ExpectWaiting(line, read);
    EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 0C 17 2A 00 FD 03 04 05 01 55 9A 00"});
    // The request belongs to the system unit, but the exchange is booked on the selected one,
    // whose answer is awaited.
    EXPECT_EQ(line.ch().OutstandingUnit, &line.unit(u12));
  }
}

// Selected-parameter requests, set points, program writes and init requests of field units are
// looked at only while nothing is chosen yet.
TEST(SchedulerWalk, OnceARequestIsChosenLaterLineRequestsAreNotEvenExamined) {
  Line line(kNoPolls);
  const int system = line.AddUnit("system");
  const int u5 = line.AddUnit("5");
  // Has to be queued first. Its choice is what keeps the five requests behind it from being
  // examined, and so from failing with the codes noted beside them.
  Request& stale = line.Read(u5, qv::UT_INTEGERPOLLED, Word(100));
  Request& isd = line.Read(system, qv::UT_ISD, 0);                    // would fail with 30
  Request& isdWrite = line.Write(u5, qv::UT_ISD, 0, {1, 0});          // would fail with 15
  Request& setPoint = line.Write(u5, qv::UT_SETP, 0, {5});            // would fail with 30
  Request& program = line.WriteText(u5, qv::UT_PROGRAM, 0, "00500");  // would fail with 15
  Request& status = line.Queue(qv::CTDRV_STATUS_UNIT, u5, 0, 0);
  Request& mode = line.Read(system, qv::UT_MODE, Word(5));  // answered whatever is chosen
  // Set after the read was queued: the walk takes the mode from the unit record at the tick, not
  // at intake.
  line.unit(u5).Mode = 2;
  line.Tick();
  EXPECT_EQ(line.ch().OutstandingDcb, &stale.dcb);
  for (Request* r : {&isd, &isdWrite, &setPoint, &program, &status}) ExpectWaiting(line, *r);
  ExpectCompleted(line, mode, 0, "RequestTimer/CTDRV_READ/UT_MODE");
  EXPECT_EQ(mode.HostBytes(2), "02 00");
}

TEST(SchedulerWalk, SystemMessageFlags) {
  struct Case {
    const char* what;
    // Byte 2 holds the unit address and byte 1 the message code, so (5u << 16) | Word(3) asks unit
    // 5 for code 3. Codes 0 to 31 are accepted, which is why 31 and 32 are both in the table.
    uint32_t uaddr;
    int16_t state;
    int32_t code;
    const char* label;
    std::string bytes;
    // A raised flag (1) becomes 2 when read and still reads as FF FF afterwards. A refused read
    // must not change it, otherwise the message would count as read although the host got nothing.
    int16_t stateAfter;
  } cases[] = {
      {"code 32", (5u << 16) | Word(32), 0, 30, "RequestTimer/CTDRV_READ/UT_SYSMSGD/1", "EE EE", 0},
      {"unit not found", (9u << 16) | Word(3), 1, 30, "RequestTimer/CTDRV_READ/UT_SYSMSGD/2", "EE EE", 1},
      {"raised", (5u << 16) | Word(3), 1, 0, "RequestTimer/CTDRV_READ/UT_SYSMSGD", "FF FF", 2},
      {"already read", (5u << 16) | Word(3), 2, 0, "RequestTimer/CTDRV_READ/UT_SYSMSGD", "FF FF", 2},
      {"clear", (5u << 16) | Word(3), 0, 0, "RequestTimer/CTDRV_READ/UT_SYSMSGD", "00 00", 0},
      {"code 31", (5u << 16) | Word(31), 1, 0, "RequestTimer/CTDRV_READ/UT_SYSMSGD", "FF FF", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Line line(kNoPolls);
    const int system = line.AddUnit("system");
    const int u5 = line.AddUnit("5");
    // Limits the index for the arrangement: the case with code 32 watches entry 31 and so also
    // checks that the refused code does not touch the last one.
    const int code = std::min<int>(qv::AddressByte(c.uaddr, 1), 31);
    line.unit(u5).SysMsgState[code] = c.state;
    Request& read = line.Read(system, qv::UT_SYSMSGD, c.uaddr);
    line.Tick();
    ExpectCompleted(line, read, c.code, c.label);
    EXPECT_EQ(read.HostBytes(2), c.bytes);
    EXPECT_EQ(line.unit(u5).SysMsgState[code], c.stateAfter);
  }
}

TEST(SchedulerWalk, SystemMessageQueueIsHandedOutOldestFirst) {
  Line line(kNoPolls);
  const int system = line.AddUnit("system");
  const int u5 = line.AddUnit("5");
  Unit& unit = line.unit(u5);
  // Each message is four bytes and is handed over in reverse order: 1 2 3 4 arrives as 04 03 02
  // 01.
  const uint8_t entries[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  std::memcpy(unit.SysMsgQueue, entries, sizeof entries);
  unit.SysMsgCount = 2;

  // Three bytes are one too few for a message. Being first in the queue, this read would take
  // message 1 away from the next reader if the driver removed it before checking the room.
  Request& noRoom = line.Read(system, qv::UT_SYSMSG, Word(5), qv::DT_INT16, 3);
  Request& first = line.Read(system, qv::UT_SYSMSG, Word(5));
  Request& second = line.Read(system, qv::UT_SYSMSG, Word(5));
  Request& empty = line.Read(system, qv::UT_SYSMSG, Word(5));
  Request& noUnit = line.Read(system, qv::UT_SYSMSG, Word(9));
  line.Tick();
  // A message that does not fit the host buffer stays queued for the next reader.
  ExpectCompleted(line, noRoom, 24, "RequestTimer/CTDRV_READ/UT_SYSMSG");
  EXPECT_EQ(noRoom.HostBytes(3), "EE EE EE");
  ExpectCompleted(line, first, 0, "RequestTimer/CTDRV_READ/UT_SYSMSG");
  EXPECT_EQ(first.HostBytes(4), "04 03 02 01");
  ExpectCompleted(line, second, 0, "RequestTimer/CTDRV_READ/UT_SYSMSG");
  EXPECT_EQ(second.HostBytes(4), "08 07 06 05");
  ExpectCompleted(line, empty, 0, "RequestTimer/CTDRV_READ/UT_SYSMSG");
  // An empty queue is a success with four zero bytes, so a client sees "no message" by the value
  // and not by the error code.
  EXPECT_EQ(empty.HostBytes(4), "00 00 00 00");
  ExpectCompleted(line, noUnit, 30, "RequestTimer/CTDRV_READ/UT_SYSMSG");
  EXPECT_EQ(unit.SysMsgCount, 0);
}

TEST(SchedulerWalk, ModeReadsAndWrites) {
  Line line(kNoPolls);
  const int system = line.AddUnit("system");
  const int u5 = line.AddUnit("5");
  line.unit(u5).Mode = 2;
  Request& read = line.Read(system, qv::UT_MODE, Word(5));
  // Address 0 stands for the system unit, which reads as mode 0; an address with no unit record
  // gives 30.
  Request& systemMode = line.Read(system, qv::UT_MODE, Word(0));
  Request& missing = line.Read(system, qv::UT_MODE, Word(9));
  Request& missingWrite = line.Write(system, qv::UT_MODE, Word(9), {1, 0});
  line.Tick();
  ExpectCompleted(line, read, 0, "RequestTimer/CTDRV_READ/UT_MODE");
  EXPECT_EQ(read.HostBytes(2), "02 00");
  ExpectCompleted(line, systemMode, 0, "RequestTimer/CTDRV_READ/UT_MODE");
  EXPECT_EQ(systemMode.HostBytes(2), "00 00");
  ExpectCompleted(line, missing, 30, "RequestTimer/CTDRV_READ/UT_MODE");
  ExpectCompleted(line, missingWrite, 30, "RequestTimer/CTDRV_WRITE/UT_MODE");

  // The steps build on each other through OnLine: the first takes the unit off line, and the next
  // two show that enabling does not bring it back. Before the last step OnLine is set to 1 again
  // to prove that mode 3 leaves it alone.
  struct Step {
    Bytes value;
    uint8_t modeBefore;
    uint8_t modeAfter;
    uint8_t onlineAfter;
  } steps[] = {
      {{0x00, 0x01}, 2, 4, 0},  // high byte alone disables
      {{0x00, 0x00}, 4, 8, 0},  // enabled again, still off line until the unit reports
      {{0x00, 0x00}, 8, 8, 0},
      {{0x00, 0x00}, 3, 3, 1},  // other modes are left alone
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(int(s.modeBefore));
    line.unit(u5).Mode = s.modeBefore;
    line.unit(u5).OnLine = s.modeBefore == 3 ? 1 : line.unit(u5).OnLine;
    Request& write = line.Write(system, qv::UT_MODE, Word(5), s.value);
    line.Tick();
    ExpectCompleted(line, write, 0, "RequestTimer/CTDRV_WRITE/UT_MODE");
    EXPECT_EQ(line.unit(u5).Mode, s.modeAfter);
    EXPECT_EQ(line.unit(u5).OnLine, s.onlineAfter);
  }
}

TEST(SchedulerWalk, ProgramAnswersAreReadOldestFirstAsThreeDigitGroups) {
  Line line(kNoPolls);
  const int system = line.AddUnit("system");
  const int u5 = line.AddUnit("5");
  Channel& ch = line.ch();
  // Two answers back to back. The first byte of each is its length, itself included: 3 covers 3 1
  // 2 and 4 covers 4 9 8 200, together the 7 bytes used. Each read takes one answer out of the
  // buffer.
  const uint8_t held[] = {3, 1, 2, 4, 9, 8, 200};
  std::memcpy(ch.ProgramBuffer, held, sizeof held);
  ch.ProgramBufferUsed = sizeof held;
  // A refused read must not use up an answer, so it comes before the two that check the contents.
  Request& notSystem = line.Read(u5, qv::UT_PROGRAM, 0, qv::DT_TEXT, 64);
  Request& first = line.Read(system, qv::UT_PROGRAM, 0, qv::DT_TEXT, 64);
  Request& second = line.Read(system, qv::UT_PROGRAM, 0, qv::DT_TEXT, 64);
  Request& none = line.Read(system, qv::UT_PROGRAM, 0, qv::DT_TEXT, 64);
  line.Tick();
  ExpectCompleted(line, notSystem, 15, "RequestTimer/CTDRV_READ/UT_PROGRAM");
  ExpectCompleted(line, first, 0, "RequestTimer/CTDRV_READ/UT_PROGRAM");
  EXPECT_EQ(first.Text(), "003001002");
  ExpectCompleted(line, second, 0, "RequestTimer/CTDRV_READ/UT_PROGRAM");
  EXPECT_EQ(second.Text(), "004009008200");
  ExpectCompleted(line, none, 0, "RequestTimer/CTDRV_READ/UT_PROGRAM");
  // With nothing held the read succeeds and gives an empty text.
  EXPECT_EQ(none.buf[0], 0);
  EXPECT_EQ(ch.ProgramBufferUsed, 0);
}

TEST(SchedulerWalk, ValueWritesAndParameterReadsAreChosenForTheLine) {
  struct Case {
    const char* what;
    int8_t cmd;
    int32_t utype;
    uint32_t uaddr;
    int8_t dataType;
    std::vector<uint8_t> content;
    std::string packet;
  } cases[] = {
      {"16-bit write to word 10",
       qv::CTDRV_WRITE,
       qv::UT_INTEGERPOLLED,
       Word(10),
       qv::DT_INT16,
       {0x34, 0x12},
       "00 00 05 0F 1E 00 0A 01 12 34 39 00"},
      {"integer parameter block",
       qv::CTDRV_READ,
       qv::UT_IPAR,
       (5u << 16) | Word(7) | 30u,
       qv::DT_TEXT,
       {},
       "00 00 05 17 2A 00 FD 05 07 01 15 55 86 00"},
      {"real parameter list",
       qv::CTDRV_READ,
       qv::UT_RPARLIST,
       (5u << 16) | Word(7) | 3u,
       qv::DT_TEXT,
       {},
       "00 00 05 17 2A 00 FC 05 07 01 03 55 91 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Line line(kNoPolls);
    const int u5 = line.AddUnit("5");
    Request& r = line.Queue(c.cmd, u5, c.utype, c.uaddr, c.dataType, 64, c.content);
    line.Tick();
    ExpectWaiting(line, r);
    EXPECT_EQ(line.Sent(), std::vector<std::string>{c.packet});
    EXPECT_EQ(line.ch().OutstandingDcb, &r.dcb);
    EXPECT_EQ(line.ch().OutstandingUnit, &line.unit(u5));
  }
}

// ---------------------------------------------------------------------------------------------
// Init and status

TEST(SchedulerWalk, InitAndStatusRequests) {
  Line line(kNoPolls);
  const int system = line.AddUnit("system", true, /*keepInit=*/true);
  // Taken before the next AddUnit replaces lastInit.
  Request& systemInit = *line.lastInit;
  const int u7 = line.AddUnit("7");
  const int u5 = line.AddUnit("5");
  const int u6 = line.AddUnit("6");
  line.unit(u7).Mode = qv::MODE_DISABLED;
  // A disabled unit is refused with 23 without a packet, and the walk goes on to choose the status
  // request of unit 5.
  Request& disabled = line.Queue(qv::CTDRV_STATUS_UNIT, u7, 0, 0);
  Request& status5 = line.Queue(qv::CTDRV_STATUS_UNIT, u5, 0, 0);
  Request& status6 = line.Queue(qv::CTDRV_STATUS_UNIT, u6, 0, 0);
  Request& systemStatus = line.Queue(qv::CTDRV_STATUS_UNIT, system, 0, 0);
  line.Tick();
  ExpectCompleted(line, systemInit, 0, "RequestTimer/CTDRV_STATUS_UNIT/CTDRV_INIT_UNIT");
  EXPECT_EQ(line.unit(system).OnLine, 1);
  ExpectCompleted(line, disabled, 23, "RequestTimer/CTDRV_STATUS_UNIT/CTDRV_INIT_UNIT");
  ExpectWaiting(line, status5);
  ExpectWaiting(line, status6);
  // Stands behind a request that is already chosen and is still completed, because the system unit
  // needs no packet. The status request of unit 6 needs the line and has to wait for another tick.
  ExpectCompleted(line, systemStatus, 0, "RequestTimer/CTDRV_STATUS_UNIT/CTDRV_INIT_UNIT");
  EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 05 05 07 07 00"});
  EXPECT_EQ(line.ch().OutstandingDcb, &status5.dcb);
  EXPECT_EQ(line.ch().OutstandingUnit, &line.unit(u5));
}

// ---------------------------------------------------------------------------------------------
// Set points and program packets

TEST(SchedulerWalk, SetPointWaitsForSetPDelayTimeThenGoesToTheRememberedUnit) {
  Line line({{"TurnOffPoll", 1}, {"SetPDelayTime", 5000}});
  const int system = line.AddUnit("system");
  line.AddUnit("7");
  const uint32_t written = line.host.Now();
  line.ch().SetPointUnit = 7;
  line.ch().ParamWriteTime = written;
  // A value of 0 means the unit noted in SetPointUnit, here 7; it then waits until SetPDelayTime
  // has passed since ParamWriteTime.
  Request& setPoint = line.Write(system, qv::UT_SETP, 0, {0});
  // Runs as long as the next tick still falls inside the delay. With ticks 750 ms apart, those at
  // 750 to 4500 ms must send nothing, and the one after the loop, at 5250 ms, is the first beyond
  // 5000.
  for (int tick = 0; line.host.Now() + 750 - written < 5000; ++tick) {
    SCOPED_TRACE(tick);
    line.Tick();
    ExpectWaiting(line, setPoint);
    EXPECT_TRUE(line.Sent().empty());
  }
  line.Tick();
  EXPECT_GE(line.host.Now() - written, 5000u);
  ExpectWaiting(line, setPoint);
  EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 07 0F 1E 00 FB 01 01 00 ED 00"});
  EXPECT_EQ(line.ch().OutstandingDcb, &setPoint.dcb);
}

TEST(SchedulerWalk, SetPointRefusals) {
  Line line({{"TurnOffPoll", 1}, {"SetPDelayTime", 5000}});
  const int system = line.AddUnit("system");
  const int u7 = line.AddUnit("7");
  // Puts the last parameter write 6 s back, past the 5 s delay, so the write of 0 is judged at
  // once and not merely kept waiting.
  line.ch().ParamWriteTime = line.host.Now() - 6000;
  Request& notSystem = line.Write(u7, qv::UT_SETP, 0, {7});
  Request& nothingRemembered = line.Write(system, qv::UT_SETP, 0, {0});
  Request& unknownUnit = line.Write(system, qv::UT_SETP, 0, {9});
  line.Tick();
  ExpectCompleted(line, notSystem, 30, "RequestTimer/CTDRV_WRITE/UT_SETP/1");
  // Finding no remembered unit is a success: there is nothing to send, so the host gets code 0 and
  // no packet.
  ExpectCompleted(line, nothingRemembered, 0, "RequestTimer/CTDRV_WRITE/UT_SETP/2");
  ExpectCompleted(line, unknownUnit, 30, "RequestTimer/CTDRV_WRITE/UT_SETP/3");
  EXPECT_TRUE(line.Sent().empty());
  // A named unit does not wait for the delay.
  line.ch().ParamWriteTime = line.host.Now();
  Request& named = line.Write(system, qv::UT_SETP, 0, {7});
  line.Tick();
  ExpectWaiting(line, named);
  EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 07 0F 1E 00 FB 01 01 00 ED 00"});
}

TEST(SchedulerWalk, ProgramWriteTexts) {
  struct Case {
    const char* what;
    // Groups of three digits: unit, number of data bytes, command code, then the data. A text
    // needs 9 + 3 * count characters: "005001015000" has 12 for one byte, while "005002015000"
    // announces two bytes and is refused.
    std::string text;
    bool fromSystem;
    int32_t code;  // -1: chosen and sent
    const char* label;
    std::vector<std::string> sent;
    bool afterRefusal = false;  // a request refused earlier in the same walk left LastError 15
  } cases[] = {
      {"unit 5, one data byte, code 15", "005001015000", true, -1, "", {"00 00 05 0F 19 00 55 46 00"}},
      {"shorter than 9 characters", "00500", true, 30, "RequestTimer/CTDRV_WRITE/UT_PROGRAM/3", {}},
      {"count too large for the text", "005002015000", true, 30, "RequestTimer/CTDRV_WRITE/UT_PROGRAM/2", {}},
      {"unit not initialised", "009001015000", true, 30, "RequestTimer/CTDRV_WRITE/UT_PROGRAM/1", {}},
      {"not on the system unit", "005001015000", false, 15, "RequestTimer/CTDRV_WRITE/UT_PROGRAM", {}},
      {"control byte 0 has nothing to send", "005000000", true, 0, "RequestTimer/SENT", {}},
      {"control byte 0 after a refusal", "005000000", true, 0, "RequestTimer/SENT", {}, true},
      // A count above 34 has no type byte: refused, and the refusal is what the host hears.
      {"35 data bytes", "005035015" + std::string(105, '1'), true, 30, "RequestTimer/SENT", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Line line(kNoPolls);
    const int system = line.AddUnit("system");
    const int u5 = line.AddUnit("5");
    // The walk refuses this read with 15 just before it reaches the write. The write must still
    // end with its own code 0 and not with the code left over from its neighbour.
    if (c.afterRefusal) line.Read(system, qv::UT_SETP, 0);
    Request& write = line.WriteText(c.fromSystem ? system : u5, qv::UT_PROGRAM, 0, c.text);
    line.Tick();
    EXPECT_EQ(line.Sent(), c.sent);
    if (c.code < 0) {
      ExpectWaiting(line, write);
      EXPECT_EQ(line.ch().OutstandingDcb, &write.dcb);
      EXPECT_EQ(line.ch().OutstandingUnit, &line.unit(u5));
    } else {
      ExpectCompleted(line, write, c.code, c.label);
      // Nothing went out, so no answer will restart the cycle; the timer must be armed again by
      // the tick itself, or the channel would stand still.
      EXPECT_TRUE(line.RequestTimerArmed());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Polls, broadcasts and the program port

TEST(SchedulerPoll, PollTakesTheTickWhenMaxPollDelayHasPassed) {
  Line line;
  const int u5 = line.AddUnit("5");
  Request& read = line.Read(u5, qv::UT_INTEGERPOLLED, Word(100));
  // Makes the event poll overdue. It then takes the tick from a read that is already waiting, so a
  // busy queue cannot keep the unit's events from being fetched.
  line.ch().LastPollTime = line.host.Now() - 5000;
  line.Tick();
  EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 05 17 07 15 00"});
  ExpectWaiting(line, read);
  // A poll belongs to no host request; only the unit is noted for its answer.
  EXPECT_EQ(line.ch().OutstandingDcb, nullptr);
  EXPECT_EQ(line.ch().OutstandingUnit, &line.unit(u5));
  DriverStats stats = line.ch().Stats;
  EXPECT_EQ(stats.eventQueuePolls, 1);
  EXPECT_EQ(stats.sentPackets, 1);

  // The poll was answered just now: the read goes next.
  line.EndExchange();
  line.ch().LastPollTime = line.host.Now();
  line.Tick();
  // The control byte is 97, not 17: polls and reads of a unit share one toggle, and the poll
  // before has used the first value.
  EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 05 97 19 00 64 10 FF 00"});
  EXPECT_EQ(line.ch().OutstandingDcb, &read.dcb);
}

TEST(SchedulerPoll, IdleTicksPollUnitsInTurnSkippingSystemAndDisabledUnits) {
  Line line;
  const int u5 = line.AddUnit("5");
  line.AddUnit("system");
  const int u6 = line.AddUnit("6");
  const int u7 = line.AddUnit("7", /*online=*/false);
  line.unit(u6).Mode = qv::MODE_DISABLED;
  // Each unit has its own toggle: unit 7 starts with 17 although unit 5 was polled before it, and
  // unit 5 gets 97 on its second turn. Unit 7 is polled although it is off line.
  const std::vector<std::string> expected[] = {
      {"00 00 05 17 07 15 00"}, {"00 00 07 17 07 17 00"}, {"00 00 05 97 07 95 00"}};
  // The cursor holds the record after the one polled, where the next search starts. After unit 7
  // the search wraps round to unit 5, passing over the system unit and the disabled unit 6.
  const int16_t cursorAfter[] = {static_cast<int16_t>(u5 + 1), static_cast<int16_t>(u7 + 1),
                                 static_cast<int16_t>(u5 + 1)};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    line.Tick();
    EXPECT_EQ(line.Sent(), expected[i]);
    EXPECT_EQ(line.ch().PollCursor, cursorAfter[i]);
    line.EndExchange();
  }
  // With no unit to poll, the cursor stays where it was and the timer is re-armed.
  for (int index : {u5, u7}) line.unit(index).Mode = qv::MODE_DISABLED;
  line.Tick();
  EXPECT_TRUE(line.Sent().empty());
  EXPECT_EQ(line.ch().PollCursor, static_cast<int16_t>(u5 + 1));
  EXPECT_TRUE(line.RequestTimerArmed());
}

TEST(SchedulerPoll, TurnOffPollSendsNothingAndReArmsTheRequestTimer) {
  Line line(kNoPolls);
  line.AddUnit("5");
  // A poll overdue by a minute shows that TurnOffPoll also outweighs MaxPollDelay.
  line.ch().LastPollTime = line.host.Now() - 60000;
  for (int i = 1; i <= 3; ++i) {
    line.Tick();
    EXPECT_TRUE(line.Sent().empty());
    DriverStats stats = line.ch().Stats;
    EXPECT_EQ(stats.didntSendPacket, i);
    EXPECT_EQ(stats.eventQueuePolls, 0);
    EXPECT_TRUE(line.RequestTimerArmed());
    EXPECT_EQ(line.host.TimerOf(line.ch().RequestTimerHandle)->lastStartMs, 750u);
    EXPECT_FALSE(line.TimeOutArmed());
  }
}

TEST(SchedulerPoll, WithoutASystemUnitAllowSystemPollDisableStopsPollsAndBroadcasts) {
  // The inner block ends the life of Line before the time source is reset, so the channel sees one
  // clock throughout.
  qv::platform::SetLocalTimeSource(SundayAfternoon);
  {
    Line line({{"AllowSystemPollDisable", 1}});
    // InitUnit binds the record even though the intake refuses its request while no system unit is
    // active.
    const int u5 = line.AddUnit("5");
    ASSERT_EQ(line.unit(u5).InUse, 1);
    // Asks for a time broadcast. The request has to survive ticks that may not send, hence the
    // checks for 1 now and 0 after the packet.
    line.ch().RtcSetRequest = 1;
    line.Tick();
    line.Tick();
    EXPECT_TRUE(line.Sent().empty());
    EXPECT_EQ(line.ch().RtcSetRequest, 1);
    DriverStats stats = line.ch().Stats;
    EXPECT_EQ(stats.didntSendPacket, 2);

    // The system unit arrives: its init completes in the walk and the broadcast goes out.
    line.AddUnit("system", true, /*keepInit=*/true);
    Request& systemInit = *line.lastInit;
    EXPECT_EQ(line.ch().SystemUnitActive, 1);
    line.Tick();
    ExpectCompleted(line, systemInit, 0, "RequestTimer/CTDRV_STATUS_UNIT/CTDRV_INIT_UNIT");
    // Address FF reaches all units, so no answer is awaited and neither an outstanding request nor
    // a unit is noted.
    EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 FF 0D 1E 07 0E 05 09 E9 00"});
    EXPECT_EQ(line.ch().RtcSetRequest, 0);
    EXPECT_EQ(line.ch().OutstandingDcb, nullptr);
    EXPECT_EQ(line.ch().OutstandingUnit, nullptr);
  }
  qv::platform::SetLocalTimeSource(nullptr);
}

TEST(SchedulerPoll, BroadcastWaitsForAProgramPortPacketOfTheSameTick) {
  qv::platform::SetLocalTimeSource(SundayAfternoon);
  {
    Line line;
    const int u5 = line.AddUnit("5");
    line.Cache(u5, 10, 0x00, 0x07, 1000);
    Request& fresh = line.Read(u5, qv::UT_INTEGERPOLLED, Word(10));
    Channel& ch = line.ch();
    const std::string text = "005001015000";
    // Copied without a NUL; the length field alone marks the end of the text.
    std::memcpy(ch.ProgramWriteText, text.data(), text.size());
    ch.ProgramWriteLength = static_cast<int16_t>(text.size());
    ch.ProgramWritePending = 1;
    ch.RtcSetRequest = 1;
    line.Tick();
    // A pending program-port text does not hold up the walk.
    ExpectCompleted(line, fresh, 0, "RequestTimer/CTDRV_READ/Cached");
    // The program port goes first and the broadcast keeps its flag for the next tick, since one
    // tick sends at most one packet.
    EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 05 0F 19 00 55 46 00"});
    EXPECT_EQ(ch.ProgramWritePending, 0);
    EXPECT_EQ(ch.RtcSetRequest, 1);
    EXPECT_EQ(ch.OutstandingDcb, nullptr);
    EXPECT_EQ(ch.OutstandingUnit, &line.unit(u5));

    line.EndExchange();
    line.Tick();
    EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 FF 0D 1E 07 0E 05 09 E9 00"});
    EXPECT_EQ(ch.RtcSetRequest, 0);
  }
  {
    SCOPED_TRACE("a program-port text that prepares nothing does not hold the broadcast back");
    Line line;
    line.AddUnit("5");
    Channel& ch = line.ch();
    // Shorter than the nine characters of unit, count and code, so no packet comes of it. The text
    // is dropped all the same, otherwise it would be tried again at each tick.
    std::memcpy(ch.ProgramWriteText, "00500", 5);
    ch.ProgramWriteLength = 5;
    ch.ProgramWritePending = 1;
    ch.RtcSetRequest = 1;
    line.Tick();
    EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 FF 0D 1E 07 0E 05 09 E9 00"});
    EXPECT_EQ(ch.ProgramWritePending, 0);
    EXPECT_EQ(ch.RtcSetRequest, 0);
  }
  qv::platform::SetLocalTimeSource(nullptr);
}

// The command code (control byte without its toggle) of a sent packet given as hex.
int SentCode(const std::string& packet) { return FromHex(packet).at(3) & 0x7F; }

// Leaves a W text of the program port for the scheduler: unit 5, one data byte, command code 100.
void HandInProgramPortText(Channel& ch) {
  // 100 differs from the codes of reads and polls (0x17), so SentCode shows which packet came from
  // the program port.
  const std::string text = "005001100007";
  std::memcpy(ch.ProgramWriteText, text.data(), text.size());
  ch.ProgramWriteLength = static_cast<int16_t>(text.size());
  ch.ProgramWritePending = 1;
}

TEST(SchedulerPoll, ProgramPortPacketsTakeEveryOtherTurnWhileRequestsWait) {
  Line line(kNoPolls);
  const int u5 = line.AddUnit("5");
  Channel& ch = line.ch();
  Request& first = line.Read(u5, qv::UT_INTEGERPOLLED, Word(100));
  Request& second = line.Read(u5, qv::UT_INTEGERPOLLED, Word(120));
  struct Turn {
    const char* what;
    int code;
    Request* outstanding;
  } turns[] = {
      {"program port first", 100, nullptr}, {"then the first read", 0x17, &first},
      {"program port", 100, nullptr},       {"then the second read", 0x17, &second},
      {"nothing else waits", 100, nullptr}, {"program port again", 100, nullptr},
  };
  for (const Turn& turn : turns) {
    SCOPED_TRACE(turn.what);
    HandInProgramPortText(ch);  // a client that hands in a new text all the time
    line.Tick();
    const std::vector<std::string> sent = line.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(SentCode(sent[0]), turn.code);
    EXPECT_EQ(ch.OutstandingDcb, turn.outstanding == nullptr ? nullptr : &turn.outstanding->dcb);
    // The text is used up when its packet goes out and stays pending through the turn of a read,
    // so no text is lost by waiting.
    EXPECT_EQ(ch.ProgramWritePending, turn.code == 100 ? 0 : 1);
    if (turn.outstanding != nullptr) line.Withdraw(*turn.outstanding);  // as if answered
    line.EndExchange();
  }
}

TEST(SchedulerPoll, ProgramPortPacketsLeaveEventPollsTheirTurn) {
  Line line;
  line.AddUnit("5");
  Channel& ch = line.ch();
  // With polls on and a unit to poll, a poll is always waiting: packets alternate.
  std::vector<int> codes;
  for (int i = 0; i < 4; ++i) {
    HandInProgramPortText(ch);
    // Keeps the poll from becoming overdue, so the alternation seen here comes from taking turns
    // and not from MaxPollDelay.
    ch.LastPollTime = line.host.Now();
    line.Tick();
    for (const std::string& packet : line.Sent()) codes.push_back(SentCode(packet));
    line.EndExchange();
  }
  EXPECT_EQ(codes, (std::vector<int>{100, 0x17, 100, 0x17}));

  // A poll overdue by MaxPollDelay goes before the program-port packet, even though the packet
  // before was not the program port's.
  HandInProgramPortText(ch);
  ch.LastPollTime = line.host.Now() - 5000;
  line.Tick();
  std::vector<std::string> sent = line.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "00 00 05 17 07 15 00");
  EXPECT_EQ(ch.ProgramWritePending, 1);
  line.EndExchange();
  ch.LastPollTime = line.host.Now();
  line.Tick();
  sent = line.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(SentCode(sent[0]), 100);
}

// ---------------------------------------------------------------------------------------------
// The send step

TEST(SchedulerSend, FailedSendCompletesTheRequestWith10AndTheNextTickPolls) {
  Line line;
  const int u5 = line.AddUnit("5");
  Request& read = line.Read(u5, qv::UT_INTEGERPOLLED, Word(100));
  // The port accepts one byte less than asked for, which the driver must treat as a failed send.
  line.host.Port(kPort).shortWriteBy = 1;
  line.Tick();
  ExpectCompleted(line, read, 10, "RequestTimer/SENT");
  // The short packet is in the port's log; fetching it here keeps it out of the next expectation.
  EXPECT_EQ(line.Sent().size(), 1u);
  Channel& ch = line.ch();
  EXPECT_EQ(ch.CurrentTransaction, qv::ORT_IDLE);
  EXPECT_EQ(ch.OutstandingDcb, nullptr);
  DriverStats stats = ch.Stats;
  EXPECT_EQ(stats.sentPackets, 0);
  EXPECT_EQ(stats.didntSendPacket, 1);
  EXPECT_TRUE(line.RequestTimerArmed());
  EXPECT_FALSE(line.TimeOutArmed());

  line.host.Port(kPort).shortWriteBy = 0;
  line.Tick();
  // The toggle moved on although the read failed: the poll is the next packet to unit 5 and
  // carries 97.
  EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 05 97 07 95 00"});
  EXPECT_EQ(ch.CurrentTransaction, qv::ORT_EVENTPOLL);
  EXPECT_TRUE(line.TimeOutArmed());
}

TEST(SchedulerSend, AnEventPollGoesOutWithoutResendsAndARequestWithTheRetryCount) {
  {
    Line line(kNoPolls);
    const int u5 = line.AddUnit("5");
    Request& read = line.Read(u5, qv::UT_INTEGERPOLLED, Word(100));
    line.Tick();
    ASSERT_EQ(line.ch().CurrentTransaction, qv::ORT_DCB);
    ASSERT_EQ(line.ch().OutstandingDcb, &read.dcb);
    // A request may be repeated retryCount times, 2 here. A poll gets none, as the second half of
    // the test shows.
    EXPECT_EQ(line.ch().ResendsLeft, static_cast<int16_t>(qv::Info().retryCount));
    EXPECT_EQ(line.ch().ResendsLeft, 2);
  }
  Line line;
  line.AddUnit("5");
  line.Tick();
  EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 05 17 07 15 00"});
  ASSERT_EQ(line.ch().CurrentTransaction, qv::ORT_EVENTPOLL);
  EXPECT_EQ(line.ch().ResendsLeft, 0);
}

TEST(SchedulerSend, UnsentParameterRequestLeavesNoTransferBehind) {
  Line line(kNoPolls);
  const int u5 = line.AddUnit("5");
  Request& read = line.Read(u5, qv::UT_IPAR, (5u << 16) | (7u << 8) | 30u, qv::DT_TEXT, 128);
  line.host.Port(kPort).shortWriteBy = 1;
  line.Tick();
  ExpectCompleted(line, read, 10, "RequestTimer/SENT");
  Channel& ch = line.ch();
  // Choosing a parameter read sets up transfer state on the channel. If it outlived the failed
  // send, ParamOwner would point to a request the host already has back.
  EXPECT_EQ(ch.ParamReadActive, 0);
  EXPECT_EQ(ch.ParamWriteActive, 0);
  EXPECT_EQ(ch.ParamOwner, nullptr);
  EXPECT_EQ(ch.CurrentTransaction, qv::ORT_IDLE);
}

TEST(SchedulerSend, FailedProgramWriteIsNotReportedAsDone) {
  Line line(kNoPolls);
  const int system = line.AddUnit("system");
  line.AddUnit("5");
  Request& write = line.WriteText(system, qv::UT_PROGRAM, 0, "005001015000");
  line.host.Port(kPort).shortWriteBy = 2;
  line.Tick();
  // This label also ends writes that have nothing to send, with code 0; a short write has to turn
  // the result into 10.
  ExpectCompleted(line, write, 10, "RequestTimer/SENT");
}

TEST(SchedulerSend, TimingIsReadFromTheInformationBlockAtEachUse) {
  // The information block is not part of Line, so both values are saved and put back or the
  // changed timing would reach later tests.
  DriverInfo* info = qv::InfoAddress();
  const uint16_t period = info->requestPeriod;
  const uint16_t timeout = info->responseTimeout;
  {
    Line line(kNoPolls);
    const int u5 = line.AddUnit("5");
    // Changed after the channel was initialised. The next tick re-arms with 600 and the send after
    // it starts the time-out with 1500, so neither value can be a copy made at init.
    info->requestPeriod = 600;
    info->responseTimeout = 1500;
    line.Tick();
    EXPECT_EQ(line.host.TimerOf(line.ch().RequestTimerHandle)->lastStartMs, 600u);
    line.Read(u5, qv::UT_INTEGERPOLLED, Word(100));
    line.Tick();
    EXPECT_EQ(line.host.TimerOf(line.ch().TimeOutTimerHandle)->lastStartMs, 1500u);
    info->requestPeriod = period;
    info->responseTimeout = timeout;
  }
  info->requestPeriod = period;
  info->responseTimeout = timeout;
}

// ---------------------------------------------------------------------------------------------
// Requests the walk refuses

TEST(SchedulerWalk, UnservedCommandsAndUnitTypesCompleteWith15) {
  Line line(kNoPolls);
  const int system = line.AddUnit("system");
  const int u5 = line.AddUnit("5");
  struct Case {
    int8_t cmd;
    int unit;
    int32_t utype;
    const char* label;
  } cases[] = {
      {qv::CMD_QUEUED_READ, u5, qv::UT_INTEGERPOLLED, "RequestTimer/INVALID_COMMAND"},
      {qv::CMD_QUEUED_WRITE, u5, qv::UT_INTEGERPOLLED, "RequestTimer/INVALID_COMMAND"},
      {qv::CTDRV_READ, u5, 3, "RequestTimer/ALLOTHER"},
      {qv::CTDRV_READ, u5, 1024, "RequestTimer/ALLOTHER"},
      {qv::CTDRV_READ, system, qv::UT_SETP, "RequestTimer/CTDRV_READ/UT_SETP"},
      {qv::CTDRV_WRITE, system, qv::UT_SYSMSG, "RequestTimer/CTDRV_WRITE/UT_SYSMSG"},
      {qv::CTDRV_WRITE, system, qv::UT_SYSMSGD, "RequestTimer/CTDRV_WRITE/UT_SYSMSGD"},
      {qv::CTDRV_WRITE, system, qv::UT_ONLINE, "RequestTimer/CTDRV_WRITE/UT_ONLINE"},
  };
  std::vector<Request*> queued;
  for (const Case& c : cases) queued.push_back(&line.Queue(c.cmd, c.unit, c.utype, Word(1)));
  line.Tick();
  for (size_t i = 0; i < queued.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectCompleted(line, *queued[i], 15, cases[i].label);
  }
  EXPECT_TRUE(line.Sent().empty());
  DriverStats stats = line.ch().Stats;
  EXPECT_EQ(stats.outstandingDcbs, 0);
}

// A record freed by StopUnit reads like the system unit's (address 0); its queued requests must
// not be served as the system unit's.
TEST(SchedulerWalk, RequestsOfAFreedUnitRecordCompleteWith22) {
  Line line;
  line.AddUnit("system");
  const int u5 = line.AddUnit("5");
  Request& read = line.Read(u5, qv::UT_INTEGERPOLLED, Word(100));
  Request& status = line.Queue(qv::CTDRV_STATUS_UNIT, u5, 0, 0);
  Request& online = line.Read(u5, qv::UT_ONLINE, 0);
  Request& write = line.Write(u5, qv::UT_INTEGERPOLLED, Word(3), {1, 0});
  // Stopping the unit frees its record but leaves its requests in the queue; it is the next walk
  // that completes them.
  Dcb stop = FakeHost::MakeDcb(qv::CMD_STOP_UNIT, line.number);
  stop.unitIndex = static_cast<int16_t>(u5);
  FakeHost::Call(stop);
  ASSERT_EQ(stop.driverError, 0);
  ASSERT_EQ(line.unit(u5).InUse, 0);
  line.Tick();
  for (Request* r : {&read, &status, &online, &write}) ExpectCompleted(line, *r, 22, "RequestTimer/BAD_UNIT");
  // Taken for a request of the system unit, this one would have received the on-line count, so the
  // untouched buffer shows that the record check comes first.
  EXPECT_EQ(online.HostBytes(2), "EE EE");
  // Nothing goes to address 0; the tick is free for a poll of the remaining units, of which
  // there is none (the system unit is never polled).
  EXPECT_TRUE(line.Sent().empty());
}

// The set point named by SetPointUnit survives a tick that an event poll takes.
TEST(SchedulerWalk, SetPointIsNotLostWhenAPollTakesItsTick) {
  Line line;
  const int system = line.AddUnit("system");
  const int u7 = line.AddUnit("7");
  line.ch().SetPointUnit = 7;
  Request& setPoint = line.Write(system, qv::UT_SETP, 0, {0});
  line.ch().LastPollTime = line.host.Now() - 5000;
  line.Tick();
  EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 07 17 07 17 00"});
  ExpectWaiting(line, setPoint);
  // The remembered unit must be kept until the set point is really sent; cleared at the choice,
  // the write of 0 would end with code 0 at the next tick and send nothing.
  EXPECT_EQ(line.ch().SetPointUnit, 7);

  line.EndExchange();
  line.ch().LastPollTime = line.host.Now();
  line.Tick();
  // The control byte is 0F without 0x80 although the poll just before used the toggle of unit 7,
  // so this write does not share it.
  EXPECT_EQ(line.Sent(), std::vector<std::string>{"00 00 07 0F 1E 00 FB 01 01 00 ED 00"});
  ExpectWaiting(line, setPoint);
  EXPECT_EQ(line.ch().OutstandingDcb, &setPoint.dcb);
  EXPECT_EQ(line.ch().OutstandingUnit, &line.unit(u7));
}

// ---------------------------------------------------------------------------------------------
// Log lines

TEST(SchedulerLog, EachTickWritesEnterAndExitLines) {
  // A writable array, because mkdtemp replaces the XXXXXX in place.
  char pattern[] = "/tmp/qv_scheduler_log_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string directory = pattern;
  qv::platform::SetLocalTimeSource(SundayAfternoon);
  {
    Line line({{"TraceToLogFile", 1}, {"TurnOffPoll", 1}}, 8, directory);
    line.Tick();
    line.Tick();
  }
  qv::platform::SetLocalTimeSource(nullptr);
  const std::string file = directory + "/QuorvaneDLL_2026-12-13.Log";
  std::ifstream in(file);
  ASSERT_TRUE(in.good()) << file;
  std::vector<std::string> tickLines;
  // Only the lines of the request timer are compared, so what opening and initialising the channel
  // may log does not matter.
  for (std::string text; std::getline(in, text);) {
    if (text.find("RequestTimer") != std::string::npos) tickLines.push_back(text);
  }
  const std::vector<std::string> expected = {"14:05:09 0 Enter RequestTimer", "14:05:09 0 Exit RequestTimer",
                                             "14:05:09 0 Enter RequestTimer", "14:05:09 0 Exit RequestTimer"};
  EXPECT_EQ(tickLines, expected);
  // The log file goes first, since rmdir removes only an empty directory.
  std::remove(file.c_str());
  rmdir(directory.c_str());
}

}  // namespace
