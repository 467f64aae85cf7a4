// An hour on a bad line: several simulated units, every simulator fault on at a few percent, and a
// host that keeps asking for everything the driver serves. Every request must come back exactly
// once (or be withdrawn by the host, or drained by StopChannel), and the counters must add up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "e2e/driver_session.h"
#include "host/codes.h"
#include "support/sim_line.h"
#include "unitsim/simulator.h"

namespace {

using qve2e::Bytes;
using qve2e::FakeHost;
using qve2e::ParamAddress;
using qve2e::Session;
using qve2e::WordAddress;

constexpr uint32_t kHourMs = 3600 * 1000;
// The step must divide 1000, kCheckEveryMs and kHourMs. Otherwise the modulo tests in the main
// loop would fire less often than intended, and the final check that exactly an hour has passed
// would fail.
constexpr uint32_t kStepMs = 250;
constexpr uint32_t kCheckEveryMs = 60 * 1000;
// A soft limit: it is tested before SubmitOne, which may add two requests at once, so 24 waiting
// can become 26. EnableDueUnits ignores it.
constexpr size_t kMostWaiting = 25;
// The order matters, because Start fills units in this order and AddressOf maps back by position.
// Address 9 must stay in the list, since the constructor looks it up.
constexpr uint8_t kAddresses[] = {3, 5, 9, 12};

// One entry for each request made. The pointer is not owned and also serves as the key for
// matching completions, so each Dcb must stay alive and must not be reused until the test ends.
struct Submitted {
  Dcb* dcb;
  uint32_t atMs;
  bool withdrawn = false;
};

class Soak {
 public:
  // One seed drives both the line and the host's choice of requests, though the generator here
  // sees only its low 32 bits.
  explicit Soak(uint64_t seed) : line(host, "COM1", seed), random(static_cast<uint32_t>(seed)) {
    for (uint8_t address : kAddresses) {
      qvsim::Unit& unit = *line.sim.AddUnit(address);
      unit.DefineIntegerSet(1, 1, 40);
      unit.DefineRealSet(2, 2, 5);
      for (int word = 0; word < qvsim::kWordCount; ++word)
        unit.SetWord(word, static_cast<uint16_t>(address * 1000 + word));
      // Case 3 of SubmitOne writes to words 100 to 144, so some of its writes meet this protected
      // range.
      unit.ProtectWords(140, 2);
      line.sim.ScriptCounter(address, 2000, 5000 + 100u * address, 10, 1, 0);
      qvsim::ScriptStep message;
      message.address = address;
      message.action = qvsim::ScriptStep::Action::SystemMessage;
      message.atMs = 30000;
      // The period differs by unit, 48000 ms for address 3 and 57000 ms for address 12, so the
      // messages drift apart after their common start at 30000 ms.
      message.periodMs = 45000 + 1000u * address;
      message.repeats = 0;
      message.code = static_cast<uint8_t>(address);
      message.first = 0x12;
      message.second = address;
      line.sim.Schedule(message);
    }
    line.sim.Find(9)->SetEventCapacity(2);  // overflows now and then
    line.sim.faults.SetAllRates(0.03);
  }

  // Must run before SubmitOne, which draws from units and addresses the system unit. The InitUnit
  // requests are tracked too, because CheckNow compares the driver's request count with everything
  // in submitted.
  void Start() {
    session.Open({{"CacheLiveTime", 10000}, {"SetRTCAtInit", 1}, {"CacheCleanTime", 60000}});
    system = Track(session.InitUnit("system"));
    for (uint8_t address : kAddresses) units.push_back(Track(session.InitUnit(std::to_string(address))));
  }

