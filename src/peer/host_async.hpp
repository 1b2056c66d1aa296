// Small async helpers of the host role: the cancellation checks its loops use. Time limits and races are
// util::with_timeout and util::race.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace quillet::peer::detail {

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

}  // namespace quillet::peer::detail
