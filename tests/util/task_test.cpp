// Abortable tasks, race, with_timeout, sleep_for, and tearing an io_context down under waiting coroutines.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async_support.hpp"
#include "util/async_mutex.hpp"
#include "util/byte_stream.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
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

// Counts how many frames that hold one have been destroyed.
struct Tracker {
  explicit Tracker(std::atomic<int>& c) : count(&c) {}
  Tracker(Tracker&& o) noexcept : count(std::exchange(o.count, nullptr)) {}
  ~Tracker() {
    if (count) ++*count;
  }
  std::atomic<int>* count;
};

awaitable<int> value_after(std::chrono::milliseconds d, int v) {
  co_await util::sleep_for(d);
  co_return v;
}

}  // namespace

// ---- AbortableTask ----

TEST(AbortableTask, JoinWaitsForTheEnd) {
  io_context ctx;
  int steps = 0;
  auto task = util::AbortableTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
    co_await util::sleep_for(5ms);
    ++steps;
  });
  EXPECT_FALSE(task.is_finished());
  run(ctx, task.join());
  EXPECT_EQ(steps, 1);
  EXPECT_TRUE(task.is_finished());
  run(ctx, task.join());  // a second join returns at once
  // An awaitable instead of a callable.
  auto direct = util::AbortableTask::spawn(ctx.get_executor(), util::sleep_for(1ms));
  run(ctx, direct.join());
  EXPECT_TRUE(direct.is_finished());
}

TEST(AbortableTask, EachSpawnGetsAStrandOfItsOwnWhateverItIsSpawnedFrom) {
  io_context ctx;
  using Strand = util::AbortableTask::Strand;
  const boost::asio::any_io_executor plain = ctx.get_executor();
  const boost::asio::any_io_executor tracked =
      boost::asio::prefer(ctx.get_executor(), boost::asio::execution::outstanding_work.tracked);
  const boost::asio::any_io_executor continuation =
      boost::asio::prefer(ctx.get_executor(), boost::asio::execution::relationship.continuation);
  const boost::asio::any_io_executor task_strand = util::make_io_strand(plain);
  const boost::asio::any_io_executor plain_strand = boost::asio::make_strand(ctx.get_executor());
  const boost::asio::any_io_executor erased_strand = boost::asio::make_strand(plain);
  for (const auto& from : {plain, tracked, continuation, task_strand, plain_strand, erased_strand}) {
    boost::asio::any_io_executor seen;
    auto task = util::AbortableTask::spawn(from, [&]() -> awaitable<void> {
      seen = co_await boost::asio::this_coro::executor;
      co_return;
    });
    run(ctx, task.join());
    const auto* own = seen.target<Strand>();
    ASSERT_NE(own, nullptr);
    // Never the strand it was spawned from: a task must not take turns with its parent.
    if (const auto* parent = from.target<Strand>()) {
      EXPECT_FALSE(*own == *parent);
    }
    EXPECT_EQ(&own->context(), &ctx);
    // Its turns are continuations of whatever hands them over, and what it spawns is found back as the plain
    // executor, so a child is never born a continuation of its parent's strand.
    EXPECT_EQ(boost::asio::query(own->get_inner_executor(), boost::asio::execution::relationship),
              boost::asio::execution::relationship.continuation);
    const auto found = util::find_io_executor(seen);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(boost::asio::query(*found, boost::asio::execution::relationship),
              boost::asio::execution::relationship.fork);
    EXPECT_EQ(&found->context(), &ctx);
  }
  // Handed work is new work again, whatever the executor it was found in marked.
  for (const auto& from : {continuation, task_strand}) {
    const auto found = util::find_io_executor(from);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(boost::asio::query(*found, boost::asio::execution::relationship),
              boost::asio::execution::relationship.fork);
  }
  // An executor of something other than an io_context has no io_context executor to find.
  boost::asio::thread_pool pool(1);
  EXPECT_FALSE(util::find_io_executor(pool.get_executor()).has_value());
  pool.join();
}

