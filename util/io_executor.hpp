// Finding the io_context executor behind a type-erased one, so strands can be built over the concrete type, and
// placing new work over the run time's threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quillet::util {

using IoExecutor = boost::asio::io_context::executor_type;
// Strands over the concrete io_context executor. Over the type-erased any_io_executor, every handler a strand runs
// queries its properties through the type erasure, which heap-allocates each non-scalar answer: several
// allocations for every packet and datagram.
//
// The strands made here mark their turns as continuations (a run-time property of the executor, not part of its
// type): a packet handed to a connection, the wake-up of a reader it has data for, a task resumed by an
// operation's end all run on the thread that handed them over, while it is still hot, rather than costing a
// wake-up and a hand-off to an idle thread of the same io_context.
using IoStrand = boost::asio::strand<IoExecutor>;

// The plain io_context executor `ex` holds: plain, tracking work, marking continuations, or inside a strand. None
// for an executor of any other context. Plain: work handed to it is new work, never a continuation.
inline std::optional<IoExecutor> find_io_executor(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  constexpr auto fork = asio::execution::relationship.fork;
  if (const auto* io = ex.target<IoExecutor>()) return asio::prefer(*io, fork);
  using Tracked = decltype(asio::prefer(std::declval<IoExecutor>(), asio::execution::outstanding_work.tracked));
  if (const auto* io = ex.target<Tracked>())
    return asio::prefer(*io, asio::execution::outstanding_work.untracked, fork);
  if (const auto* strand = ex.target<IoStrand>()) return asio::prefer(strand->get_inner_executor(), fork);
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    return find_io_executor(strand->get_inner_executor());
  return std::nullopt;
}

class WorkerPlacement;

namespace detail {
// Which placement, if any, a context belongs to. A service of the context itself, so that each run time (and each
// test) carries its own placement and two of them in one process never see each other's.
class PlacementSlot : public boost::asio::execution_context::service {
 public:
  using key_type = PlacementSlot;
  static inline boost::asio::execution_context::id id;
  explicit PlacementSlot(boost::asio::execution_context& context) : service(context) {}
  std::atomic<WorkerPlacement*> placement{nullptr};

 private:
  void shutdown() override {}
};
}  // namespace detail

// Where new work goes in a run time with one io_context per thread: the main thread's context keeps only what is
// started on it directly, and work placed from it goes to the workers in turn. Work placed from a worker stays on
// that worker, so the tasks that serve one connection share its thread and hand each other packets without waking
// another thread. Building it hands it to the main context and to every worker's, before the workers start; it
// goes away after they have stopped and before the contexts do. Work placed from a context it was not handed to
// (tests, a run time of one shared io_context) stays on that context.
class WorkerPlacement {
 public:
  WorkerPlacement(boost::asio::io_context& main, std::vector<IoExecutor> workers)
      : main_(&main), workers_(std::move(workers)) {
    attach(main);
    for (const IoExecutor& worker : workers_) attach(worker.context());
  }
  WorkerPlacement(const WorkerPlacement&) = delete;
  WorkerPlacement& operator=(const WorkerPlacement&) = delete;
  ~WorkerPlacement() {
    detach(*main_);
    for (const IoExecutor& worker : workers_) detach(worker.context());
  }

  // The placement `context` was handed to, if any.
  static WorkerPlacement* of(boost::asio::execution_context& context) {
    if (!boost::asio::has_service<detail::PlacementSlot>(context)) return nullptr;
    return boost::asio::use_service<detail::PlacementSlot>(context).placement.load(std::memory_order_acquire);
  }

  // The executor new work placed from `io` runs on.
  IoExecutor place(const IoExecutor& io) {
    if (&io.context() != main_) return io;
    return next_worker().value_or(io);
  }
  // The workers in turn; the one after it when the turn falls on `avoid`'s and there is another.
  std::optional<IoExecutor> next_worker(const boost::asio::execution_context* avoid = nullptr) {
    if (workers_.empty()) return std::nullopt;
    const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed);
    const IoExecutor& chosen = workers_[turn % workers_.size()];
    if (&chosen.context() == avoid && workers_.size() > 1) return workers_[(turn + 1) % workers_.size()];
    return chosen;
  }

 private:
  void attach(boost::asio::execution_context& context) {
    boost::asio::use_service<detail::PlacementSlot>(context).placement.store(this, std::memory_order_release);
  }
  // Only its own: a context handed on to a later placement keeps that one.
  void detach(boost::asio::execution_context& context) {
    WorkerPlacement* self = this;
    boost::asio::use_service<detail::PlacementSlot>(context).placement.compare_exchange_strong(
        self, nullptr, std::memory_order_acq_rel);
  }

  boost::asio::io_context* main_;
  std::vector<IoExecutor> workers_;
  std::atomic<std::size_t> next_{0};
};

inline IoExecutor require_io_executor(const boost::asio::any_io_executor& ex) {
  if (auto io = find_io_executor(ex)) return *io;
  throw std::invalid_argument("a strand needs an io_context executor");
}

// The io_context executor that work placed from `ex` runs on (see WorkerPlacement).
inline IoExecutor placed_executor(const boost::asio::any_io_executor& ex) {
  IoExecutor io = require_io_executor(ex);
  if (WorkerPlacement* placement = WorkerPlacement::of(io.context())) return placement->place(io);
  return io;
}

// The next worker in turn other than `ex`'s own (unless it is the only one): for work that should not share its
// spawner's thread. At high packet rates one thread cannot carry both a connection and the local UDP traffic it
// feeds (each send on loopback or a fast link also pays the receiver's delivery), so datagram forwarding gets a
// thread of its own.
inline IoExecutor spread_executor(const boost::asio::any_io_executor& ex) {
  IoExecutor io = require_io_executor(ex);
  if (WorkerPlacement* placement = WorkerPlacement::of(io.context()))
    return placement->next_worker(&io.context()).value_or(io);
  return io;
}

inline IoStrand strand_over(const IoExecutor& io) {
  return boost::asio::make_strand(boost::asio::prefer(io, boost::asio::execution::relationship.continuation));
}

// A new strand for new work placed from `ex` (never nested in a strand `ex` may be).
inline IoStrand make_io_strand(const boost::asio::any_io_executor& ex) { return strand_over(placed_executor(ex)); }

// A new strand over the very io_context behind `ex`, for state that belongs with its owner's thread.
inline IoStrand make_local_strand(const boost::asio::any_io_executor& ex) {
  return strand_over(require_io_executor(ex));
}

}  // namespace quillet::util
