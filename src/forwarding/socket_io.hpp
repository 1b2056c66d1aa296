// TCP reads and writes of a copy loop that skip the scheduler while the socket is ready, and the size check of a
// received UDP datagram.
//
// An asynchronous operation that can complete at once still resumes its coroutine through the scheduler's shared
// queue, and with a pool of threads that wakes another thread for every chunk a bulk copy moves. While the socket
// has data (or room) these take it straight away and wait only when it has none. With the socket in blocking mode
// they only wait.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>

#include "forwarding/framing.hpp"

namespace quillet::forwarding {

using IoResult = std::tuple<boost::system::error_code, std::size_t>;

// Puts the socket in the mode the two calls below need; harmless if it cannot.
inline void prefer_ready_io(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
}

inline boost::asio::awaitable<IoResult> read_some_ready(boost::asio::ip::tcp::socket& socket,
                                                        std::span<std::uint8_t> space) {
  if (socket.non_blocking()) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(boost::asio::buffer(space.data(), space.size()), ec);
    if (ec != boost::asio::error::would_block) co_return IoResult{ec, n};
  }
  IoResult waited = co_await socket.async_read_some(boost::asio::buffer(space.data(), space.size()),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return waited;
}

// Writes everything; the count is what was written when an error stopped it.
inline boost::asio::awaitable<IoResult> write_all_ready(boost::asio::ip::tcp::socket& socket,
                                                        std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  if (socket.non_blocking()) {
    while (done < data.size()) {
      boost::system::error_code ec;
      const std::size_t n = socket.write_some(boost::asio::buffer(data.data() + done, data.size() - done), ec);
      if (ec == boost::asio::error::would_block) break;
      if (ec) co_return IoResult{ec, done};
      done += n;
    }
    if (done == data.size()) co_return IoResult{boost::system::error_code{}, done};
  }
  auto rest = boost::asio::buffer(data.data() + done, data.size() - done);
  IoResult waited = co_await boost::asio::async_write(socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  std::get<1>(waited) += done;
  co_return waited;
}

// Room for a UDP datagram of a local socket: one byte more than the tunnel carries, so that a longer datagram
// (up to 65527 bytes over IPv6) shows as one instead of arriving cut to the largest payload.
inline constexpr std::size_t UDP_RECEIVE_SPACE = MAX_UDP_PAYLOAD + 1;

// Whether a receive into UDP_RECEIVE_SPACE bytes met a datagram longer than the tunnel carries: POSIX systems cut
// it to the buffer and say nothing, Windows refuses it with message_size.
inline bool udp_datagram_too_long(const boost::system::error_code& ec, std::size_t received) {
  if (ec) return ec == boost::asio::error::message_size;
  return received > MAX_UDP_PAYLOAD;
}

}  // namespace quillet::forwarding