TEST(AbortableTask, AbortEndsAWaitingTaskAndJoinSwallowsIt) {
  io_context ctx;
  std::atomic<int> unwound{0};
  bool after = false;
  auto task = util::AbortableTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
    Tracker t(unwound);
    co_await util::sleep_for(1h);
    after = true;
  });
  ctx.poll();
  task.abort();
  task.abort();  // twice is harmless
  run(ctx, task.join());
  EXPECT_TRUE(task.is_finished());
  EXPECT_FALSE(after);
  EXPECT_EQ(unwound, 1);
  task.abort();  // after the end: nothing to do
  ctx.poll();
}

TEST(AbortableTask, AbortBeforeItRuns) {
  io_context ctx;
  bool after = false;
  auto task = util::AbortableTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
    co_await util::sleep_for(1h);
    after = true;
  });
  task.abort();
  run(ctx, task.join());
  EXPECT_FALSE(after);
}

TEST(AbortableTask, JoinRethrowsOtherFailures) {
  io_context ctx;
  auto task = util::AbortableTask::spawn(ctx.get_executor(), []() -> awaitable<void> {
    co_await util::sleep_for(1ms);
    throw std::runtime_error("boom");
  });
  EXPECT_THROW(run(ctx, task.join()), std::runtime_error);
  // A cancellation that was not asked for by abort() is still a cancellation.
  auto cancelled = util::AbortableTask::spawn(ctx.get_executor(), []() -> awaitable<void> {
    co_await util::sleep_for(1ms);
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  });
  run(ctx, cancelled.join());
}

TEST(AbortableTask, DetachedFailureIsLogged) {
  std::vector<std::string> lines;
  quillet::log::install({"error", false, [&](std::string_view l) { lines.emplace_back(l); }});
  {
    io_context ctx;
    util::AbortableTask::spawn(ctx.get_executor(), []() -> awaitable<void> {
      co_await util::sleep_for(1ms);
      throw std::runtime_error("boom");
    });  // the handle is dropped at once
    run(ctx, util::sleep_for(20ms));
  }
  quillet::log::install({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("error=boom"), std::string::npos);
}

TEST(AbortableTask, CancellingAJoinLeavesTheTaskRunning) {
  io_context ctx;
  util::Notify go;
  bool finished = false;
  auto task = util::AbortableTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
    co_await go.notified();
    finished = true;
  });
  EXPECT_FALSE(run(ctx, util::with_timeout(task.join(), 5ms)));
  EXPECT_FALSE(task.is_finished());
  go.notify_one();
  run(ctx, task.join());
  EXPECT_TRUE(finished);
}

TEST(AbortableTask, DetachedTaskRunsOn) {
  io_context ctx;
  bool done = false;
  {
    auto task = util::AbortableTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
      co_await util::sleep_for(2ms);
      done = true;
    });
  }
  EXPECT_TRUE(run_until(ctx, [&] { return done; }));
}

TEST(AbortableTask, ScopedTaskAbortsWhenDropped) {
  io_context ctx;
  std::atomic<int> unwound{0};
  {
    auto scoped = util::ScopedTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
      Tracker t(unwound);
      co_await util::sleep_for(1h);
    });
    ctx.poll();
  }
  EXPECT_TRUE(run_until(ctx, [&] { return unwound == 1; }));
}

TEST(AbortableTask, ChildTaskGetsItsOwnStrand) {
  io_context ctx;
  // A child spawned with the parent's executor must not be serialised behind the parent: the parent blocks its
  // strand-mate for a moment while the child, on another thread, must still make progress.
  std::atomic<bool> child_ran{false};
  util::AbortableTask child;
  auto parent = util::AbortableTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    child = util::AbortableTask::spawn(ex, [&]() -> awaitable<void> {
      child_ran = true;
      co_return;
    });
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!child_ran && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  });
  run(ctx, parent.join(), 2);
  EXPECT_TRUE(child_ran);
}

