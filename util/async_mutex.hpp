// An async mutex: waiters get the lock strictly in the order they asked for it; a waiter that is cancelled leaves
// the queue without ever holding the lock. The guard may outlive the mutex object.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "util/wait_queue.hpp"

namespace quillet::util {

class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    // Releases early; the guard then owns nothing.
    void unlock() {
      if (auto s = std::move(state_)) s->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}

  // Cancellation throws boost::system::system_error (operation_aborted); the lock is then not held.
  boost::asio::awaitable<Guard> lock() {
    // A free lock is taken at once: only a queued one needs the hand-off through the executor that a waiter's
    // completion takes. (A cancelled caller never gets here: its co_await of this coroutine already throws.)
    if (std::optional<Guard> free = try_lock()) co_return std::move(*free);
    std::shared_ptr<State> state = state_;
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(boost::system::error_code, Guard)>(
        [&state](auto handler) {
          Lock lock(state->mutex_);
          if (!state->locked_ && !state->has_waiters()) {
            state->locked_ = true;
            State::complete(State::make_waker(std::move(handler)), Guard(state));
            return;
          }
          state->park(std::move(handler));
        },
        boost::asio::use_awaitable);
  }

  // The lock when it is free and nobody is queued for it.
  std::optional<Guard> try_lock() {
    Lock lock(state_->mutex_);
    if (state_->locked_ || state_->has_waiters()) return std::nullopt;
    state_->locked_ = true;
    return Guard(state_);
  }

  bool is_locked() const {
    Lock lock(state_->mutex_);
    return state_->locked_;
  }

 private:
  struct State : detail::WaitQueue<Guard> {
    using detail::WaitQueue<Guard>::pop;
    using detail::WaitQueue<Guard>::park;
    using detail::WaitQueue<Guard>::has_waiters;
    using detail::WaitQueue<Guard>::mutex_;

    // Hands the lock straight to the oldest waiter, so nobody can overtake the queue.
    void release() {
      Waker next;
      {
        Lock lock(mutex_);
        next = pop();
        if (!next) {
          locked_ = false;
          return;
        }
      }
      auto self = std::static_pointer_cast<State>(shared_from_this());
      complete(std::move(next), Guard(std::move(self)));
    }

    bool locked_ GUARDED_BY(mutex_) = false;
  };

  std::shared_ptr<State> state_;
};

}  // namespace quillet::util
