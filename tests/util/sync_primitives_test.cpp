// Notify, watch channel, async mutex and try-semaphore.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "async_support.hpp"
#include "util/async_mutex.hpp"
#include "util/notify.hpp"
#include "util/semaphore.hpp"
#include "util/task.hpp"
#include "util/timeout.hpp"
#include "util/watch.hpp"

using boost::asio::awaitable;
using boost::asio::io_context;
using boost::asio::use_awaitable;
using namespace std::chrono_literals;
namespace util = quillet::util;
using quillet::test::run;
using quillet::test::run_until;

namespace {

// Posts the coroutine back to its own executor, so it suspends once and other ready handlers get a
// turn before it resumes. The lock tests call it while holding a guard, to give other tasks a
// chance to break in.
awaitable<void> yield_once() { co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable); }

}  // namespace

// ---- Notify ----

TEST(Notify, NotifyOneBeforeWaitLeavesOnePermit) {
  io_context ctx;
  util::Notify n;
  n.notify_one();
  n.notify_one();  // permits do not add up
  EXPECT_TRUE(run(ctx, [&]() -> awaitable<bool> {
    // Takes the single permit the two calls left. The second wait then finds nothing and runs into
    // its 20ms limit, so the coroutine returns false.
    co_await n.notified();
    co_return co_await util::with_timeout(n.notified(), 20ms);
  }()) == false);
}

TEST(Notify, NotifyWaitersWakesAllCurrentAndLeavesNoPermit) {
  io_context ctx;
  util::Notify n;
  int woken = 0;
  std::vector<util::AbortableTask> tasks;
  for (int i = 0; i < 3; ++i)
    tasks.push_back(util::AbortableTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
      co_await n.notified();
      ++woken;
    }));
  // All three tasks must be parked in notified() before the broadcast. It leaves no permit, so a
  // task that arrived later would wait on and woken would stay below 3.
  ctx.poll();
  n.notify_waiters();
  ASSERT_TRUE(run_until(ctx, [&] { return woken == 3; }));
  EXPECT_FALSE(run(ctx, util::with_timeout(n.notified(), 20ms)));
}

TEST(Notify, NotifyOneWakesInArrivalOrder) {
  io_context ctx;
  util::Notify n;
  std::vector<int> order;
  std::vector<util::AbortableTask> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(util::AbortableTask::spawn(ctx.get_executor(), [&, i]() -> awaitable<void> {
      co_await n.notified();
      order.push_back(i);
    }));
    ctx.poll();  // parks task i before task i+1 starts
  }
  for (int i = 0; i < 4; ++i) {
    // One notification per poll: each woken task records its index before the next one is woken,
    // so the vector shows the queue's order and not the scheduler's.
    n.notify_one();
    ctx.poll();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Notify, CancelledWaiterLeavesTheQueue) {
  io_context ctx;
  util::Notify n;
  EXPECT_FALSE(run(ctx, util::with_timeout(n.notified(), 5ms)));
  // Nobody waits any more, so this becomes a permit instead of waking the cancelled waiter.
  n.notify_one();
  // The 1s limit turns a lost permit into a failed expectation instead of a test that hangs.
  EXPECT_TRUE(run(ctx, util::with_timeout(n.notified(), 1s)));
}

// ---- Watch ----

TEST(Watch, ChangedReturnsAtOnceForUnseenVersionAndSkipsToNewest) {
  io_context ctx;
  auto [tx, rx] = util::Watch<int>::channel(0);
  EXPECT_FALSE(rx.has_changed());
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(*rx.peek(), 2);
  EXPECT_TRUE(rx.has_changed());  // peek does not count as seen
  // Two sends collapse into one change: changed() marks the newest version as seen, so after this
  // single call nothing is pending, although 1 was never observed.
  EXPECT_TRUE(run(ctx, rx.changed()));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.current(), 2);
  // Nothing new: changed() waits.
  EXPECT_FALSE(run(ctx, util::with_timeout(rx.changed(), 10ms)));
  tx.send(3);
  EXPECT_EQ(rx.current(), 3);  // current() counts as seen
  EXPECT_FALSE(run(ctx, util::with_timeout(rx.changed(), 10ms)));
}

