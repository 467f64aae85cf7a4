// Command 14 with a non-zero unitIndex sets the counters to 0. "Outstanding DCB's" counts the requests
// in the queue: with requests queued it keeps their number, so that it does not go below 0 as they
// complete, and it still equals what is queued.
#include <gtest/gtest.h>

#include <cstring>

#include "host/codes.h"
#include "records/channel.h"
#include "records/unit.h"
#include "support/fake_host.h"
#include "support/units.h"

using namespace qvtest;

namespace {

TEST(StatisticsReset, OutstandingRequestsStayCountedAcrossAReset) {
  FakeHost host;
  const Dcb open = host.OpenChannel("COM1", 2);
  ASSERT_EQ(open.driverError, 0);
  qv::Channel* channel = qv::ChannelAt(open.channel);
  PlaceUnitOnLine(*channel, 1, 5);

  uint16_t values[2] = {};
  Dcb reads[2];
  for (int i = 0; i < 2; ++i) {
    reads[i] = FakeHost::MakeDcb(qv::CTDRV_READ, open.channel);
    reads[i].unitIndex = 1;
    reads[i].utype = qv::UT_INTEGERPOLLED;
    reads[i].uaddr = 10u << 8;
    reads[i].dataType = qv::DT_INT16;
    reads[i].buf = &values[i];
    reads[i].bufLen = sizeof values[i];
    FakeHost::Call(reads[i]);
    ASSERT_EQ(reads[i].pending, 1);
  }

  DriverStats copy{};
  Dcb reset = FakeHost::MakeDcb(qv::CMD_STATISTICS, open.channel);
  reset.buf = &copy;
  reset.unitIndex = 1;
  FakeHost::Call(reset);
  EXPECT_EQ(copy.dcbRequests, 2);
  EXPECT_EQ(copy.outstandingDcbs, 2);
  const DriverStats after = channel->Stats;
  EXPECT_EQ(after.dcbRequests, 0);
  EXPECT_EQ(after.outstandingDcbs, 2);
  EXPECT_EQ(after.maxOutstandingDcbs, 2);

  // The host takes one request back: one is left, not -1.
  reads[0].cmd = qv::CMD_CANCEL_UNIT;
  FakeHost::Call(reads[0]);
  const int32_t outstanding = channel->Stats.outstandingDcbs;
  EXPECT_EQ(outstanding, 1);
  EXPECT_EQ(FakeHost::QueueContents(channel->Queue).size(), 1u);
}

}  // namespace
