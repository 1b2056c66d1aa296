// An in-memory byte stream for the frame functions: it delivers its bytes in chunks of chosen sizes, then ends
// cleanly or fails, and records what is written to it (a chosen write call can fail).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quillet::protocol::testing {

using quillet::util::Error;
using quillet::util::Result;

struct FakeStream {
  std::vector<std::uint8_t> input;
  std::vector<std::size_t> chunks;   // upper bound of each successive read; afterwards reads are unbounded
  std::optional<Error> end_error;    // returned instead of a clean end once the input is used up
  std::size_t read_pos = 0;
  std::size_t reads = 0;

  std::vector<std::uint8_t> written;
  std::size_t write_calls = 0;
  std::optional<std::size_t> fail_write;  // index of the write call that fails

  static FakeStream with_input(std::string_view bytes) {
    FakeStream s;
    s.input.assign(bytes.begin(), bytes.end());
    return s;
  }

  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) {
    std::size_t limit = reads < chunks.size() ? chunks[reads] : buffer.size();
    ++reads;
    std::size_t left = input.size() - read_pos;
    if (left == 0) {
      if (end_error) co_return *end_error;
      co_return std::size_t{0};
    }
    std::size_t n = std::min({limit, left, buffer.size()});
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(read_pos), n, buffer.begin());
    read_pos += n;
    co_return n;
  }

  boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) {
    std::size_t call = write_calls++;
    if (fail_write && *fail_write == call) co_return Error("stream reset by peer");
    written.insert(written.end(), data.begin(), data.end());
    co_return Result<void>{};
  }

  std::string written_text() const { return std::string(written.begin(), written.end()); }
};

// Runs one coroutine to completion on a private io_context.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

inline std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

}  // namespace quillet::protocol::testing
