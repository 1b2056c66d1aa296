// Pieces shared by the benchmarks that move bulk data over vesk streams.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <vector>

#include "vesk/endpoint.hpp"

namespace quillet::bench {

inline double mb_per_s(std::uint64_t bytes, std::chrono::steady_clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Reads one stream to its end, at most `chunk` bytes a read, and returns the byte count.
inline boost::asio::awaitable<util::Result<std::uint64_t>> drain(vesk::RecvStream stream, std::size_t chunk) {
  std::vector<std::uint8_t> buf(chunk);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await stream.read_some(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    total += *n;
  }
  co_return total;
}

}  // namespace quillet::bench
