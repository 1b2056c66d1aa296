// Racing awaitables against each other and against the clock.
//
// Both run the operations as child coroutines on the caller's executor (inside an AbortableTask: its strand; race
// may be given another) and wait until the loser has really finished, so nothing the loser owns outlives the call.
// Cancelling the caller cancels both children. On an io_context with several threads, call them from an
// AbortableTask: cancellation signals are not thread-safe, and the task's strand is what keeps the children and the
// cancelling code apart.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.hpp"
#include "util/task.hpp"

namespace quillet::util {

namespace detail {

template <class T>
struct RaceSlot {
  using type = T;
};
template <>
struct RaceSlot<void> {
  using type = std::monostate;
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// Results travel through co_spawn, which needs a default-constructible value (Result<T> is not).
template <class T>
boost::asio::awaitable<std::optional<typename RaceSlot<T>::type>> as_optional(boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(op);
  }
}

}  // namespace detail

template <class T>
using RaceValue = typename detail::RaceSlot<T>::type;

// Which racer wins where the clock alone does not decide.
enum class RaceOrder {
  // `a` is started first; the first to end wins, even when the other had also ended on its own by then.
  in_order,
  // Which one is started first is chosen at random, and when both have ended on their own by the time the race is
  // decided, so is the winner: in a race that lasts, neither side's readiness can starve the other's.
  fair,
};

namespace detail {

bool coin_flip();

// Whether a racer ended by itself (with a value or its own exception) rather than by the loser's cancellation.
inline bool ended_on_its_own(const std::exception_ptr& e) { return !e || !is_cancellation(e); }

}  // namespace detail

// Runs both as child coroutines on `executor`; the first to end wins (with its value or its exception) and the
// other is cancelled, which it must answer by ending (a cancellation exception when it did not finish on its own).
// `void` becomes std::monostate in the variant. A loser that had already produced a value when it was cancelled
// loses it, so race only operations whose results may be dropped (or use with_timeout, which keeps them). Index 0
// is `a`, 1 is `b`. On an executor other than the caller's, a child starts later than the call: one cancelled
// before it has started makes co_spawn (Asio 1.81) throw out of the event loop, so race there only work that waits
// at least once before it can end.
template <class Executor, class A, class B>
boost::asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race(Executor executor, boost::asio::awaitable<A> a,
                                                                    boost::asio::awaitable<B> b,
                                                                    RaceOrder order = RaceOrder::in_order) {
  namespace ex = boost::asio::experimental;
  std::exception_ptr ea, eb;
  std::optional<RaceValue<A>> ra;
  std::optional<RaceValue<B>> rb;
  std::size_t first = 0;
  if (order == RaceOrder::in_order || detail::coin_flip()) {
    auto [done, e0, r0, e1, r1] =
        co_await ex::make_parallel_group(
            boost::asio::co_spawn(executor, detail::as_optional(std::move(a)), boost::asio::deferred),
            boost::asio::co_spawn(executor, detail::as_optional(std::move(b)), boost::asio::deferred))
            .async_wait(ex::wait_for_one(), boost::asio::deferred);
    first = done[0];
    ea = e0, ra = std::move(r0), eb = e1, rb = std::move(r1);
  } else {
    auto [done, e0, r0, e1, r1] =
        co_await ex::make_parallel_group(
            boost::asio::co_spawn(executor, detail::as_optional(std::move(b)), boost::asio::deferred),
            boost::asio::co_spawn(executor, detail::as_optional(std::move(a)), boost::asio::deferred))
            .async_wait(ex::wait_for_one(), boost::asio::deferred);
    first = done[0] == 0 ? 1 : 0;
    eb = e0, rb = std::move(r0), ea = e1, ra = std::move(r1);
  }
  std::size_t winner = first;
  if (order == RaceOrder::fair && detail::ended_on_its_own(ea) && detail::ended_on_its_own(eb)) {
    winner = detail::coin_flip() ? 0 : 1;
  }
  using V = std::variant<RaceValue<A>, RaceValue<B>>;
  if (winner == 0) {
    if (ea) std::rethrow_exception(ea);
    co_return V(std::in_place_index<0>, std::move(*ra));
  }
  if (eb) std::rethrow_exception(eb);
  co_return V(std::in_place_index<1>, std::move(*rb));
}

// The same on the caller's executor.
template <class A, class B>
boost::asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race(boost::asio::awaitable<A> a,
                                                                    boost::asio::awaitable<B> b,
                                                                    RaceOrder order = RaceOrder::in_order) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await race(executor, std::move(a), std::move(b), order);
}

// What with_timeout gives back: whether a void operation finished, or the operation's value.
template <class T>
using TimeoutResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

// How with_timeout tells a value that answers the cancellation from a real result: a failed Result, by default.
template <class T>
bool succeeded_by_default(const T& value) {
  if constexpr (IsResult<T>::value) {
    return value.ok();
  } else {
    (void)value;
    return true;
  }
}

}  // namespace detail

// Runs `op` for at most `limit`. Nothing when the limit passed first (`false` for a void op); the operation's own
// exceptions pass through.
//
// An operation that completes at the deadline wins: when the timer fires, the operation is cancelled and then
// awaited to its end. Asio delivers an operation's completion at most once, so a result that was already produced
// (queued for delivery, or delivered) cannot be turned into an abort by the late cancellation; the child coroutine
// returns it normally, and any value the operation returns is taken over the expired timer. Only an operation that
// ends by a cancellation exception after the timer fired counts as timed out. An operation that reports its
// cancellation as a value (the endpoint's operations return a failed Result, a socket's an error code) cannot be
// told apart from one that failed on its own at that moment, so after the timer fired a value for which
// `succeeded(value)` is false counts as the timeout too; a successful one still wins. By default only a failed
// Result is such a value.
template <class T, class Rep, class Period, class Succeeded>
boost::asio::awaitable<TimeoutResult<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::duration<Rep, Period> limit, Succeeded succeeded) {
  namespace ex = boost::asio::experimental;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
  auto [order, e, r, timer_ec] =
      co_await ex::make_parallel_group(
          boost::asio::co_spawn(executor, detail::as_optional(std::move(op)), boost::asio::deferred),
          timer.async_wait(boost::asio::deferred))
          .async_wait(ex::wait_for_one(), boost::asio::deferred);
  bool expired = !timer_ec && order[0] == 1;
  if (!e) {
    if constexpr (std::is_void_v<T>) {
      co_return true;
    } else {
      if (expired && !succeeded(std::as_const(*r))) co_return std::nullopt;
      co_return std::move(*r);
    }
  }
  if (expired && is_cancellation(e)) co_return TimeoutResult<T>{};
  std::rethrow_exception(e);
}

// The usual case: only a failed Result after the deadline is taken for the timeout.
template <class T, class Rep, class Period>
boost::asio::awaitable<TimeoutResult<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::duration<Rep, Period> limit) {
  return with_timeout(std::move(op), limit, detail::succeeded_by_default<RaceValue<T>>);
}

// Runs `op` on a new strand placed from `ex` (see WorkerPlacement) and returns its outcome; cancelling the caller
// cancels `op`. What `op` starts (a connection it dials, a task it spawns) is placed from that strand, so it can be
// kept on the thread of the work it belongs with.
template <class T>
boost::asio::awaitable<T> run_placed(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> op) {
  auto result = co_await boost::asio::co_spawn(make_io_strand(ex), detail::as_optional(std::move(op)),
                                               boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

// Cancellable: cancellation throws operation_aborted.
template <class Rep, class Period>
boost::asio::awaitable<void> sleep_for(std::chrono::duration<Rep, Period> d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace quillet::util
