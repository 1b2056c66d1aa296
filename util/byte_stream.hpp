// The shape of a byte stream that the framing functions are written against: vesk's RecvStream and SendStream,
// TCP sockets behind a small adapter, and in-memory fakes in tests.
//
//   read_some(buf)  -> awaitable<Result<std::size_t>>  at least one byte, or 0 for a clean end of the stream
//   write_all(data) -> awaitable<Result<void>>         every byte, or an error
#pragma once

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/error.hpp"

namespace quillet::util {

template <class S>
concept ByteReader = requires(S& s, std::span<std::uint8_t> buf) {
  { s.read_some(buf) } -> std::same_as<boost::asio::awaitable<Result<std::size_t>>>;
};

template <class S>
concept ByteWriter = requires(S& s, std::span<const std::uint8_t> data) {
  { s.write_all(data) } -> std::same_as<boost::asio::awaitable<Result<void>>>;
};

template <class S>
concept ByteStream = ByteReader<S> && ByteWriter<S>;

// Fills `buf` unless the stream ends first; returns how many bytes arrived (less than buf.size() only at the end).
template <ByteReader R>
boost::asio::awaitable<Result<std::size_t>> read_up_to(R& reader, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    Result<std::size_t> n = co_await reader.read_some(buf.subspan(got));
    if (!n.ok()) co_return std::move(n).error();
    if (*n == 0) break;
    got += *n;
  }
  co_return got;
}

}  // namespace quillet::util
