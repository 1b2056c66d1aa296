// The machinery under every async primitive here (notify, watch, mutex, task join): a FIFO of suspended
// operations that is safe with a multi-threaded io_context, per-operation cancellation and the io_context being
// destroyed while operations are still waiting.
//
// Why each piece exists:
// - A waiter's completion is always posted to the waiter's own executor, never run inline, so a notifier may hold
//   its lock and a coroutine is never resumed on the notifier's stack.
// - A cancelled waiter leaves the queue at once; a loop of "wait or time out" therefore does not grow it.
// - Asio destroys only the handlers it queued itself when an io_context goes away. A handler parked here would keep
//   its coroutine frame (and whatever that frame owns) alive forever, so every waiter is also registered with a
//   service of its executor's execution context, whose shutdown drops the parked handlers unrun.
//
// g++ 12 destroys a lambda temporary (and any aggregate temporary) that appears in a full-expression containing
// co_await twice. The initiation lambdas handed to async_initiate therefore capture only references and plain
// values, never a shared_ptr by value.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>

#include "util/thread_annotations.hpp"

#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

namespace quillet::util::detail {

// One parked operation as the execution context sees it.
class Parked {
 public:
  virtual ~Parked() = default;
  // The context is going away: drop the handler without running it.
  virtual void abandon() = 0;
};

// The parked operations of one execution context.
class ParkedRegistry {
 public:
  // False once the context has shut down: the caller must not park.
  bool add(const std::shared_ptr<Parked>& op);
  void remove(Parked* op);
  void shutdown();

 private:
  Mutex mutex_;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::unordered_map<Parked*, std::weak_ptr<Parked>> parked_ GUARDED_BY(mutex_);
};

class ParkedService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit ParkedService(boost::asio::execution_context& ctx)
      : service(ctx), registry_(std::make_shared<ParkedRegistry>()) {}
  const std::shared_ptr<ParkedRegistry>& registry() const { return registry_; }

 private:
  void shutdown() override { registry_->shutdown(); }
  std::shared_ptr<ParkedRegistry> registry_;
};

template <class Executor>
std::shared_ptr<ParkedRegistry> registry_for(const Executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return boost::asio::use_service<ParkedService>(ctx).registry();
}

// A primitive's shared state derives from this and guards its own fields with `mutex_`. Completion arguments after
// the error code are `Args...`; a cancelled or abandoned waiter gets default-constructed ones.
template <class... Args>
class WaitQueue : public std::enable_shared_from_this<WaitQueue<Args...>> {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, Args...)>;

  // A parked handler with the executor it must run on (the type-erased handler's own executor cannot post).
  struct Waker {
    Handler handler;
    boost::asio::any_io_executor executor;

    Waker() = default;
    Waker(Handler h, boost::asio::any_io_executor ex) : handler(std::move(h)), executor(std::move(ex)) {}
    Waker(Waker&&) noexcept = default;
    // any_completion_handler's own move assignment in Boost 1.81 wraps the source instead of taking it over.
    Waker& operator=(Waker&& other) noexcept {
      Handler taken(std::move(other.handler));
      handler.swap(taken);
      executor = std::move(other.executor);
      return *this;
    }
    explicit operator bool() const { return static_cast<bool>(handler); }
  };

  virtual ~WaitQueue() = default;

  template <class H>
  static Waker make_waker(H&& handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    return Waker{Handler(std::forward<H>(handler)), boost::asio::any_io_executor(ex)};
  }

  // Completes a waiter with success: its handler is posted to its executor, never run on this stack, so it is safe
  // with `mutex_` held.
  static void complete(Waker waker, Args... args) {
    finish(std::move(waker), boost::system::error_code{}, std::move(args)...);
  }

 protected:
  class Node;
  using List = std::list<std::shared_ptr<Node>>;

  class Node final : public Parked {
   public:
    Mutex mutex;
    Waker waker GUARDED_BY(mutex);  // empty once taken
    std::weak_ptr<WaitQueue> owner;
    std::shared_ptr<ParkedRegistry> registry;
    typename List::iterator pos;  // guarded by the owner's mutex_
    bool queued = false;          // guarded by the owner's mutex_

    // Leaves the queue and takes the handler if nobody took it first.
    Waker detach() {
      if (auto o = owner.lock()) {
        Lock lock(o->mutex_);
        if (queued) {
          o->queue_.erase(pos);
          queued = false;
        }
      }
      Waker w;
      {
        Lock lock(mutex);
        w = std::move(waker);
      }
      if (registry) registry->remove(this);
      return w;
    }

    void abandon() override {
      Waker w = detach();
      // `w` dies here, outside every lock: its coroutine frame may unwind into this very primitive.
    }
  };

  struct Canceller {
    std::weak_ptr<Node> node;
    void operator()(boost::asio::cancellation_type_t) const {
      if (auto n = node.lock()) {
        if (Waker w = n->detach()) finish(std::move(w), boost::asio::error::operation_aborted, Args{}...);
      }
    }
  };

  // With `mutex_` held: parks an operation's handler at the back of the queue.
  template <class H>
  void park(H&& handler) REQUIRES(mutex_) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto node = std::make_shared<Node>();
    node->owner = this->weak_from_this();
    Waker waker = make_waker(std::forward<H>(handler));
    node->registry = registry_for(waker.executor);
    {
      // Nobody else sees the node yet; the lock only keeps every access to the handler under it.
      Lock lock(node->mutex);
      node->waker = std::move(waker);
    }
    if (!node->registry->add(node)) {
      // The context is shutting down; the posted completion is destroyed with it.
      node->registry.reset();
      {
        Lock lock(node->mutex);
        waker = std::move(node->waker);
      }
      finish(std::move(waker), boost::asio::error::operation_aborted, Args{}...);
      return;
    }
    queue_.push_back(node);
    node->pos = std::prev(queue_.end());
    node->queued = true;
    if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{node});
  }

  // With `mutex_` held: the handler of the oldest waiter, empty when none waits. Complete it after unlocking.
  Waker pop() REQUIRES(mutex_) {
    while (!queue_.empty()) {
      std::shared_ptr<Node> node = std::move(queue_.front());
      queue_.pop_front();
      node->queued = false;
      Waker w;
      {
        Lock lock(node->mutex);
        w = std::move(node->waker);
      }
      if (node->registry) node->registry->remove(node.get());
      if (w) return w;
    }
    return Waker();
  }

  bool has_waiters() const REQUIRES(mutex_) { return !queue_.empty(); }

  Mutex mutex_;

 private:
  static void finish(Waker waker, boost::system::error_code ec, Args... args) {
    auto ex = std::move(waker.executor);
    boost::asio::post(ex, [h = std::move(waker.handler), ec, ... args = std::move(args)]() mutable {
      std::move(h)(ec, std::move(args)...);
    });
  }

  List queue_ GUARDED_BY(mutex_);
};

}  // namespace quillet::util::detail
