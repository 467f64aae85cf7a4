// Command 15 hands a trace sink in through the completion field. When the channel check refuses the
// command, the refusal must not call that field as a completion: it is a function of another type.
#include <gtest/gtest.h>

#include "support/fake_host.h"

using namespace qvtest;

namespace {

int g_sinkCalls = 0;
void QV_CALL CountingSink(const char*, const void*, uint32_t) { ++g_sinkCalls; }

TEST(TraceCommand, RefusedForABadChannelWithoutCallingTheSink) {
  FakeHost host;
  const Dcb open = host.OpenChannel("COM1");
  ASSERT_EQ(open.driverError, 0);
  host.completions.clear();
  for (int16_t channel : {int16_t{-1}, int16_t{7}, int16_t{256}}) {
    SCOPED_TRACE(channel);
    g_sinkCalls = 0;
    const int reportsBefore = host.unknownErrorReports;
    Dcb dcb = FakeHost::MakeDcb(15, channel);
    dcb.completion = QvCompletionFromTraceSink(CountingSink);
    host.SetNow(4000);
    const intptr_t result = FakeHost::Call(dcb);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dcb.driverError, 18);
    EXPECT_EQ(dcb.hostError, 8200);
    EXPECT_EQ(dcb.pending, 0);
    EXPECT_EQ(dcb.timeStamp, 0u);
    EXPECT_EQ(host.unknownErrorReports, reportsBefore + 1);
    EXPECT_EQ(g_sinkCalls, 0);
    EXPECT_TRUE(host.completions.empty());
  }
  // The open channel still takes the sink.
  Dcb dcb = FakeHost::MakeDcb(15, open.channel);
  dcb.completion = QvCompletionFromTraceSink(CountingSink);
  EXPECT_NE(FakeHost::Call(dcb), 0);
}

}  // namespace