  // One request of a kind drawn at random, made the way a host makes it.
  void SubmitOne() {
    // Unit and word are drawn even for kinds that don't use them. Adding, removing or moving a
    // draw shifts all later choices for the same seed.
    const int16_t unit = units[Draw(units.size())];
    const int word = static_cast<int>(Draw(qvsim::kWordCount));
    // Draws run from 0 to 17 and 17 falls to the default, which keeps reading word 10 and so gives
    // the cache repeated reads.
    switch (Draw(18)) {
      case 0:
        Track(session.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(word), qv::DT_INT16, 2));
        break;
      case 1:
        Track(session.Read(unit, qv::UT_INTEGEREVENT, WordAddress(static_cast<int>(Draw(20))), qv::DT_INT16, 2));
        break;
      case 2:
        // A real fills 4 bytes, two 16-bit words, so the start is held at 248 or below to leave
        // room for the second.
        Track(session.Read(unit, qv::UT_REALPOLLED, WordAddress(std::min(word, 248)), qv::DT_REAL, 4));
        break;
      case 3:
        Track(session.WriteInt16(unit, qv::UT_INTEGERPOLLED, WordAddress(100 + static_cast<int>(Draw(45))),
                                 static_cast<uint16_t>(Draw(65536))));
        break;
      case 4:
        // The start bit is at most 12 and the length at most 3, so the last bit touched is 14 and
        // the field stays inside one 16-bit word.
        Track(session.WriteBytes(unit, qv::UT_DIGITALPOLLED,
                                 WordAddress(120 + static_cast<int>(Draw(10)), static_cast<int>(Draw(13))), qv::DT_BITS,
                                 Bytes{static_cast<uint8_t>(Draw(8)), 0}, static_cast<int16_t>(1 + Draw(3))));
        break;
      case 5:
        // The last part runs from 1 to 42 while the set is defined with 40, so 41 and 42 reach
        // past its end.
        Track(session.Read(unit, qv::UT_IPAR, ParamAddress(1, 1, 1 + static_cast<int>(Draw(42))), qv::DT_TEXT, 400));
        break;
      case 6: {
        const int count = 1 + static_cast<int>(Draw(30));
        std::string list;
        // Separators go only between values, so a count of 3 might give "17;0;255", matching the
        // count in the address.
        for (int i = 0; i < count; ++i) list += (i ? ";" : "") + std::to_string(Draw(256));
        Track(session.WriteText(unit, qv::UT_IPARLIST, ParamAddress(1, 1, count), list));
        break;
      }
      case 7:
        if (Draw(2) == 0) {
          Track(
              session.Read(unit, qv::UT_RPARLIST, ParamAddress(2, 2, 1 + static_cast<int>(Draw(5))), qv::DT_TEXT, 400));
        } else {
          // Three values to match the 3 in the address, one with a decimal point and one with a
          // decimal comma.
          Track(session.WriteText(unit, qv::UT_RPARLIST, ParamAddress(2, 2, 3),
                                  "1.25;-2,5;" + std::to_string(Draw(100))));
        }
        break;
      case 8: {
        const std::string selection = std::to_string(AddressOf(unit)) + ".1.1." + std::to_string(1 + Draw(40));
        Track(session.WriteText(system, qv::UT_ISA, 0, selection));
        if (Draw(2) == 0) {
          Track(session.Read(system, qv::UT_ISD, 0, qv::DT_INT16, 2));
        } else {
          Track(session.WriteBytes(system, qv::UT_ISD, 0, qv::DT_INT16, Bytes{static_cast<uint8_t>(Draw(256)), 0}));
        }
        break;
      }
      case 9: {
        const std::string selection = std::to_string(AddressOf(unit)) + ".2.2." + std::to_string(1 + Draw(5));
        Track(session.WriteText(system, qv::UT_RSA, 0, selection));
        if (Draw(2) == 0) {
          Track(session.Read(system, qv::UT_RSD, 0, qv::DT_REAL, 4));
        } else {
          // Dividing by 8 gives steps of 0.125, which a float holds exactly, up to 124.875.
          Track(session.WriteReal(system, qv::UT_RSD, 0, static_cast<float>(Draw(1000)) / 8.0f));
        }
        break;
      }
      case 10:
        Track(session.WriteBytes(system, qv::UT_SETP, 0, qv::DT_INT16, Bytes{0, 0}));
        break;
      case 11:
        Track(session.Read(system, qv::UT_MODE, WordAddress(AddressOf(unit)), qv::DT_INT16, 2));
        Track(session.Read(system, qv::UT_ONLINE, 0, qv::DT_INT16, 2));
        break;
      case 12:
        Track(session.Read(system, qv::UT_SYSMSG, WordAddress(AddressOf(unit)), qv::DT_INT16, 4));
        // The address goes into two neighbouring bytes, so unit 5 gives 0x050500.
        Track(session.Read(system, qv::UT_SYSMSGD, static_cast<uint32_t>(AddressOf(unit) << 16 | AddressOf(unit) << 8),
                           qv::DT_INT16, 2));
        break;
      case 13:
        Track(session.Status(unit));
        break;
      case 14: {
        char text[32];
        // Address 9 with draws 7 and 255 gives "009002033007255", 15 characters, well within the
        // buffer.
        std::snprintf(text, sizeof text, "%03u002033%03u%03u", AddressOf(unit), static_cast<unsigned>(Draw(256)),
                      static_cast<unsigned>(Draw(256)));
        Track(session.WriteText(system, qv::UT_PROGRAM, 0, text));
        Track(session.Read(system, qv::UT_PROGRAM, 0, qv::DT_TEXT, 200));
        break;
      }
      case 15:
        // Disabled for a while, then enabled and asked for its status.
        Track(session.WriteBytes(system, qv::UT_MODE, WordAddress(AddressOf(unit)), qv::DT_INT16, Bytes{1, 0}));
        // There is one entry per unit, so disabling a unit again before it is due moves its
        // enabling back instead of adding a second one.
        enableAt[unit] = host.Now() + 20000;
        break;
      case 16:
        WithdrawOne();
        break;
      default:
        Track(session.Read(unit, qv::UT_INTEGERPOLLED, WordAddress(10), qv::DT_INT16, 2));
        break;
    }
  }

