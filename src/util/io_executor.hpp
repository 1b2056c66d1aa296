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
// Strands over the concrete io_context executor. Over the type-erased any_io_executor, every handler a strand runs
// queries its properties through the type erasure, which heap-allocates each non-scalar answer: several
// allocations for every packet and datagram.
using IoStrand = boost::asio::strand<IoExecutor>;

// The io_context executor `ex` holds: plain, tracking work, or inside a strand of either kind. None for an executor
// of any other context.
inline std::optional<IoExecutor> find_io_executor(const boost::asio::any_io_executor& ex) {
  namespace asio = boost::asio;
  if (const auto* io = ex.target<IoExecutor>()) return *io;
  using Tracked = decltype(asio::prefer(std::declval<IoExecutor>(), asio::execution::outstanding_work.tracked));
  if (const auto* io = ex.target<Tracked>()) return asio::prefer(*io, asio::execution::outstanding_work.untracked);
  if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
  if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
    return find_io_executor(strand->get_inner_executor());
  return std::nullopt;
}

// A new strand over the io_context behind `ex` (never nested in a strand `ex` may be).
inline IoStrand make_io_strand(const boost::asio::any_io_executor& ex) {
  if (auto io = find_io_executor(ex)) return boost::asio::make_strand(*io);
  throw std::invalid_argument("a strand needs an io_context executor");
}

}  // namespace quillet::util
