// Awaitable operations that run against state confined to a strand.
//
// An operation is an `attempt` run on the strand: it either produces the result or names the WaitList to park
// in; parked operations are re-attempted when their list is woken. Each operation honours per-operation
// cancellation (the cancel request is posted to the strand, so it never races the attempt) and completes
// through the awaiting coroutine's executor, so no caller code ever runs inside the strand. Starting and completing
// are deferred rather than posted: the strand's turn and the caller's resumption follow on the same thread, where
// the connection's state is still in the cache, instead of waking another thread for each.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/io_executor.hpp"

namespace vesk::detail {

namespace asio = boost::asio;
// Strands (and their timers) over the concrete io_context executor: see util/io_executor.hpp.
using Strand = quillet::util::IoStrand;
using StrandTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>;
using quillet::util::find_io_executor;
using quillet::util::make_io_strand;
using quillet::util::make_local_strand;

// Hands a list's items over whole while the list keeps the capacity `spare` had, so a list that is filled and
// emptied every turn allocates only while it grows. Give the taken vector back with `recycle` once done with it.
template <class T>
std::vector<T> take_all(std::vector<T>& list, std::vector<T>& spare) {
  std::vector<T> out;
  out.swap(spare);
  out.swap(list);
  return out;
}
template <class T>
void recycle(std::vector<T>& used, std::vector<T>& spare) {
  used.clear();
  if (used.capacity() > spare.capacity()) spare.swap(used);
}

class ParkedOp {
 public:
  virtual ~ParkedOp() = default;
  // Both run on the strand.
  virtual void retry() = 0;
  virtual void cancel() = 0;
};

// Operations waiting for one condition; strand-confined.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  void park(std::shared_ptr<ParkedOp> op) { ops_.push_back(std::move(op)); }
  void remove(const ParkedOp* op) {
    auto it = std::find_if(ops_.begin(), ops_.end(), [op](const auto& p) { return p.get() == op; });
    if (it != ops_.end()) ops_.erase(it);
  }
  // Re-attempts every parked operation; those that must still wait park again.
  void wake_all() {
    if (ops_.empty()) return;
    auto ops = take_all(ops_, spare_);
    for (auto& op : ops) op->retry();
    recycle(ops, spare_);
  }
  bool empty() const { return ops_.empty(); }

 private:
  std::vector<std::shared_ptr<ParkedOp>> ops_;
  std::vector<std::shared_ptr<ParkedOp>> spare_;
};

// What an attempt returns: the result, or the list to wait in.
template <class T>
struct Attempt {
  std::optional<T> value;
  WaitList* wait = nullptr;
  static Attempt done(T v) { return Attempt{std::optional<T>(std::move(v)), nullptr}; }
  static Attempt park(WaitList& w) { return Attempt{std::nullopt, &w}; }
};

template <class T, class Fn, class OnCancel, class Handler>
class StrandOp final : public ParkedOp, public std::enable_shared_from_this<StrandOp<T, Fn, OnCancel, Handler>> {
 public:
  StrandOp(Strand strand, Fn fn, OnCancel on_cancel, Handler handler)
      : strand_(std::move(strand)), fn_(std::move(fn)), on_cancel_(std::move(on_cancel)),
        handler_(std::move(handler)) {}

  void start() {
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      std::weak_ptr<StrandOp> weak = this->shared_from_this();
      Strand strand = strand_;
      // Runs wherever the cancellation is emitted; it only posts, and is harmless after completion.
      slot.assign([weak, strand](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none)
          return;
        asio::post(strand, [weak] {
          if (auto op = weak.lock()) op->cancel();
        });
      });
    }
    asio::defer(strand_, [self = this->shared_from_this()] { self->retry(); });
  }

  void retry() override {
    if (!handler_) return;
    parked_in_ = nullptr;
    Attempt<T> a = fn_();
    if (a.value) return complete(std::move(*a.value));
    parked_in_ = a.wait;
    a.wait->park(this->shared_from_this());
  }

  void cancel() override {
    if (!handler_) return;
    if (parked_in_) {
      WaitList* w = parked_in_;
      parked_in_ = nullptr;
      auto keep = this->shared_from_this();
      w->remove(this);
    }
    complete(on_cancel_());
  }

 private:
  void complete(T value) {
    Handler h = std::move(*handler_);
    handler_.reset();
    auto ex = asio::get_associated_executor(h, strand_);
    if constexpr (std::is_same_v<T, std::monostate>) {
      asio::defer(ex, [h = std::move(h)]() mutable { std::move(h)(); });
    } else {
      asio::defer(ex, [h = std::move(h), v = std::move(value)]() mutable { std::move(h)(std::move(v)); });
    }
  }

  Strand strand_;
  Fn fn_;
  OnCancel on_cancel_;
  std::optional<Handler> handler_;
  WaitList* parked_in_ = nullptr;
};

template <class T>
struct OpSignature {
  using type = void(T);
  using result = T;
};
template <>
struct OpSignature<std::monostate> {
  using type = void();
  using result = void;
};

// `fn` is called on the strand as `Attempt<T> fn()` until it yields a value; `on_cancel` gives the result of a
// cancelled operation. With T = std::monostate the awaitable yields void.
template <class T, class Fn, class OnCancel>
asio::awaitable<typename OpSignature<T>::result> strand_op(Strand strand, Fn fn, OnCancel on_cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, typename OpSignature<T>::type>(
      [](auto handler, Strand strand, Fn fn, OnCancel on_cancel) {
        using Op = StrandOp<T, Fn, OnCancel, std::decay_t<decltype(handler)>>;
        // From the thread's cache of freed blocks: one of these is made for every read, write and datagram.
        auto op = std::allocate_shared<Op>(asio::recycling_allocator<Op>(), std::move(strand), std::move(fn),
                                           std::move(on_cancel), std::move(handler));
        op->start();
      },
      asio::use_awaitable, std::move(strand), std::move(fn), std::move(on_cancel));
}

}  // namespace vesk::detail
