// The simulator behind a fake port: answers arrive on the port on the virtual clock.
#include <gtest/gtest.h>

#include "support/sim_line.h"

namespace {

using qvtest::Bytes;
using qvtest::FakeHost;
using qvtest::FromHex;
using qvtest::Hex;

// Copies what has arrived without taking it off the port, so later checks see the answer from its
// first byte.
std::string Incoming(qvtest::FakePort& port) { return Hex(Bytes(port.incoming.begin(), port.incoming.end())); }

TEST(UnitSimLine, WritesAreAnsweredOnThePortAfterTheDelay) {
  FakeHost host;
  qvtest::SimLine line(host, "COM3");
  line.sim.AddUnit(5);
  qvtest::FakePort& port = host.Port("COM3");
  // The line hooks itself onto the port when it is built; calling an empty hook below would throw,
  // so the test stops here if there is none.
  ASSERT_TRUE(port.onWrite);
  port.onWrite(port, FromHex("00 00 05 05 07 07 00"));
  host.Advance(19);
  EXPECT_EQ(Incoming(port), "");
  host.Advance(1);
  EXPECT_EQ(Incoming(port), "00 00 05 04 19 00 00 18 00");
}

TEST(UnitSimLine, DelayIsConfigurableAndSplitAnswersArriveInTwoDeliveries) {
  FakeHost host;
  qvtest::SimLine line(host, "COM3", 5);
  line.sim.AddUnit(5);
  // Replaces the 5 ms given at construction.
  line.SetAnswerDelay(50);
  line.sim.faults.splitGapMs = 7;
  line.sim.InjectOnce(qvsim::Fault::SplitAnswer);
  qvtest::FakePort& port = host.Port("COM3");
  port.onWrite(port, FromHex("00 00 05 05 07 07 00"));
  // Both parts are scheduled as soon as the request is written, due at 50 and 57 ms.
  ASSERT_EQ(host.deliveries.size(), 2u);
  host.Advance(49);
  EXPECT_EQ(Incoming(port), "");
  host.Advance(1);
  const size_t firstPart = port.incoming.size();
  EXPECT_GT(firstPart, 0u);
  // The whole answer is 9 bytes; where the cut falls is left open, as long as neither part is
  // empty.
  EXPECT_LT(firstPart, 9u);
  host.Advance(6);
  EXPECT_EQ(port.incoming.size(), firstPart);
  host.Advance(1);
  EXPECT_EQ(Incoming(port), "00 00 05 04 19 00 00 18 00");
}

TEST(UnitSimLine, DetachesFromThePortWhenDestroyed) {
  FakeHost host;
  {
    // The inner scope ends the line while the host and its port live on.
    qvtest::SimLine line(host, "COM4");
    EXPECT_TRUE(host.Port("COM4").onWrite);
  }
  EXPECT_FALSE(host.Port("COM4").onWrite);
}

}  // namespace