TEST(AbortableTask, StressAbortFromOtherThreads) {
  constexpr int kTasks = 200;
  io_context ctx;
  util::AsyncMutex m;
  auto held = m.try_lock();
  auto [tx, rx] = util::Watch<int>::channel(0);
  util::Notify n;
  std::atomic<int> unwound{0};
  std::vector<util::AbortableTask> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(util::AbortableTask::spawn(ctx.get_executor(), [&, i, rx = rx]() mutable -> awaitable<void> {
      Tracker t(unwound);
      switch (i % 4) {
        case 0: {
          auto g = co_await m.lock();
          break;
        }
        case 1:
          while (co_await rx.changed()) {
          }
          break;
        case 2:
          co_await n.notified();
          break;
        default:
          co_await util::race(util::sleep_for(1h), n.notified());
      }
    }));
  }
  std::atomic<bool> stop{false};
  std::vector<std::jthread> pool;
  for (int t = 0; t < 4; ++t) pool.emplace_back([&] { run_until(ctx, [&] { return stop.load(); }); });
  {
    std::jthread aborter([&] {
      for (int i = 0; i < kTasks; i += 2) tasks[i].abort();
    });
    for (int i = 1; i < kTasks; i += 2) {
      tasks[i].abort();
      if (i % 10 == 1) tx.send(i);  // changes race the aborts
    }
  }
  auto all_done = [&] {
    for (auto& t : tasks)
      if (!t.is_finished()) return false;
    return true;
  };
  auto until = std::chrono::steady_clock::now() + quillet::test::kBound;
  while (!all_done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  stop = true;
  pool.clear();
  EXPECT_TRUE(all_done());
  EXPECT_EQ(unwound, kTasks);
  held.reset();
  EXPECT_FALSE(m.is_locked());
}

// ---- race, with_timeout, sleep_for ----

TEST(Race, FirstToEndWinsAndTheOtherIsCancelled) {
  io_context ctx;
  std::atomic<int> unwound{0};
  auto slow = [&]() -> awaitable<int> {
    Tracker t(unwound);
    co_await util::sleep_for(1h);
    co_return 1;
  };
  auto r = run(ctx, util::race(slow(), value_after(1ms, 2)));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 2);
  EXPECT_EQ(unwound, 1);  // the loser had unwound before race returned
  auto v = run(ctx, util::race(util::sleep_for(1ms), util::sleep_for(1h)));
  EXPECT_EQ(v.index(), 0u);
}

TEST(Race, WinnersExceptionPropagates) {
  io_context ctx;
  auto failing = []() -> awaitable<int> {
    co_await util::sleep_for(1ms);
    throw std::runtime_error("x");
  };
  EXPECT_THROW(run(ctx, util::race(failing(), value_after(1h, 2))), std::runtime_error);
}

TEST(Race, WorksWithResultValues) {
  io_context ctx;
  auto ok = []() -> awaitable<util::Result<int>> { co_return 5; };
  auto r = run(ctx, util::race(ok(), util::sleep_for(1h)));
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(*std::get<0>(r), 5);
}

TEST(Race, OrderDecidesBetweenRacersThatBothEnded) {
  // Both racers end without waiting, so both have ended by the time the race is decided; a racer that waits an
  // hour can only lose by its cancellation, which the fair order never counts as ending.
  io_context ctx;
  auto now = [](int v) -> awaitable<int> { co_return v; };
  struct Case {
    const char* name;
    util::RaceOrder order;
    bool b_waits;
    bool a_may_win, b_may_win;
  } cases[] = {
      {"in order, both ready", util::RaceOrder::in_order, false, true, false},
      {"fair, both ready", util::RaceOrder::fair, false, true, true},
      {"fair, b waiting", util::RaceOrder::fair, true, true, false},
  };
  for (const Case& c : cases) {
    bool a_won = false, b_won = false;
    for (int i = 0; i < 200 && !(a_won && b_won); ++i) {
      auto r = run(ctx, util::race(now(1), c.b_waits ? value_after(1h, 2) : now(2), c.order));
      (r.index() == 0 ? a_won : b_won) = true;
    }
    EXPECT_EQ(a_won, c.a_may_win) << c.name;
    EXPECT_EQ(b_won, c.b_may_win) << c.name;
  }
}

