#include "core/context.h"

#include "core/wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelWakesSleeperPromptly) {
  Context ctx = Context::background().withCancel();
  auto start = Clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  Status st = ctx.sleep(30s);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errCanceled()));
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Context, DeadlineEndsSleepAndChildKeepsEarlierDeadline) {
  Context parent = Context::background().withTimeout(50ms);
  Context child = parent.withTimeout(1h);
  // The child asks for an hour but keeps the parent's 50 ms, since a child can shorten a deadline
  // but not extend it.
  EXPECT_EQ(child.deadline(), parent.deadline());
  auto start = Clock::now();
  Status st = child.sleep(30s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), errDeadlineExceeded()));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(parent.done());
}

TEST(Context, CancellingParentCancelsChildrenAndRunsCallbacks) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  std::atomic<int> calls = 0;
  auto sub = child.onCancel([&] { ++calls; });
  {
    // This subscription ends with its block, before the cancel. Had it stayed registered, the
    // count would be 101 instead of 1.
    auto dropped = child.onCancel([&] { calls += 100; });
  }
  std::thread waiter([&] { child.wait(); });
  parent.cancel();
  waiter.join();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(calls.load(), 1);
  child.cancel();  // idempotent
  EXPECT_EQ(calls.load(), 1);
  // Subscribing after cancellation calls at once.
  auto late = child.onCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, ChildCancelLeavesParentRunning) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  // A true Status means the sleep ran its full time.
  EXPECT_TRUE(parent.sleep(1ms));
}

// A wake-up ends with its context, and a notification wins over a timeout.
// Under the thread sanitizer this also checks the lock order: the wait
// holds the wake-up's lock, the cancellation runs its callback under the
// context's, and registering another callback takes the context's locks
// in their order, so a wait that asked the context under its own lock
// would close a cycle.
TEST(Context, WakeupEndsWithItsContext) {
  Wakeup wakeup;
  Context ctx = Context::background().withCancel();
  wakeup.notify();
  EXPECT_TRUE(wakeup.wait(ctx, 30s));
  auto waited = std::async(std::launch::async, [&] { return wakeup.wait(ctx, 30s); });
  auto other = ctx.onCancel([] {});
  ctx.cancel();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  EXPECT_FALSE(wakeup.wait(Context::background().withTimeout(1ms), 30s));
}

}  // namespace
}  // namespace vantrel
