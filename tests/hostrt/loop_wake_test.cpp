// The wake-up another thread gives the event loop (real threads and a real eventfd: the OS is the
// point here).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "event_loop.h"
#include "loop_wake.h"

namespace hostrt {
namespace {

TEST(LoopWake, ASignalFromAnotherThreadIsAnsweredOnTheLoopsOwnThread) {
  qvhost::EventLoop loop;
  const std::thread::id loopThread = std::this_thread::get_id();
  int calls = 0;
  bool onLoopThread = false;
  qvhost::LoopWake wake(loop, [&] {
    ++calls;
    onLoopThread = std::this_thread::get_id() == loopThread;
  });
  ASSERT_TRUE(wake.Ready());
  std::thread other([&] { wake.Signal(); });
  // No timer is armed: only the signal can end the wait before its bound.
  loop.RunFor(5000, [&] { return calls > 0; });
  other.join();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(onLoopThread);
}

TEST(LoopWake, SignalsGivenBeforeAPassAreAnsweredByOneCall) {
  qvhost::EventLoop loop;
  int calls = 0;
  qvhost::LoopWake wake(loop, [&] { ++calls; });
  for (int i = 0; i < 100; ++i) wake.Signal();
  loop.RunOnce(1000);
  EXPECT_EQ(calls, 1);
  loop.RunOnce(0);  // nothing more was signalled
  EXPECT_EQ(calls, 1);
  wake.Signal();
  loop.RunOnce(1000);
  EXPECT_EQ(calls, 2);
}

TEST(LoopWake, ItsDescriptorLeavesTheLoopWithIt) {
  qvhost::EventLoop loop;
  int calls = 0;
  {
    qvhost::LoopWake wake(loop, [&] { ++calls; });
    wake.Signal();
  }
  loop.RunOnce(0);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace hostrt
