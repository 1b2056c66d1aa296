// A watch channel: one sender publishes the latest value, any number of receivers see it and wait for newer ones.
// Every value carries a version; a receiver remembers the version it has seen, so a change made between two waits
// is never missed (intermediate values may be skipped: only the newest counts).
//
//   auto [tx, rx] = util::Watch<int>::channel(0);
//   tx.send(1);                          // from any thread, sync or async code
//   while (co_await rx.changed()) use(rx.current());
//
// The channel is thread-safe; one receiver object belongs to one task at a time (copy it for another task).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "util/wait_queue.hpp"

namespace quillet::util {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState : WaitQueue<> {
  using WaitQueue<>::pop;
  using WaitQueue<>::park;
  using WaitQueue<>::mutex_;

  explicit WatchState(T initial) : value(std::make_shared<const T>(std::move(initial))) {}

  // Wakes every waiter; they re-check the version themselves.
  void wake_all() {
    std::vector<Waker> woken;
    {
      Lock lock(mutex_);
      while (Waker h = pop()) woken.push_back(std::move(h));
    }
    for (auto& h : woken) complete(std::move(h));
  }

  std::shared_ptr<const T> value GUARDED_BY(mutex_);
  std::uint64_t version GUARDED_BY(mutex_) = 0;
  bool closed GUARDED_BY(mutex_) = false;  // the sender is gone
  std::size_t receivers GUARDED_BY(mutex_) = 0;
};

}  // namespace detail

template <class T>
struct Watch {
  using Sender = WatchSender<T>;
  using Receiver = WatchReceiver<T>;

  // A new channel holding `initial`, which the first receiver counts as seen.
  static std::pair<Sender, Receiver> channel(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {Sender(state), Receiver(state, 0)};
  }
};

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  // Receivers see the end once they have seen the last value.
  ~WatchSender() { close(); }

  // Publishes a new value, whether or not anyone receives it.
  void send(T value) {
    auto v = std::make_shared<const T>(std::move(value));
    {
      Lock lock(state_->mutex_);
      state_->value = std::move(v);
      ++state_->version;
    }
    state_->wake_all();
  }

  // Changes the value in place through `modify(T&) -> bool`; receivers are told only when it returns true.
  template <class F>
  bool send_if_modified(F&& modify) {
    bool changed;
    {
      Lock lock(state_->mutex_);
      T copy = *state_->value;
      changed = std::forward<F>(modify)(copy);
      if (changed) {
        state_->value = std::make_shared<const T>(std::move(copy));
        ++state_->version;
      }
    }
    if (changed) state_->wake_all();
    return changed;
  }

  std::shared_ptr<const T> borrow() const {
    Lock lock(state_->mutex_);
    return state_->value;
  }

  // A new receiver that counts the current value as seen.
  WatchReceiver<T> subscribe() const {
    Lock lock(state_->mutex_);
    return WatchReceiver<T>(state_, state_->version, /*locked=*/true);
  }

  std::size_t receiver_count() const {
    Lock lock(state_->mutex_);
    return state_->receivers;
  }

 private:
  friend struct Watch<T>;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    {
      Lock lock(state_->mutex_);
      state_->closed = true;
    }
    state_->wake_all();
    state_.reset();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  // A copy starts with the same seen version as the original.
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { attach(); }
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() { detach(); }

  // The newest value, now counted as seen.
  T current() { return *borrow(); }
  std::shared_ptr<const T> borrow() {
    Lock lock(state_->mutex_);
    seen_ = state_->version;
    return state_->value;
  }
  // The newest value without counting it as seen.
  std::shared_ptr<const T> peek() const {
    Lock lock(state_->mutex_);
    return state_->value;
  }

  bool has_changed() const {
    Lock lock(state_->mutex_);
    return state_->version != seen_;
  }
  bool is_closed() const {
    Lock lock(state_->mutex_);
    return state_->closed;
  }

  // True as soon as a version newer than the one seen exists (returning at once if it already does) and counts it
  // as seen; false when the sender is gone and nothing newer is left. Cancellation throws
  // boost::system::system_error (operation_aborted) and leaves the seen version as it was.
  boost::asio::awaitable<bool> changed() {
    std::shared_ptr<detail::WatchState<T>> state = state_;  // the frame keeps the state alive
    while (true) {
      {
        Lock lock(state->mutex_);
        if (state->version != seen_) {
          seen_ = state->version;
          co_return true;
        }
        if (state->closed) co_return false;
      }
      std::uint64_t seen = seen_;
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
          [&state, seen](auto handler) {
            Lock lock(state->mutex_);
            // Checked again under the lock the sender takes, so a send between the check above and here wakes us.
            if (state->version != seen || state->closed) {
              detail::WatchState<T>::complete(detail::WatchState<T>::make_waker(std::move(handler)));
              return;
            }
            state->park(std::move(handler));
          },
          boost::asio::use_awaitable);
    }
  }

  // The first value (the current one included) for which `pred(const T&)` holds, counted as seen; nothing when the
  // sender goes away first.
  template <class Pred>
  boost::asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    while (true) {
      std::shared_ptr<const T> v = borrow();
      if (pred(*v)) co_return std::optional<T>(*v);
      // changed() reports a last unseen value before the end, so nothing newer than `v` is left here.
      if (!co_await changed()) co_return std::nullopt;
    }
  }

 private:
  friend struct Watch<T>;
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen, bool locked = false)
      : state_(std::move(state)), seen_(seen) {
    if (locked) {
      ++state_->receivers;
    } else {
      attach();
    }
  }
  void attach() {
    Lock lock(state_->mutex_);
    ++state_->receivers;
  }
  void detach() {
    if (!state_) return;
    Lock lock(state_->mutex_);
    --state_->receivers;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

}  // namespace quillet::util