TEST(Watch, CancelledChangedKeepsSeenVersionAndLaterSendWakes) {
  io_context ctx;
  auto [tx, rx] = util::Watch<std::string>::channel("a");
  // Cancelling changed() must not alter what the receiver counts as seen, or the waiter below
  // could miss "b" or wake without a new value.
  EXPECT_FALSE(run(ctx, util::with_timeout(rx.changed(), 5ms)));
  auto waiter = util::AbortableTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.current(), "b");
  });
  // Parks the waiter first, so that send() has to wake it. Without this poll it would merely find
  // an unseen version when it started.
  ctx.poll();
  tx.send("b");
  EXPECT_TRUE(run_until(ctx, [&] { return waiter.is_finished(); }));
}

TEST(Watch, SenderGoneEndsReceiversAfterTheLastValue) {
  io_context ctx;
  auto [tx, rx] = util::Watch<int>::channel(0);
  // The copy keeps track of its own seen version and counts as a second receiver, so rx and rx2
  // each report the value 7 separately.
  auto rx2 = rx;
  int rx2_changes = 0;
  auto waiter = util::AbortableTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
    while (co_await rx2.changed()) ++rx2_changes;
  });
  ctx.poll();
  EXPECT_EQ(tx.receiver_count(), 2u);
  tx.send(7);
  {
    // Moves the sender into a local that dies at the closing brace. This ends the channel here,
    // while the variable tx itself lives until the end of the test.
    auto gone = std::move(tx);
  }
  EXPECT_TRUE(run(ctx, rx.changed()));  // the unseen last value first
  EXPECT_EQ(rx.current(), 7);
  EXPECT_FALSE(run(ctx, rx.changed()));
  EXPECT_TRUE(rx.is_closed());
  // rx2 was waiting when 7 came: it reports that change, then the end.
  EXPECT_TRUE(run_until(ctx, [&] { return waiter.is_finished(); }));
  EXPECT_EQ(rx2_changes, 1);
}

TEST(Watch, WaitForChecksCurrentValueFirst) {
  io_context ctx;
  auto [tx, rx] = util::Watch<int>::channel(5);
  // 5 already satisfies the predicate, so wait_for returns it although nothing was sent since the
  // channel was made.
  EXPECT_EQ(run(ctx, rx.wait_for([](int v) { return v == 5; })), 5);
  std::optional<int> got;
  auto waiter = util::AbortableTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
    got = co_await rx.wait_for([](int v) { return v > 10; });
  });
  ctx.poll();
  // 8 fails the test v > 10, so the waiter has to go back to waiting and got stays empty. Only 11
  // ends the wait.
  tx.send(8);
  ctx.poll();
  EXPECT_FALSE(got);
  tx.send(11);
  ASSERT_TRUE(run_until(ctx, [&] { return waiter.is_finished(); }));
  EXPECT_EQ(got, 11);
  // The end of the sender ends the wait with nothing.
  auto waiter2 = util::AbortableTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
    // got still holds 11 at this point, so finding it empty afterwards proves that wait_for
    // returned and assigned an empty result.
    got = co_await rx.wait_for([](int v) { return v > 100; });
  });
  ctx.poll();
  { auto gone = std::move(tx); }
  ASSERT_TRUE(run_until(ctx, [&] { return waiter2.is_finished(); }));
  EXPECT_FALSE(got);
}

