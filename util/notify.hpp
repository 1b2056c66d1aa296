// A wake-up signal between tasks: notify_one() wakes the oldest waiter or, when none waits, leaves one permit that
// the next notified() takes at once; notify_waiters() wakes every current waiter and leaves no permit.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "util/wait_queue.hpp"

namespace quillet::util {

class Notify {
 public:
  Notify() : state_(std::make_shared<State>()) {}

  void notify_one() {
    State::Waker h;
    {
      Lock lock(state_->mutex_);
      h = state_->pop();
      if (!h) state_->permit_ = true;
    }
    if (h) State::complete(std::move(h));
  }

  void notify_waiters() {
    std::vector<State::Waker> woken;
    {
      Lock lock(state_->mutex_);
      while (State::Waker h = state_->pop()) woken.push_back(std::move(h));
    }
    for (auto& h : woken) State::complete(std::move(h));
  }

  // Cancellation throws boost::system::system_error (operation_aborted) and consumes nothing.
  boost::asio::awaitable<void> notified() {
    std::shared_ptr<State> state = state_;  // the frame keeps the state alive, not `this`
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
        [&state](auto handler) {
          Lock lock(state->mutex_);
          if (state->permit_) {
            state->permit_ = false;
            State::complete(State::make_waker(std::move(handler)));
            return;
          }
          state->park(std::move(handler));
        },
        boost::asio::use_awaitable);
  }

 private:
  struct State : detail::WaitQueue<> {
    using detail::WaitQueue<>::pop;
    using detail::WaitQueue<>::park;
    using detail::WaitQueue<>::mutex_;
    bool permit_ GUARDED_BY(mutex_) = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillet::util
