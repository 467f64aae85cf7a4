// The simulator behind a wire of a given speed, on a nanosecond clock the test sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_host.h"
#include "unitsim/paced_line.h"
#include "unitsim/simulator.h"

namespace {

using qvtest::Bytes;
using qvtest::FromHex;
using qvtest::Hex;

// Nanoseconds `bytes` take at `baud`, 10 bits a byte, rounded up.
uint64_t WireNs(uint64_t bytes, uint64_t baud) { return (bytes * 10 * 1000000000u + baud - 1) / baud; }

TEST(WireDirection, BytesComeOffOneAfterTheOtherAtTheWiresPace) {
  struct Case {
    uint32_t baud;
    uint64_t byteNs;  // one byte's time, rounded up
  } cases[] = {{9600, 1041667}, {19200, 520834}, {115200, 86806}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    qvsim::WireDirection wire(c.baud);
    const Bytes bytes = FromHex("00 00 05 17");
    wire.Put(bytes.data(), bytes.size(), 5000);
    EXPECT_EQ(wire.NextDueNs(), 5000 + c.byteNs);
    EXPECT_TRUE(wire.Take(5000 + c.byteNs - 1).empty());
    EXPECT_EQ(Hex(wire.Take(5000 + c.byteNs)), "00");
    EXPECT_EQ(Hex(wire.Take(5000 + WireNs(3, c.baud))), "00 05");
    EXPECT_EQ(Hex(wire.Take(5000 + WireNs(4, c.baud))), "17");
    EXPECT_EQ(wire.NextDueNs(), std::nullopt);
  }
}

TEST(WireDirection, BytesPutWhileTheWireIsBusyWaitForItAndAnIdleWireStartsAtOnce) {
  qvsim::WireDirection wire(9600);
  const Bytes first = FromHex("01 02");
  const Bytes second = FromHex("03");
  wire.Put(first.data(), first.size(), 0);
  wire.Put(second.data(), second.size(), 1000);  // the wire is busy with the first two
  EXPECT_EQ(Hex(wire.Take(WireNs(2, 9600))), "01 02");
  EXPECT_TRUE(wire.Take(WireNs(3, 9600) - 1).empty());
  EXPECT_EQ(Hex(wire.Take(WireNs(3, 9600))), "03");

  const uint64_t later = 50000000;  // the wire has been idle
  wire.Put(second.data(), second.size(), later);
  EXPECT_EQ(wire.NextDueNs(), later + WireNs(1, 9600));
}

TEST(WireDirection, ALongRunKeepsExactTimeAndBaudZeroDoesNotPace) {
  qvsim::WireDirection wire(115200);
  const Bytes block(1000, 0x55);
  wire.Put(block.data(), 500, 0);
  wire.Put(block.data(), 500, 0);
  EXPECT_EQ(wire.Take(WireNs(1000, 115200) - 1).size(), 999u);
  EXPECT_EQ(wire.Take(WireNs(1000, 115200)).size(), 1u);  // 86.805556 ms: no error grown per byte

  qvsim::WireDirection unpaced(0);
  unpaced.Put(block.data(), block.size(), 42);
  EXPECT_EQ(unpaced.Take(42).size(), 1000u);
}

// With packing, bytes come off in pieces: as many as the packing takes, or fewer where a run of
// back-to-back bytes ends, each piece when its last byte has passed and not a nanosecond sooner.
TEST(WireDirection, PackingHandsOnPiecesWhenTheirLastBytePasses) {
  constexpr uint64_t kIdle = 50000000;  // long after the first bytes have passed
  struct Put {
    size_t bytes;
    uint64_t atNs;
  };
  struct Piece {
    size_t bytes;
    uint64_t dueNs;
  };
  struct Case {
    const char* name;
    uint32_t packing;
    std::vector<Put> puts;
    std::vector<Piece> pieces;
  } cases[] = {
      {"a short answer in one piece", 16, {{7, 0}}, {{7, WireNs(7, 115200)}}},
      {"a long answer in pieces of the packing",
       16,
       {{41, 0}},
       {{16, WireNs(16, 115200)}, {16, WireNs(32, 115200)}, {9, WireNs(41, 115200)}}},
      {"bytes put while the wire is busy carry on the run", 16, {{3, 0}, {2, 1000}}, {{5, WireNs(5, 115200)}}},
      {"a run after an idle wire is a piece of its own",
       16,
       {{3, 0}, {2, kIdle}},
       {{3, WireNs(3, 115200)}, {2, kIdle + WireNs(2, 115200)}}},
      {"packing 1 hands on each byte", 1, {{2, 0}}, {{1, WireNs(1, 115200)}, {1, WireNs(2, 115200)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvsim::WireDirection wire(115200, c.packing);
    const Bytes block(64, 0x5A);
    for (const Put& put : c.puts) wire.Put(block.data(), put.bytes, put.atNs);
    for (const Piece& piece : c.pieces) {
      EXPECT_EQ(wire.NextDueNs(), piece.dueNs);
      EXPECT_TRUE(wire.Take(piece.dueNs - 1).empty());
      EXPECT_EQ(wire.Take(piece.dueNs).size(), piece.bytes);
    }
    EXPECT_EQ(wire.NextDueNs(), std::nullopt);
  }
}

// The answer the unit gives to a request when no wire is between them.
std::string UnpacedAnswer(const std::string& request) {
  qvsim::Simulator sim(7);
  sim.AddUnit(5);
  sim.answerDelayMs = 0;
  sim.Feed(FromHex(request), 1);
  return Hex(sim.TakeOutput(1));
}

TEST(PacedLine, TheAnswerStartsWhenTheRequestHasArrivedAndLeavesAtTheWiresPace) {
  const std::string request = "00 00 05 17 19 00 64 01 6E 00";  // read word 100 of unit 5
  const std::string expected = UnpacedAnswer(request);
  const uint64_t answerBytes = FromHex(expected).size();
  for (uint32_t baud : {9600u, 115200u}) {
    SCOPED_TRACE(baud);
    qvsim::Simulator sim(7);
    sim.AddUnit(5);
    sim.answerDelayMs = 0;
    qvsim::PacedLine line(sim, baud);
    const uint64_t t0 = 3000000000;
    const Bytes bytes = FromHex(request);
    line.FromMaster(bytes.data(), bytes.size(), t0);

    const uint64_t arrived = t0 + WireNs(10, baud);
    qvsim::PacedLine::Step early = line.Pump(arrived - 1);
    EXPECT_EQ(early.arrived.size(), 9u);
    EXPECT_EQ(sim.counters.requests, 0u) << "the units must not see a request before it has arrived";
    EXPECT_TRUE(early.sent.empty());

    qvsim::PacedLine::Step whole = line.Pump(arrived);
    EXPECT_EQ(whole.arrived.size(), 1u);
    EXPECT_EQ(sim.counters.requests, 1u);
    EXPECT_TRUE(whole.sent.empty()) << "no answer byte can be through the wire yet";
    EXPECT_EQ(line.NextDueNs(), arrived + WireNs(1, baud));

    // Each byte is through one byte's time after the one before it, none sooner.
    Bytes answer;
    for (uint64_t n = 1; n <= answerBytes; ++n) {
      EXPECT_TRUE(line.Pump(arrived + WireNs(n, baud) - 1).sent.empty()) << n;
      const Bytes next = line.Pump(arrived + WireNs(n, baud)).sent;
      ASSERT_EQ(next.size(), 1u) << n;
      answer.push_back(next[0]);
    }
    EXPECT_EQ(line.NextDueNs(), std::nullopt);
    EXPECT_EQ(Hex(answer), expected);
  }
}

TEST(PacedLine, PackingReachesTheMasterButNotTheUnits) {
  const std::string request = "00 00 05 17 19 00 64 01 6E 00";  // read word 100 of unit 5
  const std::string expected = UnpacedAnswer(request);
  const uint64_t answerBytes = FromHex(expected).size();
  constexpr uint64_t kPacking = 8;
  ASSERT_GT(answerBytes, kPacking);
  ASSERT_NE(answerBytes % kPacking, 0u);
  qvsim::Simulator sim(7);
  sim.AddUnit(5);
  sim.answerDelayMs = 0;
  qvsim::PacedLine line(sim, 115200, kPacking);
  const Bytes bytes = FromHex(request);
  line.FromMaster(bytes.data(), bytes.size(), 0);
  // The request still reaches the units byte by byte.
  EXPECT_EQ(line.Pump(WireNs(1, 115200)).arrived.size(), 1u);
  const uint64_t arrived = WireNs(10, 115200);
  EXPECT_EQ(line.Pump(arrived).arrived.size(), 9u);
  Bytes answer;
  for (uint64_t end = kPacking;; end = std::min(end + kPacking, answerBytes)) {
    EXPECT_TRUE(line.Pump(arrived + WireNs(end, 115200) - 1).sent.empty()) << end;
    const Bytes piece = line.Pump(arrived + WireNs(end, 115200)).sent;
    EXPECT_EQ(piece.size(), end == answerBytes ? answerBytes % kPacking : kPacking) << end;
    answer.insert(answer.end(), piece.begin(), piece.end());
    if (end == answerBytes) break;
  }
  EXPECT_EQ(Hex(answer), expected);
}

// A master that writes faster than a slow line carries (one client's 40 MB at 1200 baud) is held
// back: the line takes what a device server's buffer holds, and more only as the wire carries it.
TEST(PacedLine, AMasterThatOutrunsTheLineIsHeldBackNotBuffered) {
  qvsim::Simulator sim(7);
  sim.AddUnit(5);
  qvsim::PacedLine line(sim, 1200);
  const Bytes flood(size_t{1} << 20, 0x55);
  EXPECT_EQ(line.FromMaster(flood.data(), flood.size(), 0), qvsim::PacedLine::kHeldFromMasterMost);
  EXPECT_EQ(line.RoomFromMaster(), 0u);
  EXPECT_EQ(line.FromMaster(flood.data(), 100, 1000), 0u);
  // Room comes back byte for byte as the wire carries them to the units.
  EXPECT_EQ(line.Pump(WireNs(10, 1200)).arrived.size(), 10u);
  EXPECT_EQ(line.RoomFromMaster(), 10u);
  EXPECT_EQ(line.FromMaster(flood.data(), 100, WireNs(10, 1200)), 10u);
}

TEST(PacedLine, TheUnitsAnswerDelayCountsFromTheRequestsArrival) {
  qvsim::Simulator sim(7);
  sim.AddUnit(5);
  sim.answerDelayMs = 20;
  qvsim::PacedLine line(sim, 9600);
  const Bytes bytes = FromHex("00 00 05 17 19 00 64 01 6E 00");
  line.FromMaster(bytes.data(), bytes.size(), 0);
  const uint64_t arrived = WireNs(10, 9600);  // 10.42 ms
  EXPECT_EQ(line.Pump(arrived).arrived.size(), 10u);
  // Fed at 10 ms on the simulator's millisecond clock: the answer is due at 30 ms.
  EXPECT_TRUE(line.Pump(29999999).sent.empty());
  EXPECT_TRUE(line.Pump(30000000).sent.empty());  // put on the wire now, its first byte not through
  EXPECT_EQ(line.Pump(30000000 + WireNs(1, 9600)).sent.size(), 1u);
}

}  // namespace