TEST(Watch, SubscribeAndSendIfModified) {
  auto [tx, rx] = util::Watch<int>::channel(1);
  auto rx2 = tx.subscribe();
  EXPECT_FALSE(rx2.has_changed());
  // The callback's return value decides whether receivers are told. This one only compares 1 with
  // 2 and returns false, so no version is counted as new.
  EXPECT_FALSE(tx.send_if_modified([](int& v) { return v == 2; }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_if_modified([](int& v) {
    v = 2;
    return true;
  }));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(rx2.has_changed());
  EXPECT_EQ(*tx.borrow(), 2);
}

// A sender on a plain thread and receivers on a multi-threaded io_context: every receiver ends on the last value
// and never sees the values go backwards.
TEST(Watch, StressNeverMissesTheLastChange) {
  constexpr int kValues = 3000, kReceivers = 4;
  io_context ctx;
  auto [tx, rx] = util::Watch<int>::channel(0);
  std::atomic<int> finished{0};
  std::vector<util::AbortableTask> tasks;
  for (int r = 0; r < kReceivers; ++r) {
    // Each task gets its own copy of the receiver, and with it its own seen version. Sharing one
    // would let a task consume a change that another still has to see.
    tasks.push_back(util::AbortableTask::spawn(ctx.get_executor(), [&, rx = rx]() mutable -> awaitable<void> {
      int last = rx.current();
      // g++ 12 evaluates a co_await on the right of && in a loop condition even when the left is false.
      while (last != kValues) {
        if (!co_await rx.changed()) break;
        int v = rx.current();
        // Values may be skipped, because a slow receiver jumps to the newest one, so only the
        // direction is checked and not that each step is 1.
        EXPECT_GE(v, last);
        last = v;
      }
      EXPECT_EQ(last, kValues);
      ++finished;
    }));
  }
  std::jthread sender([&tx = tx] {
    for (int i = 1; i <= kValues; ++i) tx.send(i);
  });
  std::vector<std::jthread> pool;
  for (int t = 0; t < 4; ++t) pool.emplace_back([&] { run_until(ctx, [&] { return finished == kReceivers; }); });
  // Destroying the jthreads joins them, so no thread is still running the context when the result
  // is read.
  pool.clear();
  EXPECT_EQ(finished, kReceivers);
}

// ---- AsyncMutex ----

TEST(AsyncMutex, GrantsInArrivalOrder) {
  io_context ctx;
  util::AsyncMutex m;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.try_lock());
  std::vector<int> order;
  std::vector<util::AbortableTask> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(util::AbortableTask::spawn(ctx.get_executor(), [&, i]() -> awaitable<void> {
      auto g = co_await m.lock();
      order.push_back(i);
      co_await yield_once();
    }));
    // Lets task i join the queue before task i+1 exists, which fixes the arrival order the test
    // compares against.
    ctx.poll();
  }
  EXPECT_TRUE(order.empty());
  first->unlock();
  EXPECT_TRUE(m.is_locked());  // handed straight to the first waiter
  EXPECT_FALSE(m.try_lock());  // no overtaking while others queue
  ASSERT_TRUE(run_until(ctx, [&] { return order.size() == 5; }));
  // The fifth index is recorded while its task still holds the guard. This poll lets that task
  // finish its yield and release the lock before is_locked() is checked.
  ctx.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledWaiterNeverHoldsTheLock) {
  io_context ctx;
  util::AsyncMutex m;
  auto held = m.try_lock();
  bool cancelled_got_it = false;
  auto cancelled = util::AbortableTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
    auto g = co_await m.lock();
    cancelled_got_it = true;
  });
  bool second_got_it = false;
  ctx.poll();
  auto second = util::AbortableTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
    auto g = co_await m.lock();
    second_got_it = true;
  });
  ctx.poll();
  // The aborted task is first in the queue, so releasing held must pass over it and grant the lock
  // to the second.
  cancelled.abort();
  ASSERT_TRUE(run_until(ctx, [&] { return cancelled.is_finished(); }));
  held.reset();
  ASSERT_TRUE(run_until(ctx, [&] { return second.is_finished(); }));
  EXPECT_FALSE(cancelled_got_it);
  EXPECT_TRUE(second_got_it);
  EXPECT_FALSE(m.is_locked());
  // And a lock that timed out left nothing behind either.
  held = m.try_lock();
  EXPECT_FALSE(run(ctx, util::with_timeout(m.lock(), 5ms)));
  held.reset();
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

