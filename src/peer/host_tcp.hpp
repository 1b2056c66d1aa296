// Serving a visitor's TCP streams: the per-connection stream loop with its 64 permits, and the task of one stream
// (port header, authorisation, local connect, copy both ways).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "forwarding/copy_buffer.hpp"
#include "forwarding/framing.hpp"
#include "forwarding/path_policy.hpp"
#include "forwarding/socket_io.hpp"
#include "peer/host_state.hpp"
#include "peer/log_target.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/semaphore.hpp"
#include "util/task.hpp"
#include "util/timeout.hpp"

namespace quillet::peer {

// The DEBUG end line of a stream that was refused or failed. `reason` is the whole chain of the error.
void log_tcp_stream_rejected(const vesk::EndpointId& visitor, std::string_view mode, std::string_view services,
                             std::uint16_t target_port, std::chrono::steady_clock::time_point start,
                             const util::Error& error);

namespace detail {

// Connects to the local target within the connect limit, with the refusal texts of a stream.
boost::asio::awaitable<util::Result<boost::asio::ip::tcp::socket>> connect_local_target(
    const boost::asio::ip::tcp::endpoint& target);

std::string join_names(const std::set<std::string>& names);

void log_tcp_stream_started(const vesk::EndpointId& visitor, std::string_view services, std::uint16_t target_port,
                            const boost::asio::ip::tcp::endpoint& target, std::string_view mode);
void log_tcp_stream_ended(const vesk::EndpointId& visitor, std::string_view services, std::uint16_t target_port,
                          std::string_view mode, std::chrono::steady_clock::time_point start,
                          std::uint64_t service_to_visitor, std::uint64_t visitor_to_service);

// A copy direction that failed; carried as an exception so the parallel group stops the other direction at once.
struct CopyFailed : std::exception {
  explicit CopyFailed(util::Error e) : error(std::move(e)) {}
  const char* what() const noexcept override { return "copy failed"; }
  util::Error error;
};

util::Error socket_error(const boost::system::error_code& ec);

// Service to visitor: the end of the TCP data finishes the stream's send half.
template <class Send>
boost::asio::awaitable<std::uint64_t> copy_service_to_visitor(boost::asio::ip::tcp::socket& socket, Send& send) {
  forwarding::CopyBuffer buffer;
  std::uint64_t total = 0;
  for (;;) {
    const std::span<std::uint8_t> space = buffer.space();
    auto [ec, n] = co_await forwarding::read_some_ready(socket, space);
    if (ec == boost::asio::error::eof) break;
    if (ec) throw CopyFailed(socket_error(ec));
    if (auto w = co_await send.write_all(buffer.data(n)); !w) throw CopyFailed(std::move(w).error());
    total += n;
    buffer.consumed(n);
  }
  if (auto f = co_await send.finish(); !f) throw CopyFailed(std::move(f).error());
  co_return total;
}

// Visitor to service: the end of the stream's data shuts down the socket's sending side.
template <class Recv>
boost::asio::awaitable<std::uint64_t> copy_visitor_to_service(Recv& recv, boost::asio::ip::tcp::socket& socket) {
  forwarding::CopyBuffer buffer;
  std::uint64_t total = 0;
  for (;;) {
    util::Result<std::size_t> n = co_await recv.read_some(buffer.space());
    if (!n) throw CopyFailed(std::move(n).error());
    if (*n == 0) break;
    auto [ec, written] = co_await forwarding::write_all_ready(socket, buffer.data(*n));
    if (ec) throw CopyFailed(socket_error(ec));
    if (written == 0) throw CopyFailed(util::Error("写入本机目标服务 0 字节"));
    total += written;
    buffer.consumed(*n);
  }
  boost::system::error_code ec;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) throw CopyFailed(socket_error(ec));
  co_return total;
}

struct CopyCounts {
  std::uint64_t service_to_visitor = 0;
  std::uint64_t visitor_to_service = 0;
};

// Both directions in this task, each going on after the other has ended; the first error ends both.
template <class Send, class Recv>
boost::asio::awaitable<util::Result<CopyCounts>> copy_both_ways(boost::asio::ip::tcp::socket& socket, Send& send,
                                                                Recv& recv) {
  namespace ex = boost::asio::experimental;
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, e0, up, e1, down] =
      co_await ex::make_parallel_group(
          boost::asio::co_spawn(executor, copy_service_to_visitor(socket, send), boost::asio::deferred),
          boost::asio::co_spawn(executor, copy_visitor_to_service(recv, socket), boost::asio::deferred))
          .async_wait(ex::wait_for_one_error(), boost::asio::deferred);
  const std::exception_ptr errors[2] = {e0, e1};
  // The first direction to fail decides; the other one was only stopped because of it.
  for (std::size_t i : order) {
    if (!errors[i]) continue;
    try {
      std::rethrow_exception(errors[i]);
    } catch (const CopyFailed& f) {
      co_return f.error;
    } catch (const boost::system::system_error& se) {
      co_return socket_error(se.code());
    }
  }
  co_return CopyCounts{up, down};
}

}  // namespace detail

