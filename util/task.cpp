/*
 * Handles the end of a task and the calls on its handle, which meet in one Shared block under its
 * mutex. finish() records the outcome once and wakes the joiners; abort() only posts a
 * cancellation to the task's strand. A failure is kept for join() to rethrow, or logged when the
 * handle is given up before anyone has seen it.
 */
#include "util/task.hpp"

#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace quillet::util {

namespace {

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A detached task's failure has no owner left to report it: it goes under the program's own target.
constexpr std::string_view unobserved_target = "quillet_p2p";

void log_unobserved(const std::exception_ptr& e) {
  QLOG_ERROR(unobserved_target, "后台任务异常结束", log::field("error", describe(e)));
}

}  // namespace

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted ||
           err.code() == boost::asio::experimental::error::channel_cancelled;
  } catch (...) {
    return false;
  }
}

void AbortableTask::Shared::finish(std::exception_ptr e, bool dropped) {
  std::vector<Waker> joiners;
  std::optional<Strand> last_strand;  // released after the lock
  std::exception_ptr unobserved;  // logged after the lock
  {
    Lock lock(mutex_);
    if (done) return;
    done = true;
    last_strand.swap(strand);
    // After an abort request even an unrelated exception is discarded, so join() returns normally.
    if (e && !dropped && !abort_requested && !is_cancellation(e)) {
      failure = std::move(e);
      if (detached) unobserved = failure;
      // With no handle left the log line counts as seen; otherwise the failure waits for join() or
      // detach().
      failure_seen = detached;
    }
    while (Waker h = pop()) joiners.push_back(std::move(h));
  }
  // The signal's handler holds the strand too. This runs on the strand, or during the io_context's shutdown when
  // nothing else runs.
  signal.slot().clear();
  if (unobserved) log_unobserved(unobserved);
  for (auto& h : joiners) complete(std::move(h));
}

void AbortableTask::abort() {
  if (!shared_) return;
  auto s = shared_;
  std::optional<Strand> strand;
  {
    Lock lock(s->mutex_);
    if (s->done || s->abort_requested) return;
    s->abort_requested = true;
    // finish() sets done and empties the strand under one lock, so a task not done still has a
    // strand to dereference below.
    strand = s->strand;
  }
  boost::asio::post(*strand, [s] {
    bool done;
    {
      Lock lock(s->mutex_);
      // The task may have ended between the post and this handler's run, so the earlier check is
      // not enough.
      done = s->done;
    }
    // After the end the signal's handler belongs to a finished coroutine: leave it alone.
    if (!done) s->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

boost::asio::awaitable<void> AbortableTask::join() {
  std::shared_ptr<Shared> s = shared_;
  if (!s) co_return;
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(boost::system::error_code)>(
      [&s](auto handler) {
        // Checking done and parking share the lock under which finish() takes the joiners out;
        // otherwise a waiter parked just after that would never wake.
        Lock lock(s->mutex_);
        if (s->done) {
          Shared::complete(Shared::make_waker(std::move(handler)));
          return;
        }
        s->park(std::move(handler));
      },
      boost::asio::use_awaitable);
  std::exception_ptr failure;
  {
    Lock lock(s->mutex_);
    failure = s->failure;
    // Keeps detach(), which the destructor also calls, from logging what a joiner has received.
    if (failure) s->failure_seen = true;
  }
  if (failure) std::rethrow_exception(failure);
}

bool AbortableTask::is_finished() const {
  if (!shared_) return true;
  Lock lock(shared_->mutex_);
  return shared_->done;
}

void AbortableTask::detach() {
  if (!shared_) return;
  auto s = std::move(shared_);
  std::exception_ptr unobserved;
  {
    Lock lock(s->mutex_);
    s->detached = true;
    // Covers a task that failed before the handle was dropped; for one still running, the detached
    // flag makes finish() log.
    if (s->failure && !s->failure_seen) {
      s->failure_seen = true;
      unobserved = s->failure;
    }
  }
  if (unobserved) log_unobserved(unobserved);
}

}  // namespace quillet::util