  // Undoes case 15 of SubmitOne by writing 0 where that wrote 1. It runs on every step, and erase
  // hands back the next iterator so that the loop can go on while removing entries.
  void EnableDueUnits() {
    for (auto it = enableAt.begin(); it != enableAt.end();) {
      if (host.Now() < it->second) {
        ++it;
        continue;
      }
      Track(session.WriteBytes(system, qv::UT_MODE, WordAddress(AddressOf(it->first)), qv::DT_INT16, Bytes{0, 0}));
      Track(session.Status(it->first));
      it = enableAt.erase(it);
    }
  }

  // CancelUnit of a request still waiting.
  void WithdrawOne() {
    // These pointers into submitted hold only while nothing is appended, so don't call Track
    // before chosen is last used.
    std::vector<Submitted*> waiting;
    for (Submitted& item : submitted) {
      if (item.dcb->pending == 1) waiting.push_back(&item);
    }
    if (waiting.empty()) return;
    Submitted& chosen = *waiting[Draw(waiting.size())];
    session.Cancel(*chosen.dcb);
    EXPECT_EQ(chosen.dcb->driverError, 0);
    chosen.withdrawn = true;
  }

  size_t Waiting() const {
    size_t count = 0;
    for (const Submitted& item : submitted) count += item.dcb->pending == 1 ? 1 : 0;
    return count;
  }

  std::map<const Dcb*, int> CompletionCounts() const {
    std::map<const Dcb*, int> counts;
    for (const Dcb* dcb : host.completions) ++counts[dcb];
    return counts;
  }

  // What must hold at any moment: nothing completed twice, nothing withdrawn completed, and the
  // driver's count of queued requests is the host's count of requests not yet given back.
  void CheckNow() {
    // The ASSERT macros only return from this function, so callers must test HasFatalFailure
    // afterwards to stop the run.
    const std::map<const Dcb*, int> counts = CompletionCounts();
    for (const Submitted& item : submitted) {
      const auto found = counts.find(item.dcb);
      const int completions = found == counts.end() ? 0 : found->second;
      ASSERT_LE(completions, 1) << "completed twice, submitted at " << item.atMs;
      if (item.withdrawn) {
        ASSERT_EQ(completions, 0) << "withdrawn yet completed, submitted at " << item.atMs;
      }
      if (completions == 1) {
        ASSERT_EQ(item.dcb->pending, 0);
      }
    }
    const DriverStats stats = session.Stats();
    ASSERT_EQ(stats.outstandingDcbs, static_cast<int32_t>(Waiting())) << "at " << host.Now();
    // Holds only if every request goes through Track; one made directly on the session would break
    // the match.
    ASSERT_EQ(static_cast<size_t>(stats.dcbRequests), submitted.size());
    ASSERT_EQ(static_cast<size_t>(stats.sentPackets + stats.resentPackets), session.WriteCount());
  }

  // Gives 0 to bound - 1. The bound must be at least 1, as 0 would wrap to the largest size_t. The
  // distribution's algorithm is up to the standard library, so a seed may play out differently
  // with another one.
  size_t Draw(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(random); }

  // Returns 0 for a unit index that Start did not record, including that of the system unit.
  uint8_t AddressOf(int16_t unit) const {
    for (size_t i = 0; i < units.size(); ++i) {
      if (units[i] == unit) return kAddresses[i];
    }
    return 0;
  }

  // Returns the unit index for Start to keep; it is read at once, before the clock moves on.
  int16_t Track(Dcb& dcb) {
    submitted.push_back(Submitted{&dcb, host.Now()});
    return dcb.unitIndex;
  }