TEST(Race, RunsBothOnTheExecutorItIsGiven) {
  io_context ctx;
  auto strand = boost::asio::make_strand(ctx);
  // Each waits once, so that both have started before either ends.
  auto on_strand = [&strand]() -> awaitable<bool> {
    co_await util::sleep_for(0ms);
    co_return strand.running_in_this_thread();
  };
  for (auto order : {util::RaceOrder::in_order, util::RaceOrder::fair}) {
    auto r = run(ctx, util::race(strand, on_strand(), on_strand(), order));
    EXPECT_TRUE(r.index() == 0 ? std::get<0>(r) : std::get<1>(r));
  }
  // Without one, the caller's: here not the strand.
  auto r = run(ctx, util::race(on_strand(), value_after(1h, 2)));
  ASSERT_EQ(r.index(), 0u);
  EXPECT_FALSE(std::get<0>(r));
}

TEST(WithTimeout, ValueOrNothing) {
  io_context ctx;
  EXPECT_EQ(run(ctx, util::with_timeout(value_after(1ms, 3), 1s)), 3);
  EXPECT_EQ(run(ctx, util::with_timeout(value_after(1h, 3), 5ms)), std::nullopt);
  EXPECT_TRUE(run(ctx, util::with_timeout(util::sleep_for(1ms), 1s)));
  EXPECT_FALSE(run(ctx, util::with_timeout(util::sleep_for(1h), 1ms)));
  auto failing = []() -> awaitable<int> {
    co_await util::sleep_for(1ms);
    throw std::runtime_error("x");
  };
  EXPECT_THROW(run(ctx, util::with_timeout(failing(), 1s)), std::runtime_error);
}

TEST(WithTimeout, OperationEndingAtTheDeadlineWins) {
  // The operation's timer and the limit expire together, so both completions are ready in the same pass of the
  // io_context: whichever the group sees first, the operation's value must come back.
  io_context ctx;
  auto at = [](boost::asio::steady_timer::time_point deadline) -> awaitable<int> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, deadline);
    co_await t.async_wait(use_awaitable);
    co_return 9;
  };
  for (int i = 0; i < 100; ++i) {
    auto got = run(ctx, [&]() -> awaitable<std::optional<int>> {
      auto deadline = boost::asio::steady_timer::clock_type::now() + 1ms;
      // The op's timer is armed first and expires first or together with the limit's.
      auto op = at(deadline);
      co_return co_await util::with_timeout(std::move(op), deadline - boost::asio::steady_timer::clock_type::now());
    }());
    ASSERT_EQ(got, 9) << "round " << i;
  }
}

TEST(WithTimeout, CancellationReportedAsAFailedResultIsTheTimeout) {
  io_context ctx;
  // Like the endpoint's operations: a cancelled wait comes back as an error value, not an exception.
  auto soft = [](std::chrono::milliseconds d) -> awaitable<util::Result<int>> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    auto [ec] = co_await t.async_wait(boost::asio::as_tuple(use_awaitable));
    if (ec) co_return util::Error("等待失败");
    co_return 4;
  };
  EXPECT_EQ(run(ctx, util::with_timeout(soft(1h), 5ms)), std::nullopt);
  auto quick = run(ctx, util::with_timeout(soft(1ms), 1s));
  ASSERT_TRUE(quick && quick->ok());
  EXPECT_EQ(**quick, 4);
  // Failing before the limit is the operation's own failure.
  auto failing = []() -> awaitable<util::Result<int>> { co_return util::Error("x"); };
  auto failed = run(ctx, util::with_timeout(failing(), 1s));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok());
}

