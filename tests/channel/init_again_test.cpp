// InitChannel sent again while a request is out on the line must not start a second scheduler run
// beside the exchange: that run would send the awaited request again, or complete it while the
// answer is still to come.
#include <gtest/gtest.h>

#include <cstring>

#include "host/codes.h"
#include "records/channel.h"
#include "records/unit.h"
#include "support/fake_host.h"
#include "support/units.h"

using namespace qvtest;

namespace {

TEST(InitChannelAgain, WaitsForTheExchangeOutstanding) {
  FakeHost host;
  host.ints["TurnOffPoll"] = 1;
  const Dcb open = host.OpenChannel("COM1", 2);
  ASSERT_EQ(open.driverError, 0);
  qv::Channel* channel = qv::ChannelAt(open.channel);
  PlaceUnitOnLine(*channel, 1, 5);
  Dcb init = FakeHost::MakeDcb(qv::CMD_INIT_CHANNEL, open.channel);
  FakeHost::Call(init);

  uint16_t value = 0;
  Dcb read = FakeHost::MakeDcb(qv::CTDRV_READ, open.channel);
  read.unitIndex = 1;
  read.utype = qv::UT_INTEGERPOLLED;
  read.uaddr = 3u << 8;
  read.dataType = qv::DT_INT16;
  read.buf = &value;
  read.bufLen = sizeof value;
  FakeHost::Call(read);
  host.Advance(750);
  const std::vector<Bytes>& writes = host.ports.at("COM1").writes;
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(Hex(writes[0]), "00 00 05 17 19 00 03 10 18 00");

  Dcb again = FakeHost::MakeDcb(qv::CMD_INIT_CHANNEL, open.channel);
  FakeHost::Call(again);
  EXPECT_EQ(again.driverError, 0);
  host.Advance(1000);
  EXPECT_EQ(writes.size(), 1u);  // no tick beside the exchange
  EXPECT_EQ(read.pending, 1);

  // The answer to the one request sent: words 3 and 4.
  host.Deliver("COM1", FromHex("00 05 0C 2A 00 03 02 12 34 56 78 2A 00"));
  EXPECT_EQ(read.pending, 0);
  EXPECT_EQ(read.driverError, 0);
  EXPECT_EQ(value, 0x1234);  // the unit word 12 34, low byte first for the host
}

}  // namespace