  // Members are built in this order, and both line and session take host, so host must stay first.
  FakeHost host;
  qvtest::SimLine line;
  Session session{host};
  std::mt19937 random;
  int16_t system = -1;
  std::vector<int16_t> units;
  std::vector<Submitted> submitted;
  std::map<int16_t, uint32_t> enableAt;
};

class SoakTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SoakTest, AnHourOnAFaultyLineGivesEveryRequestBackOnce) {
  Soak soak(GetParam());
  soak.Start();
  const uint32_t start = soak.host.Now();
  uint32_t oldestWait = 0;
  for (uint32_t elapsed = 0; elapsed < kHourMs; elapsed += kStepMs) {
    soak.host.Advance(kStepMs);
    soak.EnableDueUnits();
    // Tested once a simulated second and passed about half the time, so at most some 1800 calls in
    // the hour. The draw comes before the limit test, so it is used up even when too many requests
    // are waiting.
    if (elapsed % 1000 == 0 && soak.Draw(2) == 0 && soak.Waiting() < kMostWaiting) soak.SubmitOne();
    if (elapsed % kCheckEveryMs == 0) {
      soak.CheckNow();
      if (::testing::Test::HasFatalFailure()) return;
      for (const Submitted& item : soak.submitted) {
        // Waits are sampled only at the minute checks, so one that begins and ends between two
        // checks is not seen.
        if (item.dcb->pending == 1) oldestWait = std::max(oldestWait, soak.host.Now() - item.atMs);
      }
    }
  }
  ASSERT_EQ(soak.host.Now() - start, kHourMs);
  soak.CheckNow();
  if (::testing::Test::HasFatalFailure()) return;

  // Every fault happened, and the line still did its work.
  for (size_t fault = 0; fault < qvsim::kFaultCount; ++fault) {
    EXPECT_GT(soak.line.sim.counters.faults[fault], 0u) << qvsim::FaultName(static_cast<qvsim::Fault>(fault));
  }
  // These counters show that the run really reached retries, late answers, event queues and the
  // cache, and did not pass by leaving them idle.
  const DriverStats stats = soak.session.Stats();
  EXPECT_GT(stats.invalidPackets, 0);
  EXPECT_GT(stats.resentPackets, 0);
  EXPECT_GT(stats.answerLater, 0);
  EXPECT_GT(stats.eventQueuePolls, 0);
  EXPECT_GT(stats.eventQueueNormalise, 0);
  EXPECT_GT(stats.cacheHits, 0);
  EXPECT_LT(oldestWait, 300000u) << "a request waited five minutes";

  // StopChannel gives back what is still queued; then every request is accounted for.
  soak.session.StopChannel();
  EXPECT_EQ(soak.session.Stats().outstandingDcbs, 0);
  // Counted after StopChannel, so that anything completed while stopping is included.
  const std::map<const Dcb*, int> counts = soak.CompletionCounts();
  std::map<int32_t, int> codes;
  size_t completed = 0;
  size_t withdrawn = 0;
  size_t drained = 0;
  for (const Submitted& item : soak.submitted) {
    const auto found = counts.find(item.dcb);
    const int completions = found == counts.end() ? 0 : found->second;
    EXPECT_EQ(item.dcb->pending, 0);
    // Each request lands in exactly one group. One completed twice misses this branch and fails
    // the zero check in whichever branch takes it.
    if (completions == 1) {
      ++completed;
      ++codes[item.dcb->driverError];
    } else if (item.withdrawn) {
      EXPECT_EQ(completions, 0);
      ++withdrawn;
    } else {
      EXPECT_EQ(completions, 0);
      EXPECT_EQ(item.dcb->hostError, qve2e::kHostErrorDrained)
          << "neither completed nor drained, submitted at " << item.atMs;
      ++drained;
    }
  }
  EXPECT_EQ(completed + withdrawn + drained, soak.submitted.size());
  EXPECT_GT(codes[0], static_cast<int>(soak.submitted.size() / 2));
  // Indexing the map adds missing codes with a count of 0, so both of these codes appear in the
  // summary even if they never occurred.
  EXPECT_GT(codes[qv::DRIVER_TIMEOUT] + codes[qv::DRIVER_UNIT_OFFLINE], 0);
  std::string summary;
  for (const auto& [code, count] : codes) summary += " " + std::to_string(code) + ":" + std::to_string(count);
  std::printf("soak: %zu requests, %zu completed (%s ), %zu withdrawn, %zu drained; oldest wait %u ms\n",
              soak.submitted.size(), completed, summary.c_str(), withdrawn, drained, oldestWait);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SoakTest, ::testing::Values(20240601u, 7u, 99u));

}  // namespace
