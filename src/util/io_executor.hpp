// Finding the io_context executor behind a type-erased one, so strands can be built over the concrete type.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

#include <optional>
#include <stdexcept>
#include <utility>

namespace quillet::util {

using IoExecutor = boost::asio::io_context::executor_type;
// The io_context executor that marks what it is handed as the continuation of the running handler: posted from a
// thread of the io_context, it goes to that thread's own queue and runs there next, instead of waking another
// thread for it.
using IoContinuationExecutor =
    decltype(boost::asio::prefer(std::declval<IoExecutor>(), boost::asio::execution::relationship.continuation));
// Strands over the concrete io_context executor. Over the type-erased any_io_executor, every handler a strand runs
// queries its properties through the type erasure, which heap-allocates each non-scalar answer: several
// allocations for every packet and datagram.
//
// A strand's turns are continuations: a packet handed to a connection, the wake-up of a reader it has data for,
// a task resumed by an operation's end all run on the thread that handed them over, while it is still hot, rather
// than costing a wake-up and a hand-off to an idle thread. Work still spreads over the threads wherever the
// reactor hands out I/O events, and wherever work is posted to the plain executor.
using IoStrand = boost::asio::strand<IoContinuationExecutor>;

// The plain io_context executor `ex` holds: plain, tracking work, marking continuations, or inside a strand. None
// for an executor of any other context.
inline std::optional<IoExecutor> find_io_executor(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (const auto* io = ex.target<IoExecutor>()) return *io;
  using Tracked = decltype(asio::prefer(std::declval<IoExecutor>(), asio::execution::outstanding_work.tracked));
  if (const auto* io = ex.target<Tracked>()) return asio::prefer(*io, asio::execution::outstanding_work.untracked);
  if (const auto* io = ex.target<IoContinuationExecutor>())
    return asio::prefer(*io, asio::execution::relationship.fork);
  if (const auto* strand = ex.target<IoStrand>())
    return asio::prefer(strand->get_inner_executor(), asio::execution::relationship.fork);
  if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    return find_io_executor(strand->get_inner_executor());
  return std::nullopt;
}

// A new strand over the io_context behind `ex` (never nested in a strand `ex` may be).
inline IoStrand make_io_strand(const boost::asio::any_io_executor& ex) {
  if (auto io = find_io_executor(ex))
    return boost::asio::make_strand(boost::asio::prefer(*io, boost::asio::execution::relationship.continuation));
  throw std::invalid_argument("a strand needs an io_context executor");
}

}  // namespace quillet::util
