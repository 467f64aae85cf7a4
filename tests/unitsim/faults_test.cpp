// Injected faults, one-shot and by rate, and determinism for a seed.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "sim_fixture.h"

namespace unitsimtest {
namespace {

using qvsim::Fault;

// Writes 1234 hex to word 10 of unit 5. The byte before the closing zero is the XOR of those in
// front of it: 05 ^ 8F ^ 1E ^ 00 ^ 0A ^ 01 ^ 12 ^ 34 = B9. The top bit of the function byte, 8F
// against 0F, tells a new request from a resend.
const std::string kWrite = "00 00 05 8F 1E 00 0A 01 12 34 B9 00";
// The check byte follows the same rule: 05 ^ 00 ^ 07 = 02.
const std::string kWriteAnswer = "00 00 05 00 07 02 00";

class FaultTest : public UnitSimTest {
 protected:
  // Sends the write with a one-shot fault armed and returns the bytes due at the usual time.
  Bytes WriteWith(Fault fault) {
    sim.InjectOnce(fault);
    sim.Feed(FromHex(kWrite), now);
    // Leaves now where it was, so a test can go on asking for output at times counted from the
    // same sending.
    return sim.TakeOutput(now + sim.answerDelayMs);
  }
  size_t Index(Fault fault) const { return static_cast<size_t>(fault); }
};

TEST_F(FaultTest, NoAnswerLosesTheAnswerButTheWriteIsDone) {
  EXPECT_EQ(Hex(WriteWith(Fault::NoAnswer)), "");
  // Still nothing long afterwards: the answer is lost and not merely late.
  EXPECT_EQ(Hex(sim.TakeOutput(now + 100000)), "");
  EXPECT_EQ(unit.Word(10), 0x1234);
  EXPECT_EQ(sim.counters.faults[Index(Fault::NoAnswer)], 1u);
  EXPECT_EQ(sim.counters.answers, 0u);
  // The resend is answered and not written again.
  unit.SetWord(10, 0);
  now += 2000;
  EXPECT_EQ(Ask(kWrite), kWriteAnswer);
  EXPECT_EQ(unit.Word(10), 0);
  EXPECT_EQ(unit.counters.valueWrites, 1u);
  EXPECT_EQ(unit.counters.resends, 1u);
}

TEST_F(FaultTest, LateAnswerComesAfterTheGivenDelay) {
  sim.faults.lateDelayMs = 2500;
  EXPECT_EQ(Hex(WriteWith(Fault::LateAnswer)), "");
  // The extra delay is added to the usual 20 ms, so the answer is due at 2520 ms and must not
  // appear at 2519.
  EXPECT_EQ(Hex(sim.TakeOutput(now + 20 + 2499)), "");
  EXPECT_EQ(Hex(sim.TakeOutput(now + 20 + 2500)), kWriteAnswer);
  EXPECT_EQ(unit.Word(10), 0x1234);
}

TEST_F(FaultTest, BadCheckByteChangesOnlyTheCheckByte) {
  const Bytes out = WriteWith(Fault::BadCheck);
  const Bytes clean = FromHex(kWriteAnswer);
  ASSERT_EQ(out.size(), clean.size());
  for (size_t i = 0; i < out.size(); ++i) {
    // The check byte is the last but one, index 5 of the 7 bytes, with the closing zero after it.
    if (i == out.size() - 2) {
      EXPECT_NE(out[i], clean[i]);
    } else {
      EXPECT_EQ(out[i], clean[i]) << i;
    }
  }
  EXPECT_EQ(unit.Word(10), 0x1234);
}

TEST_F(FaultTest, NoiseComesBeforeTheAnswer) {
  sim.faults.maxNoiseBytes = 3;
  const Bytes out = WriteWith(Fault::Noise);
  const Bytes clean = FromHex(kWriteAnswer);
  ASSERT_GT(out.size(), clean.size());
  const size_t noise = out.size() - clean.size();
  EXPECT_LE(noise, 3u);
  // Noise has no zero bytes, so it cannot be mistaken for the zeros an answer begins with.
  for (size_t i = 0; i < noise; ++i) EXPECT_NE(out[i], 0) << i;
  EXPECT_EQ(Hex(Bytes(out.begin() + static_cast<long>(noise), out.end())), kWriteAnswer);
}

TEST_F(FaultTest, SplitAnswerComesInTwoPartsAtDifferentTimes) {
  sim.faults.splitGapMs = 5;
  const Bytes first = WriteWith(Fault::SplitAnswer);
  const Bytes clean = FromHex(kWriteAnswer);
  ASSERT_GE(first.size(), 1u);
  // Both parts hold at least one byte. Where the cut falls is left open, so the rest is compared
  // from first.size() on.
  ASSERT_LT(first.size(), clean.size());
  EXPECT_EQ(Hex(first), Hex(Bytes(clean.begin(), clean.begin() + static_cast<long>(first.size()))));
  EXPECT_EQ(Hex(sim.TakeOutput(now + 24)), "");
  // The first part came at the usual 20 ms and the rest follows the gap of 5 ms later, at 25.
  EXPECT_EQ(Hex(sim.TakeOutput(now + 25)), Hex(Bytes(clean.begin() + static_cast<long>(first.size()), clean.end())));
  EXPECT_EQ(sim.counters.answers, 1u);
}

TEST_F(FaultTest, MissingTrailingZero) {
  const Bytes clean = FromHex(kWriteAnswer);
  EXPECT_EQ(Hex(WriteWith(Fault::NoTrailer)), Hex(Bytes(clean.begin(), clean.end() - 1)));
}

TEST_F(FaultTest, AnswerLaterAndRefusalLeaveTheRequestUndone) {
  struct Case {
    Fault fault;
    std::string answer;
  } cases[] = {{Fault::AnswerLater, "00 00 05 10 07 12 00"}, {Fault::Refusal, "00 00 05 30 07 32 00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(qvsim::FaultName(c.fault));
    // Clears what the unit remembers of earlier requests. Without this the second case's kWrite,
    // the same bytes as the first, would pass for a resend and get the old answer.
    unit.toggles = {};
    EXPECT_EQ(Hex(WriteWith(c.fault)), c.answer);
    EXPECT_EQ(unit.Word(10), 0);
    EXPECT_EQ(unit.counters.valueWrites, 0u);
    // A resend gets the same answer; it is not carried out either.
    now += 2000;
    EXPECT_EQ(Ask(kWrite), c.answer);
    EXPECT_EQ(unit.counters.valueWrites, 0u);
  }
}

TEST_F(FaultTest, WrongModeIsReportedAndEnds) {
  sim.faults.wrongMode = 2;
  sim.faults.wrongModeMs = 5000;
  sim.InjectOnce(Fault::WrongMode, 5);
  const uint32_t start = now;
  EXPECT_EQ(Ask("00 00 05 05 07 07 00"), "00 00 05 04 19 00 02 1A 00");
  EXPECT_EQ(unit.mode(), 2);
  // The changed mode also raises a message, which the next event poll fetches; its mode byte is
  // 02.
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"), "00 00 05 0C 2A 00 FE 01 11 00 02 00 CF 00");
  now = start + 5000;
  EXPECT_EQ(Ask("00 00 05 05 07 07 00"), "00 00 05 04 19 00 00 18 00");
  // Sent as 97 after the earlier 17, so it counts as a new poll and not as a resend of the last
  // one. The return to mode 0 is reported like the change before it.
  EXPECT_EQ(Ask("00 00 05 97 07 95 00"), "00 00 05 0C 2A 00 FE 01 11 00 00 00 CD 00");
}

TEST_F(FaultTest, WrongModeHitAgainStartsItsPeriodAgain) {
  sim.faults.wrongMode = 2;
  sim.faults.wrongModeMs = 5000;
  const uint32_t start = now;
  sim.InjectOnce(Fault::WrongMode);
  EXPECT_EQ(Ask("00 00 05 05 07 07 00"), "00 00 05 04 19 00 02 1A 00");
  now = start + 3000;
  sim.InjectOnce(Fault::WrongMode);
  EXPECT_EQ(Ask("00 00 05 05 07 07 00"), "00 00 05 04 19 00 02 1A 00");
  // The first hit alone would have ended at 5000 ms. The second, at 3000, moves the end to 3000 +
  // 5000 = 8000, so the unit is still in mode 2 here.
  now = start + 7900;
  EXPECT_EQ(Ask("00 00 05 17 07 15 00"), "00 00 05 0C 2A 00 FE 01 11 00 02 00 CF 00");
  EXPECT_EQ(unit.mode(), 2);
  now = start + 8000;
  EXPECT_EQ(Ask("00 00 05 97 07 95 00"), "00 00 05 0C 2A 00 FE 01 11 00 00 00 CD 00");
  EXPECT_EQ(unit.mode(), 0);
}

TEST_F(FaultTest, ResendsGetLineFaultsButNotUnitFaults) {
  EXPECT_EQ(Ask(kWrite), kWriteAnswer);
  sim.InjectOnce(Fault::Refusal);
  sim.InjectOnce(Fault::NoTrailer);
  const Bytes clean = FromHex(kWriteAnswer);
  // The same bytes again make this a resend. The armed refusal is passed over because the unit
  // does not carry the request out anew, while the missing trailer acts on the answer as it goes
  // out.
  EXPECT_EQ(Ask(kWrite), Hex(Bytes(clean.begin(), clean.end() - 1)));
  // The refusal waits for the next new request.
  EXPECT_EQ(Ask("00 00 05 0F 1E 00 0A 01 56 78 31 00"), "00 00 05 30 07 32 00");
  // The new request, 0F after 8F, was refused, so its value 5678 did not replace the first one.
  EXPECT_EQ(unit.Word(10), 0x1234);
}

TEST_F(FaultTest, OneShotForOneAddressHitsOnlyThatUnitOnce) {
  sim.AddUnit(6);
  sim.InjectOnce(Fault::Refusal, 6);
  // Unit 5 is asked while the fault is armed for unit 6; it must neither be hit nor use the fault
  // up.
  EXPECT_EQ(Ask("00 00 05 05 07 07 00"), "00 00 05 04 19 00 00 18 00");
  EXPECT_EQ(Ask("00 00 06 05 07 04 00"), "00 00 06 30 07 31 00");
  EXPECT_EQ(Ask("00 00 06 05 07 04 00"), "00 00 06 04 19 00 00 1B 00");
  EXPECT_EQ(sim.counters.faults[Index(Fault::Refusal)], 1u);
}

TEST_F(FaultTest, RateOfOneHitsEveryAnswerAndZeroNone) {
  sim.faults.SetRate(Fault::AnswerLater, 1.0);
  for (int i = 0; i < 5; ++i) {
    // Alternates the top bit so that each poll is new; equal polls would be resends, and a unit
    // fault does not hit those.
    const std::string poll = i % 2 ? "00 00 05 97 07 95 00" : "00 00 05 17 07 15 00";
    EXPECT_EQ(Ask(poll), "00 00 05 10 07 12 00");
  }
  EXPECT_EQ(unit.counters.eventPolls, 0u);
  sim.faults.SetRate(Fault::AnswerLater, 0.0);
  EXPECT_EQ(Ask("00 00 05 97 07 95 00"), "00 00 05 00 07 02 00");
}

// Statuses of unit 5, answered with the line faults at a rate; returns what came back by a time far
// after the last one.
Bytes StatusesThrough(qvsim::Simulator& line, int count) {
  Bytes out;
  uint32_t t = 1000;
  for (int i = 0; i < count; ++i) {
    line.Feed(FromHex("00 00 05 05 07 07 00"), t);
    t += 100;
  }
  // Taken in one go after the last request, so the answers come out joined together in a single
  // string of bytes.
  return line.TakeOutput(t + 100000);
}

TEST_F(FaultTest, RateHitsAboutThatShareOfAnswers) {
  qvsim::Simulator line(99);
  line.AddUnit(5);
  line.faults.SetRate(Fault::BadCheck, 0.25);
  const Bytes out = StatusesThrough(line, 2000);
  const std::string clean = "00 00 05 04 19 00 00 18 00";
  const size_t size = FromHex(clean).size();
  // A wrong check byte leaves the length alone, so the output can be cut into equal pieces of 9
  // bytes and each compared with the clean answer.
  ASSERT_EQ(out.size(), 2000 * size);
  uint32_t bad = 0;
  for (size_t at = 0; at < out.size(); at += size) {
    if (Hex(Bytes(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + size))) != clean) ++bad;
  }
  EXPECT_EQ(bad, line.counters.faults[Index(Fault::BadCheck)]);
  // A quarter of 2000 is 500. The margin of 100 is about five standard deviations, and the fixed
  // seed gives the same count on each run.
  EXPECT_GT(bad, 400u);
  EXPECT_LT(bad, 600u);
}

// --fault-rate R: R is the share of answers that carry a fault, whatever the kind, spread over
// every kind (not R for each of them).
TEST_F(FaultTest, AShareOfFaultyAnswersIsSpreadOverEveryKind) {
  qvsim::Simulator line(31);
  line.AddUnit(5);
  line.faults.SetShareOfFaultyAnswers(0.1);
  bool hit = false;
  // Sets a flag instead of counting, because one answer may carry several faults and should still
  // count as one faulty answer.
  line.onFault = [&hit](Fault, uint8_t address) {
    EXPECT_EQ(address, 5);
    hit = true;
  };
  constexpr int kRequests = 4000;
  int faulty = 0;
  uint32_t t = 1000;
  for (int i = 0; i < kRequests; ++i) {
    hit = false;
    line.Feed(FromHex("00 00 05 05 07 07 00"), t);
    // Read straight after Feed, so this relies on the faults being drawn when the request is fed
    // and not when the output is taken.
    faulty += hit ? 1 : 0;
    t += 100;
    line.TakeOutput(t);
  }
  // Expects about 400 faulty answers out of 4000 and accepts 321 to 479.
  EXPECT_GT(faulty, kRequests * 8 / 100);
  EXPECT_LT(faulty, kRequests * 12 / 100);
  for (size_t f = 0; f < qvsim::kFaultCount; ++f) {
    EXPECT_GT(line.counters.faults[f], 0u) << qvsim::FaultName(static_cast<Fault>(f));
  }
  // The ends: none, and every answer.
  line.faults.SetShareOfFaultyAnswers(0);
  for (double rate : line.faults.rates) EXPECT_EQ(rate, 0.0);
  line.faults.SetShareOfFaultyAnswers(1);
  for (double rate : line.faults.rates) EXPECT_EQ(rate, 1.0);
}

// A line of two units with every fault on and scripted events.
qvsim::Simulator MixedLine(uint64_t seed) {
  qvsim::Simulator line(seed);
  line.AddUnit(5)->SetEventCapacity(4);
  line.AddUnit(6);
  line.faults.SetAllRates(0.1);
  line.ScriptCounter(5, 0, 300, 7, 1, 0);
  line.ScriptCounter(6, 50, 700, 8, 3, 0);
  return line;
}

// A mixed workload: reads, writes, polls and statuses to two units, requests first..last - 1, one
// every 150 ms. Returns the transcript with the times the bytes came out.
std::string Workload(qvsim::Simulator& line, int first, int last) {
  const char* requests[] = {
      "00 00 05 17 07 15 00",       "00 00 06 97 19 00 00 10 98 00", "00 00 05 8F 1E 00 0A 01 12 34 B9 00",
      "00 00 06 05 07 04 00",       "00 00 05 97 07 95 00",          "00 00 06 0F 1E 00 0B 01 56 78 33 00",
      "00 00 05 83 19 00 FA 65 00",
  };
  std::string transcript;
  // The time follows from first, so Workload(0, 123) ends at 18450 ms, just where Workload(123,
  // 400) begins. The request is chosen by i as well, so a run cut in two sends the same as one in
  // a single piece.
  uint32_t t = static_cast<uint32_t>(first) * 150;
  for (int i = first; i < last; ++i) {
    line.Feed(FromHex(requests[i % 7]), t);
    t += 150;
    transcript += std::to_string(t) + ": " + Hex(line.TakeOutput(t)) + "\n";
  }
  return transcript;
}

std::string Transcript(uint64_t seed) {
  qvsim::Simulator line = MixedLine(seed);
  return Workload(line, 0, 500);
}

TEST_F(FaultTest, SameSeedSameBytesOtherSeedOtherBytes) {
  const std::string first = Transcript(1234);
  EXPECT_EQ(first, Transcript(1234));
  EXPECT_NE(first, Transcript(1235));
}

TEST_F(FaultTest, FaultsAreDrawnFromTheSeedOnly) {
  // Two lines with the same seed and the same requests hit the same faults at the same answers.
  qvsim::Simulator a(77);
  qvsim::Simulator b(77);
  for (qvsim::Simulator* line : {&a, &b}) {
    line->AddUnit(5);
    line->faults.SetAllRates(0.2);
    line->faults.SetRate(Fault::WrongMode, 0.0);
  }
  EXPECT_EQ(Hex(StatusesThrough(a, 300)), Hex(StatusesThrough(b, 300)));
  EXPECT_EQ(a.counters.faults, b.counters.faults);
  for (size_t f = 0; f < qvsim::kFaultCount; ++f) {
    // Its rate was set to 0 above, so its count stays 0 and would fail the check.
    if (f == Index(Fault::WrongMode)) continue;
    EXPECT_GT(a.counters.faults[f], 0u) << qvsim::FaultName(static_cast<Fault>(f));
  }
}

TEST_F(FaultTest, CopyGoesOnAsTheOriginalWouldAndOwnsItsUnits) {
  qvsim::Simulator original = MixedLine(99);
  Workload(original, 0, 123);
  // A part-sent request stays in the copy's receive buffer.
  original.Feed(FromHex("00 00 05 17"), 123 * 150);
  // Taken with the four bytes already fed, so each copy starts with the same half request in its
  // buffer. Being const, it stays as it was while the others run on.
  const qvsim::Simulator kept = original;
  qvsim::Simulator assigned(5);
  // Gives the target units of its own before the assignment: 9 has to vanish, and the word set in
  // 6 must not show through in the workload.
  assigned.AddUnit(9);
  assigned.AddUnit(6)->SetWord(3, 0x4444);
  assigned = kept;
  qvsim::Simulator constructed(kept);

  const std::string expected = Workload(original, 123, 400);
  EXPECT_EQ(Workload(assigned, 123, 400), expected);
  EXPECT_EQ(Workload(constructed, 123, 400), expected);
  EXPECT_EQ(assigned.Find(9), nullptr);
  EXPECT_EQ(assigned.counters.faults, original.counters.faults);

  // Each copy has units of its own.
  ASSERT_NE(assigned.Find(5), nullptr);
  EXPECT_NE(assigned.Find(5), kept.Find(5));
  const uint16_t keptWord = kept.Find(5)->Word(20);
  // Adding 1 gives a different value whatever the word held; the cast wraps 65535 to 0.
  assigned.Find(5)->SetWord(20, static_cast<uint16_t>(keptWord + 1));
  EXPECT_EQ(kept.Find(5)->Word(20), keptWord);
}

// A line that starts again from a kept copy gets the kept parameter sets back, whether its sets are
// the same ones with other values, of another length, more, or as many other ones.
TEST_F(FaultTest, AssigningAgainRestoresTheKeptParameterSets) {
  qvsim::Simulator original(3);
  qvsim::Unit& unit = *original.AddUnit(5);
  // The last argument is the length: the set holds parameters 1 to 4, so parameter 5 must read as
  // nullopt below.
  unit.DefineIntegerSet(1, 2, 4);
  unit.DefineRealSet(1, 3, 2);
  unit.SetIntegerParameter(1, 2, 4, 0x44);
  unit.SetRealParameter(1, 3, 2, 2.5f);
  const qvsim::Simulator kept = original;

  // Each case makes the line that is then assigned the kept copy.
  struct Case {
    const char* name;
    std::function<void(qvsim::Simulator&)> make;
  };
  const Case cases[] = {
      {"other values",
       [](qvsim::Simulator& line) {
         line.Find(5)->SetIntegerParameter(1, 2, 4, 0x99);
         line.Find(5)->SetRealParameter(1, 3, 2, -1.0f);
       }},
      {"a longer set", [](qvsim::Simulator& line) { line.Find(5)->DefineIntegerSet(1, 2, 40); }},
      {"a set more", [](qvsim::Simulator& line) { line.Find(5)->DefineIntegerSet(7, 7, 3); }},
      {"as many other sets",
       [](qvsim::Simulator& line) {
         // Ends up with one integer set and one real set, as many as the kept line but under other
         // numbers. An assignment that compared only how many sets there are would leave these in
         // place.
         line = qvsim::Simulator(3);
         line.AddUnit(5)->DefineIntegerSet(9, 9, 1);
         line.Find(5)->DefineRealSet(9, 8, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvsim::Simulator line = kept;
    c.make(line);
    line = kept;
    // Looked up after the assignment, since a pointer taken earlier need not belong to the
    // restored line's units.
    const qvsim::Unit& restored = *line.Find(5);
    EXPECT_EQ(restored.IntegerParameter(1, 2, 4), 0x44);
    // Shows that the set lengthened to 40 is back at 4, not merely that the old values were
    // written over it.
    EXPECT_EQ(restored.IntegerParameter(1, 2, 5), std::nullopt);
    EXPECT_EQ(restored.RealParameter(1, 3, 2), 2.5f);
    EXPECT_EQ(restored.IntegerParameter(7, 7, 1), std::nullopt);
    EXPECT_EQ(restored.IntegerParameter(9, 9, 1), std::nullopt);
    EXPECT_EQ(restored.RealParameter(9, 8, 1), std::nullopt);
  }
}

}  // namespace
}  // namespace unitsimtest
