/*
 * Exercises the cancellation tree of Context. Cancelling reaches only descendants, and a deadline
 * ends a context by itself. A child takes the earlier of its own deadline and its parent's.
 * Blocking waits and OnDone callbacks wake when the context ends, and AsyncWait lets a Boost.Asio
 * coroutine await the end or race it against a timer.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "base/context_asio.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsOnly) {
  Context root;
  Context parent = root.WithCancel();
  Context child = parent.WithCancel();
  // The hour-long timeout never fires here, so the grandchild ends only through its ancestor's
  // cancel.
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");
  // Err carries both a readable message and an errc code that Is matches.
  EXPECT_TRUE(grandchild.Err().Is(std::errc::operation_canceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(parent.Err());
  root.Cancel();  // the root never ends
  EXPECT_FALSE(root.Done());
  // A context derived from an ended one starts ended.
  EXPECT_TRUE(child.WithCancel().Done());
}

TEST(Context, DeadlineEndsByItselfAndIsInherited) {
  Context parent = Context().WithTimeout(50ms);
  // 50ms is earlier than 1h, so the child's Deadline equals the parent's.
  Context child = parent.WithTimeout(1h);  // the parent's earlier deadline wins
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_FALSE(child.Done());
  // WaitFor returns true once the context ends within the limit; here that is after about 50ms,
  // well inside 5s.
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_EQ(child.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(parent.Err().Is(std::errc::timed_out));
  EXPECT_TRUE(Context().WithTimeout(-1s).Done());  // already past
}

TEST(Context, ThreadWaitWakesOnCancel) {
  Context ctx = Context().WithCancel();
  std::atomic<bool> woke{false};
  std::thread t([&] {
    ctx.Wait();
    woke = true;
  });
  // The sleep gives the thread time to block in Wait, so the check below shows Wait did not return
  // before the cancel.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(woke);
  // A cancelable context that nobody cancels makes WaitFor return false after its 10ms limit.
  EXPECT_FALSE(Context().WithCancel().WaitFor(10ms));
}

TEST(Context, OnDoneRunsOnceAndDeregisters) {
  Context ctx = Context().WithCancel();
  int fired = 0, removed = 0;
  // OnDone returns a registration object, and keeping r1 alive keeps its callback registered. r2
  // is destroyed at the closing brace, which removes its callback before the cancel.
  auto r1 = ctx.OnDone([&] { fired++; });
  {
    auto r2 = ctx.OnDone([&] { removed++; });
  }  // deregistered here
  ctx.Cancel();
  // The second Cancel changes nothing, so fired stays at 1.
  ctx.Cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  auto r3 = ctx.OnDone([&] { late++; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Context, ManyShortLivedChildrenLeaveNothingBehind) {
  Context parent = Context().WithCancel();
  // Each child is destroyed at the end of its iteration, so 10000 derive-and-drop cycles run
  // before the parent gets its callback and is cancelled.
  for (int i = 0; i < 10000; i++) {
    Context c = parent.WithTimeout(1h);
  }
  int fired = 0;
  auto r = parent.OnDone([&] { fired++; });
  parent.Cancel();
  EXPECT_EQ(fired, 1);
}

TEST(Context, CoroutineAwaitsCancelAndLosesRaces) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  Context ctx = Context().WithCancel();
  Context never = Context().WithCancel();
  bool cancelled = false, timerWon = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await AsyncWait(ctx);
        cancelled = ctx.Done();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        // The || operator from awaitable_operators runs both waits and yields a variant whose
        // index tells which finished first. Index 1 is the timer, since `never` is never
        // cancelled.
        auto which = co_await (AsyncWait(never) || t.async_wait(asio::use_awaitable));
        timerWon = which.index() == 1;
      },
      asio::detached);
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    // Cancel is called from a thread other than the one running io, so AsyncWait must wake the
    // coroutine across threads.
    ctx.Cancel();
  });
  io.run();  // returns only when both coroutines have finished
  canceller.join();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(timerWon);
}

}  // namespace
}  // namespace base