// A free lock is taken without queueing, but a caller that has been cancelled is still refused it.
TEST(AsyncMutex, ACancelledCallerIsRefusedEvenAFreeLock) {
  io_context ctx;
  util::AsyncMutex m;
  bool got_it = false;
  bool refused = false;
  auto task = util::AbortableTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
    // The abort ends this sleep with an exception. Swallowing it lets the coroutine run on to
    // lock() while already cancelled.
    try {
      co_await util::sleep_for(1h);
    } catch (const boost::system::system_error&) {
    }
    try {
      // Nobody holds m, so only the earlier cancellation can keep the caller from getting it. The
      // refusal arrives as an operation_aborted exception.
      auto g = co_await m.lock();
      got_it = true;
    } catch (const boost::system::system_error& e) {
      refused = e.code() == boost::asio::error::operation_aborted;
    }
  });
  ctx.poll();
  task.abort();
  ASSERT_TRUE(run_until(ctx, [&] { return task.is_finished(); }));
  EXPECT_FALSE(got_it);
  EXPECT_TRUE(refused);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, GuardMovesAndOutlivesTheMutex) {
  std::optional<util::AsyncMutex::Guard> g;
  {
    util::AsyncMutex m;
    g = m.try_lock();
    // The optional keeps its value after this move, but the guard inside no longer owns the lock.
    // Ownership is handed back below, so that g still holds it when m is destroyed.
    util::AsyncMutex::Guard moved = std::move(*g);
    EXPECT_FALSE(g->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    *g = std::move(moved);
    EXPECT_TRUE(m.is_locked());
  }
  g.reset();  // releases a mutex whose object is gone
}

TEST(AsyncMutex, StressExclusiveAcrossThreads) {
  constexpr int kTasks = 40, kRounds = 100;
  io_context ctx;
  util::AsyncMutex m;
  std::atomic<int> inside{0}, done{0};
  long counter = 0;  // guarded by m
  std::vector<util::AbortableTask> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(util::AbortableTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto g = co_await m.lock();
        EXPECT_EQ(inside.fetch_add(1), 0);
        // Reads, suspends, then writes back, so two tasks inside at once would lose an update and
        // the total would fall short of 40 * 100 = 4000.
        long c = counter;
        co_await yield_once();
        counter = c + 1;
        inside.fetch_sub(1);
      }
      ++done;
    }));
  }
  std::vector<std::jthread> pool;
  for (int t = 0; t < 6; ++t) pool.emplace_back([&] { run_until(ctx, [&] { return done == kTasks; }); });
  pool.clear();
  EXPECT_EQ(done, kTasks);
  EXPECT_EQ(counter, static_cast<long>(kTasks) * kRounds);
}

TEST(AsyncMutex, StressWithCancellations) {
  constexpr int kTasks = 30, kRounds = 60;
  io_context ctx;
  util::AsyncMutex m;
  std::atomic<int> inside{0}, done{0}, timeouts{0};
  std::vector<util::AbortableTask> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(util::AbortableTask::spawn(ctx.get_executor(), [&, t]() -> awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        // The limits run from 0 to 49 microseconds: t = 3, i = 5 gives 26, and t = 10, i = 0 gives
        // 70 % 50 = 20. Such short limits make timeouts race with the lock being granted.
        auto g = co_await util::with_timeout(m.lock(), std::chrono::microseconds((t * 7 + i) % 50));
        if (!g) {
          ++timeouts;
          // A timed-out round is not repeated, so the number of rounds that got the lock varies
          // from run to run and no total can be checked.
          continue;
        }
        EXPECT_EQ(inside.fetch_add(1), 0);
        co_await yield_once();
        inside.fetch_sub(1);
      }
      ++done;
    }));
  }
  std::vector<std::jthread> pool;
  for (int t = 0; t < 6; ++t) pool.emplace_back([&] { run_until(ctx, [&] { return done == kTasks; }); });
  pool.clear();
  EXPECT_EQ(done, kTasks);
  // A grant lost to a timeout would leave the mutex locked with no guard to release it.
  EXPECT_FALSE(m.is_locked());
  EXPECT_TRUE(m.try_lock());
}

// ---- TrySemaphore ----

TEST(TrySemaphore, CountsPermitsAndReturnsThemOnDestruction) {
  util::TrySemaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 0u);
  util::TrySemaphore::Permit moved = std::move(*a);
  a.reset();  // the moved-from permit gives nothing back
  EXPECT_EQ(sem.available(), 0u);
  { auto gone = std::move(moved); }
  EXPECT_EQ(sem.available(), 1u);
  b.reset();
  EXPECT_EQ(sem.available(), 2u);
  util::TrySemaphore none(0);
  EXPECT_FALSE(none.try_acquire());
}

TEST(TrySemaphore, NeverOverIssuesAcrossThreads) {
  util::TrySemaphore sem(3);
  std::atomic<int> held{0}, peak{0};
  {
    // The vector lives in its own block so that all threads are joined before the final counts are
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
          if (auto p = sem.try_acquire()) {
            int now = held.fetch_add(1) + 1;
            int seen = peak.load();
            // Raises peak to now unless it is already as high. A failed exchange reloads seen:
            // with now = 3 and seen = 1, if another thread stores 2 first, the loop retries
            // against 2 and stores 3.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            // Must come before p is destroyed. If the permit went back first, another thread could
            // take it and raise held to 4 although only 3 permits were out.
            held.fetch_sub(1);
          }
        }
      });
  }
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
}
