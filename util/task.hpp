// A spawned coroutine with a handle: abort it, await its end, or let it run on its own.
//
// Every task runs on a strand of its own. Asio's cancellation signals and slots are not thread-safe, and a
// multi-threaded io_context may otherwise run the task's code on one thread while another emits the cancellation;
// on the strand the task's code and abort() take turns. Coroutines that the task starts with this_coro::executor
// (race, with_timeout) share that strand, which is what keeps their cancellation safe too; a task spawned from
// inside a task gets a fresh strand on the same io_context, not a strand nested in its parent's.
//
// Cancellation is cooperative: abort() makes the awaited operation fail with operation_aborted (an exception with
// use_awaitable), and the task ends when that exception leaves its body. A task that awaits something that cannot
// be cancelled keeps running until that completes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "util/io_executor.hpp"
#include "util/wait_queue.hpp"

namespace quillet::util {

// Whether an exception is the end of an operation that was cancelled.
bool is_cancellation(const std::exception_ptr& e);

class AbortableTask {
  struct Shared;

 public:
  using Strand = IoStrand;

  // An empty handle: abort() and detach() do nothing, join() returns at once.
  AbortableTask() = default;
  AbortableTask(AbortableTask&&) noexcept = default;
  AbortableTask& operator=(AbortableTask&& other) noexcept {
    if (this != &other) {
      detach();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  // Dropping the handle lets the task run on.
  ~AbortableTask() { detach(); }

  // Starts `body` (an awaitable<void> or a callable returning one; the callable is kept alive while it runs) on a
  // new strand of `ex`'s io_context.
  template <class Body>
  static AbortableTask spawn(const boost::asio::any_io_executor& ex, Body&& body) {
    // Spawned from a strand (another task's, or the host's main task's), a task still gets one of its own.
    Strand strand = make_io_strand(ex);
    auto shared = std::make_shared<Shared>(strand);
    boost::asio::co_spawn(strand, std::forward<Body>(body),
                          boost::asio::bind_cancellation_slot(shared->signal.slot(),
                                                              boost::asio::bind_executor(strand, OnDone{shared})));
    return AbortableTask(std::move(shared));
  }

  // Asks the task to stop: emitted on the task's strand, so safe from any thread; at most once has an effect.
  void abort();
  // Waits for the end of the task. An abort is not an error; any other exception that ended the task is rethrown
  // here. Cancelling the waiter throws operation_aborted and leaves the task running.
  boost::asio::awaitable<void> join();
  bool is_finished() const;
  // Gives up the handle; the task runs on, and an exception that ends it is logged instead of rethrown.
  void detach();
  bool valid() const { return shared_ != nullptr; }

 private:
  struct Shared : detail::WaitQueue<> {
    using detail::WaitQueue<>::pop;
    using detail::WaitQueue<>::park;
    using detail::WaitQueue<>::mutex_;

    explicit Shared(Strand s) : strand(std::move(s)) {}
    // The body ended (or, with `dropped`, its frame was destroyed with the io_context before it ended).
    void finish(std::exception_ptr e, bool dropped);

    // Dropped when the task ends: a strand must not outlive its io_context, and a handle may.
    std::optional<Strand> strand GUARDED_BY(mutex_);
    boost::asio::cancellation_signal signal;  // touched only on the strand
    bool done GUARDED_BY(mutex_) = false;
    bool abort_requested GUARDED_BY(mutex_) = false;
    bool detached GUARDED_BY(mutex_) = false;
    bool failure_seen GUARDED_BY(mutex_) = false;
    std::exception_ptr failure GUARDED_BY(mutex_);  // an exception other than cancellation
  };

  // The completion handler; if Asio destroys it unrun (io_context gone), joiners are still released.
  struct OnDone {
    std::shared_ptr<Shared> shared;
    OnDone(std::shared_ptr<Shared> s) : shared(std::move(s)) {}  // NOLINT
    OnDone(OnDone&&) noexcept = default;
    OnDone& operator=(OnDone&&) = delete;
    ~OnDone() {
      if (shared) shared->finish(nullptr, /*dropped=*/true);
    }
    void operator()(std::exception_ptr e) {
      auto s = std::move(shared);
      s->finish(std::move(e), /*dropped=*/false);
    }
  };

  explicit AbortableTask(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

// A task handle that aborts its task when it goes out of scope (the task may still be unwinding then).
class ScopedTask {
 public:
  ScopedTask() = default;
  explicit ScopedTask(AbortableTask task) : task_(std::move(task)) {}
  ScopedTask(ScopedTask&&) noexcept = default;
  ScopedTask& operator=(ScopedTask&& other) noexcept {
    if (this != &other) {
      task_.abort();
      task_ = std::move(other.task_);
    }
    return *this;
  }
  ~ScopedTask() { task_.abort(); }

  template <class Body>
  static ScopedTask spawn(const boost::asio::any_io_executor& ex, Body&& body) {
    return ScopedTask(AbortableTask::spawn(ex, std::forward<Body>(body)));
  }

  AbortableTask& task() { return task_; }
  void abort() { task_.abort(); }
  boost::asio::awaitable<void> join() { return task_.join(); }
  bool is_finished() const { return task_.is_finished(); }
  // Lets the task outlive this handle.
  AbortableTask release() { return std::move(task_); }

 private:
  AbortableTask task_;
};

}  // namespace quillet::util