TEST(WithTimeout, ATestOfSuccessTellsACancelledErrorCodeFromAResult) {
  // A socket's wait reports its cancellation as an error code; only the caller knows that a set code is a failure.
  io_context ctx;
  auto wait = [](std::chrono::milliseconds d) -> awaitable<boost::system::error_code> {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    auto [ec] = co_await t.async_wait(boost::asio::as_tuple(use_awaitable));
    co_return ec;
  };
  auto no_error = [](const boost::system::error_code& ec) { return !ec; };
  EXPECT_EQ(run(ctx, util::with_timeout(wait(1h), 5ms, no_error)), std::nullopt);
  EXPECT_EQ(run(ctx, util::with_timeout(wait(1ms), 1s, no_error)), boost::system::error_code{});
  // A failure before the limit is the operation's own.
  auto refused = []() -> awaitable<boost::system::error_code> {
    co_return make_error_code(boost::asio::error::connection_refused);
  };
  EXPECT_EQ(run(ctx, util::with_timeout(refused(), 1s, no_error)),
            make_error_code(boost::asio::error::connection_refused));
  // Without the test, a value that is not a Result always counts: the cancelled wait comes back as its code.
  auto cancelled = run(ctx, util::with_timeout(wait(1h), 5ms));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, boost::asio::error::operation_aborted);
}

TEST(WithTimeout, CancellingTheCallerCancelsBoth) {
  io_context ctx;
  std::atomic<int> unwound{0};
  auto slow = [&]() -> awaitable<int> {
    Tracker t(unwound);
    co_await util::sleep_for(1h);
    co_return 1;
  };
  auto task = util::AbortableTask::spawn(ctx.get_executor(), [&]() -> awaitable<void> {
    co_await util::with_timeout(slow(), 1h);
  });
  ctx.poll();
  task.abort();
  run(ctx, task.join());
  EXPECT_EQ(unwound, 1);
}

// ---- read_up_to over a ByteReader ----

namespace {
struct ChunkedReader {
  std::vector<std::vector<std::uint8_t>> chunks;
  std::size_t next = 0;
  awaitable<util::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) {
    if (next == chunks.size()) co_return std::size_t{0};
    auto& c = chunks[next];
    std::size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    if (c.empty()) ++next;
    co_return n;
  }
  awaitable<util::Result<void>> write_all(std::span<const std::uint8_t>) { co_return util::Result<void>(); }
};
static_assert(util::ByteStream<ChunkedReader>);
}  // namespace

