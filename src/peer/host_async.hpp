// Small async helpers of the host role: a time limit that tolerates operations which report their own
// cancellation as a value, a fair race of two pieces of work, and the cancellation check the loops use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include "util/task.hpp"

namespace quillet::peer::detail {

bool coin_flip();

// Whether the awaiting coroutine has been asked to stop.
inline boost::asio::awaitable<bool> cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Endpoint operations may answer a cancellation with an error value instead of an exception; loops call this
// after such an error so that a cancelled loop ends by the exception its racer expects.
inline boost::asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

template <class T>
boost::asio::awaitable<std::optional<T>> wrap_optional(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// Runs `op` for at most `limit`. Nothing when the limit passed first; an operation that has succeeded
// (`succeeded(value)`) by the time the timer fires still counts, since the operation is polled before the timer.
// After the timer fired, a failure is taken for the cancellation it most likely is.
template <class T, class Succeeded>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> op,
                                                std::chrono::steady_clock::duration limit, Succeeded succeeded) {
  namespace ex = boost::asio::experimental;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor, limit);
  auto [order, e, r, timer_ec] =
      co_await ex::make_parallel_group(
          boost::asio::co_spawn(executor, wrap_optional(std::move(op)), boost::asio::deferred),
          timer.async_wait(boost::asio::deferred))
          .async_wait(ex::wait_for_one(), boost::asio::deferred);
  const bool timer_first = order[0] == 1 && !timer_ec;
  if (e) {
    if (timer_first && util::is_cancellation(e)) co_return std::nullopt;
    std::rethrow_exception(e);
  }
  if (timer_first && !succeeded(*r)) co_return std::nullopt;
  co_return std::move(*r);
}

// The usual case: an operation returning a Result.
template <class R>
boost::asio::awaitable<std::optional<R>> within(boost::asio::awaitable<R> op,
                                                std::chrono::steady_clock::duration limit) {
  return within(std::move(op), limit, [](const R& r) { return r.ok(); });
}

// Races two pieces of work fairly: which one is started first is chosen at random, and when both have finished
// by the time the race is decided, the winner is chosen at random. The loser is cancelled at once; it must end
// by a cancellation exception when it did not finish on its own. Index 0 is `a`, 1 is `b`.
template <class Executor, class A, class B>
boost::asio::awaitable<std::variant<A, B>> fair_race(Executor executor, boost::asio::awaitable<A> a,
                                                     boost::asio::awaitable<B> b) {
  namespace ex = boost::asio::experimental;
  std::exception_ptr ea, eb;
  std::optional<A> ra;
  std::optional<B> rb;
  std::size_t first = 0;
  if (coin_flip()) {
    auto [order, e0, r0, e1, r1] =
        co_await ex::make_parallel_group(
            boost::asio::co_spawn(executor, wrap_optional(std::move(a)), boost::asio::deferred),
            boost::asio::co_spawn(executor, wrap_optional(std::move(b)), boost::asio::deferred))
            .async_wait(ex::wait_for_one(), boost::asio::deferred);
    first = order[0];
    ea = e0, ra = std::move(r0), eb = e1, rb = std::move(r1);
  } else {
    auto [order, e0, r0, e1, r1] =
        co_await ex::make_parallel_group(
            boost::asio::co_spawn(executor, wrap_optional(std::move(b)), boost::asio::deferred),
            boost::asio::co_spawn(executor, wrap_optional(std::move(a)), boost::asio::deferred))
            .async_wait(ex::wait_for_one(), boost::asio::deferred);
    first = order[0] == 0 ? 1 : 0;
    eb = e0, rb = std::move(r0), ea = e1, ra = std::move(r1);
  }
  const bool a_done = !ea || !util::is_cancellation(ea);
  const bool b_done = !eb || !util::is_cancellation(eb);
  std::size_t winner = first;
  if (a_done && b_done) winner = coin_flip() ? 0 : 1;
  if (winner == 0) {
    if (ea) std::rethrow_exception(ea);
    co_return std::variant<A, B>(std::in_place_index<0>, std::move(*ra));
  }
  if (eb) std::rethrow_exception(eb);
  co_return std::variant<A, B>(std::in_place_index<1>, std::move(*rb));
}

// The same on the caller's executor.
template <class A, class B>
boost::asio::awaitable<std::variant<A, B>> fair_race(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return co_await fair_race(executor, std::move(a), std::move(b));
}

}  // namespace quillet::peer::detail