// One TCP stream of a visitor, from its port header to the end of the copy. Holds its stream permit until it ends;
// never writes anything back on a refused stream and never closes the connection.
template <class Conn, class Send, class Recv>
boost::asio::awaitable<void> handle_tcp_stream(std::shared_ptr<Conn> connection, Send send, Recv recv,
                                               ConnectionTargets targets, util::TrySemaphore::Permit permit) {
  (void)permit;  // returned when this frame goes
  const auto start = std::chrono::steady_clock::now();
  const vesk::EndpointId visitor = connection->remote_id();
  const std::string mode(forwarding::connection_mode_text(forwarding::connection_mode(*connection)));
  std::string services = "-";
  std::uint16_t target_port = 0;

  auto rejected = [&](const util::Error& e) {
    log_tcp_stream_rejected(visitor, mode, services, target_port, start, e);
  };

  std::array<std::uint8_t, forwarding::TcpStreamHeader::SIZE> header{};
  auto read = co_await util::with_timeout(forwarding::read_exact(recv, std::span<std::uint8_t>(header)),
                                          host_timings().tcp_header);
  if (!read) co_return rejected(util::Error("读取 TCP 目标端口超时"));
  if (!*read) co_return rejected(util::Error(fmt::format("读取 TCP 目标端口失败: {}", read->error().full())));
  target_port = forwarding::TcpStreamHeader::decode(header).target_port;
  if (target_port == 0) co_return rejected(util::Error("TCP 目标端口不能为 0"));

  auto port = lookup_authorized_port(targets.authorized_ports, target_port);
  if (!port) co_return rejected(util::Error(fmt::format("未暴露 TCP 端口 {}", target_port)));
  services = detail::join_names(port->service_names);
  if (!port->tcp) co_return rejected(util::Error(fmt::format("端口 {} 不允许 TCP", target_port)));

  // Taken before the socket is made, so that a visitor past its share cannot use the descriptors others need.
  std::optional<IdentityShares::Unit> descriptor;
  if (targets.descriptors) {
    descriptor = targets.descriptors->try_take(visitor);
    if (!descriptor) co_return rejected(util::Error(std::string(DESCRIPTORS_EXHAUSTED)));
  }
  const boost::asio::ip::tcp::endpoint target(targets.local_target_host, target_port);
  auto socket = co_await detail::connect_local_target(target);
  if (!socket) co_return rejected(socket.error());
  boost::system::error_code ignored;
  socket->set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  forwarding::prefer_ready_io(*socket);

  detail::log_tcp_stream_started(visitor, services, target_port, target, mode);
  auto counts = co_await detail::copy_both_ways(*socket, send, recv);
  if (!counts) co_return rejected(util::Error(fmt::format("TCP 双向复制中断: {}", counts.error().full())));
  detail::log_tcp_stream_ended(visitor, services, target_port, mode, start, counts->service_to_visitor,
                               counts->visitor_to_service);
}

// The connection's loop over the bidirectional streams after the control stream. A stream beyond the 64 in
// service is dropped at once, unread and unanswered, so a burst never queues behind the limit.
template <class Conn>
boost::asio::awaitable<void> tcp_stream_accept_loop(ConnectionTargets targets, std::shared_ptr<Conn> connection) {
  util::TrySemaphore permits(MAX_TCP_STREAMS_PER_CONNECTION);
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection->accept_bi();
    if (!stream) {
      QLOG_DEBUG(log::target::peer, "TCP 流接收循环结束", log::field("error", stream.error()));
      co_return;
    }
    auto permit = permits.try_acquire();
    if (!permit) {
      QLOG_DEBUG(log::target::peer, "TCP 流数量已满", log::field("limit", MAX_TCP_STREAMS_PER_CONNECTION));
      continue;
    }
    util::AbortableTask::spawn(executor, handle_tcp_stream(connection, std::move(stream->send),
                                                           std::move(stream->recv), targets, std::move(*permit)))
        .detach();
  }
}

}  // namespace quillet::peer