TEST(ByteStream, ReadUpToGathersChunksAndStopsAtTheEnd) {
  io_context ctx;
  ChunkedReader r{{{1, 2}, {3}, {4, 5, 6}}};
  std::array<std::uint8_t, 4> buf{};
  auto n = run(ctx, util::read_up_to(r, buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(buf, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  n = run(ctx, util::read_up_to(r, buf));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
}

// ---- io_context destroyed while coroutines wait ----

namespace {

// Parks one coroutine in each kind of wait, all holding trackers, some owning a permit or a lock guard.
struct Parked {
  util::Notify notify;
  util::AsyncMutex mutex;
  std::optional<util::AsyncMutex::Guard> held;
  util::TrySemaphore sem{4};
  util::Watch<int>::Sender tx;
  util::Watch<int>::Receiver rx;
  std::atomic<int> unwound{0};
  // Counted by frames on the pool's threads while every thread's predicate reads it.
  std::atomic<int> started{0};
  util::AbortableTask blocker;  // a task that never ends, for join()
  std::vector<util::AbortableTask> tasks;

  Parked() : Parked(util::Watch<int>::channel(0)) {}
  explicit Parked(std::pair<util::Watch<int>::Sender, util::Watch<int>::Receiver> ch)
      : tx(std::move(ch.first)), rx(std::move(ch.second)) {}

  void spawn_all(io_context& ctx) {
    held = mutex.try_lock();
    auto ex = ctx.get_executor();
    blocker = util::AbortableTask::spawn(ex, [this]() -> awaitable<void> {
      Tracker t(unwound);
      ++started;
      co_await notify.notified();
    });
    auto add = [&](auto body) { tasks.push_back(util::AbortableTask::spawn(ex, std::move(body))); };
    add([this]() -> awaitable<void> {
      Tracker t(unwound);
      auto permit = sem.try_acquire();
      ++started;
      auto g = co_await mutex.lock();
    });
    add([this]() -> awaitable<void> {
      Tracker t(unwound);
      ++started;
      auto r = rx;
      co_await r.changed();
    });
    add([this]() -> awaitable<void> {
      Tracker t(unwound);
      ++started;
      co_await blocker.join();
    });
    add([this]() -> awaitable<void> {
      Tracker t(unwound);
      ++started;
      co_await util::with_timeout(notify.notified(), 1h);
    });
    add([this]() -> awaitable<void> {
      Tracker t(unwound);
      ++started;
      co_await util::race(rx.wait_for([](int v) { return v == 99; }), mutex.lock());
    });
  }
  static constexpr int kFrames = 6;
};

}  // namespace

TEST(Teardown, PrimitivesOutliveTheIoContext) {
  Parked p;
  {
    io_context ctx;
    p.spawn_all(ctx);
    ASSERT_TRUE(run_until(ctx, [&] { return p.started == Parked::kFrames; }));
    ctx.poll();
  }
  // Every frame was destroyed with the context, and what they held was given back.
  EXPECT_EQ(p.unwound, Parked::kFrames);
  EXPECT_EQ(p.sem.available(), 4u);
  p.held.reset();
  EXPECT_FALSE(p.mutex.is_locked());
  EXPECT_TRUE(p.blocker.is_finished());
  // Sending and notifying into a dead context is harmless.
  p.tx.send(1);
  p.notify.notify_waiters();
}

TEST(Teardown, FramesOwningThePrimitivesAreFreed) {
  // Each frame owns the primitive it waits on, which (through the parked waiter) owns the frame: only the
  // context's shutdown can break that cycle.
  struct Res {
    util::Notify n;
    util::AsyncMutex m;
    std::optional<util::AsyncMutex::Guard> held;
    std::pair<util::Watch<int>::Sender, util::Watch<int>::Receiver> ch = util::Watch<int>::channel(0);
  };
  std::weak_ptr<Res> weak;
  std::atomic<int> started{0};
  {
    io_context ctx;
    auto res = std::make_shared<Res>();
    weak = res;
    res->held = res->m.try_lock();
    std::vector<util::AbortableTask> tasks;
    tasks.push_back(util::AbortableTask::spawn(ctx.get_executor(), [res, &started]() -> awaitable<void> {
      ++started;
      co_await res->n.notified();
    }));
    tasks.push_back(util::AbortableTask::spawn(ctx.get_executor(), [res, &started]() -> awaitable<void> {
      ++started;
      auto g = co_await res->m.lock();
    }));
    tasks.push_back(util::AbortableTask::spawn(ctx.get_executor(), [res, &started]() -> awaitable<void> {
      ++started;
      auto rx = res->ch.second;
      co_await rx.changed();
    }));
    ASSERT_TRUE(run_until(ctx, [&] { return started == 3; }));
    ctx.poll();
    res.reset();
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
}

TEST(Teardown, MultiThreadedContextStoppedWithWaiters) {
  Parked p;
  {
    io_context ctx;
    p.spawn_all(ctx);
    std::vector<std::jthread> pool;
    for (int t = 0; t < 4; ++t) pool.emplace_back([&] { run_until(ctx, [&] { return p.started == Parked::kFrames; }); });
    pool.clear();
    ASSERT_EQ(p.started, Parked::kFrames);
    ctx.stop();
  }
  EXPECT_EQ(p.unwound, Parked::kFrames);
  EXPECT_EQ(p.sem.available(), 4u);
}
