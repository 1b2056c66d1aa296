#include "peer/visitor_tcp_mapping.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <array>
#include <exception>
#include <vector>

#include "connections/host_send.hpp"
#include "forwarding/copy_buffer.hpp"
#include "forwarding/framing.hpp"
#include "forwarding/socket_io.hpp"
#include "peer/log_target.hpp"
#include "util/log.hpp"
#include "util/timeout.hpp"

namespace quillet::peer {

namespace asio = boost::asio;
namespace target = log::target;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// An error code that only says the operation was cancelled ends the task as a cancellation, not as a failure.
void throw_if_cancelled(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// A failure of one copy direction; it ends the whole copy.
struct CopyFailure {
  util::Error error;
};

asio::awaitable<void> copy_local_to_host(tcp::socket& local, connections::LinkSendStream& send, std::uint64_t& count) {
  forwarding::CopyBuffer buffer;
  for (;;) {
    const std::span<std::uint8_t> space = buffer.space();
    auto [ec, n] = co_await forwarding::read_some_ready(local, space);
    if (ec == asio::error::eof) {
      auto finished = co_await send.finish();
      if (!finished) throw CopyFailure{std::move(finished).error()};
      co_return;
    }
    throw_if_cancelled(ec);
    if (ec) throw CopyFailure{util::Error(ec.message())};
    auto written = co_await send.write_all(buffer.data(n));
    if (!written) throw CopyFailure{std::move(written).error()};
    count += n;
    buffer.consumed(n);
  }
}

asio::awaitable<void> copy_host_to_local(connections::LinkRecvStream& recv, tcp::socket& local, std::uint64_t& count) {
  forwarding::CopyBuffer buffer;
  for (;;) {
    auto n = co_await recv.read_some(buffer.space());
    if (!n) throw CopyFailure{std::move(n).error()};
    if (*n == 0) {
      boost::system::error_code ec;
      local.shutdown(tcp::socket::shutdown_send, ec);
      if (ec) throw CopyFailure{util::Error(ec.message())};
      co_return;
    }
    auto [ec, written] = co_await forwarding::write_all_ready(local, buffer.data(*n));
    throw_if_cancelled(ec);
    if (ec) throw CopyFailure{util::Error(ec.message())};
    count += *n;
    buffer.consumed(*n);
  }
}

// Both directions at once; the first failure of either ends both.
asio::awaitable<util::Result<void>> copy_both_ways(tcp::socket& local, connections::LinkBiStream& stream,
                                                   std::uint64_t& to_host, std::uint64_t& to_client) {
  namespace ex = asio::experimental;
  auto executor = co_await asio::this_coro::executor;
  auto [order, e0, e1] =
      co_await ex::make_parallel_group(
          asio::co_spawn(executor, copy_local_to_host(local, stream.send, to_host), asio::deferred),
          asio::co_spawn(executor, copy_host_to_local(stream.recv, local, to_client), asio::deferred))
          .async_wait(ex::wait_for_one_error(), asio::deferred);
  std::exception_ptr cancelled;
  for (std::size_t index : order) {
    std::exception_ptr e = index == 0 ? e0 : e1;
    if (!e) continue;
    try {
      std::rethrow_exception(e);
    } catch (CopyFailure& failure) {
      co_return std::move(failure.error);
    } catch (...) {
      if (!cancelled) cancelled = std::current_exception();
    }
  }
  if (cancelled) std::rethrow_exception(cancelled);
  co_return util::Result<void>{};
}

asio::awaitable<util::Result<void>> forward_steps(tcp::socket& local, const connections::VisitorSession& session,
                                                  const vesk::EndpointId& host, std::uint16_t target_port) {
  auto stream = co_await connections::open_stream_to_host(session, host);
  if (!stream) co_return std::move(stream).error();
  const auto header = forwarding::TcpStreamHeader{target_port}.encode();
  if (auto written = co_await stream->send.write_all(header); !written) {
    co_return std::move(written).error().context("写入 TCP 目标端口头失败");
  }
  std::uint64_t to_host = 0;
  std::uint64_t to_client = 0;
  if (auto copied = co_await copy_both_ways(local, *stream, to_host, to_client); !copied) {
    co_return std::move(copied).error().context("TCP 双向复制中断");
  }
  QLOG_DEBUG(target::peer, "TCP 转发连接结束", log::field("client_to_host", to_host),
             log::field("host_to_client", to_client));
  co_return util::Result<void>{};
}

// Binds 127.0.0.1:<port> and listens; the error code of the first step that fails.
boost::system::error_code bind_listener(tcp::acceptor& acceptor, std::uint16_t port) {
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (ec) return ec;
#ifndef _WIN32
  // Lets a remap come back to a port whose old connections linger in TIME_WAIT; a live listener still refuses it.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return ec;
#endif
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return ec;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

std::string loopback_bind_text(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

asio::awaitable<void> wait_mapping_stop(util::WatchReceiver<bool>& stop) {
  const auto stopped = [](bool value) { return value; };
  co_await stop.wait_for(stopped);
}

util::AbortableTask spawn_tcp_mapping(vesk::EndpointId host, std::uint16_t target_port, std::uint16_t local_port,
                                      connections::VisitorSession session, util::WatchReceiver<bool> stop) {
  auto executor = session.executor();
  return util::AbortableTask::spawn(
      executor, run_tcp_mapping(host, target_port, local_port, std::move(session), std::move(stop)));
}

asio::awaitable<void> run_tcp_mapping(vesk::EndpointId host, std::uint16_t target_port, std::uint16_t local_port,
                                      connections::VisitorSession session, util::WatchReceiver<bool> stop) {
  auto executor = co_await asio::this_coro::executor;
  const std::string bind_text = loopback_bind_text(local_port);
  for (;;) {
    tcp::acceptor acceptor(executor);
    if (auto ec = bind_listener(acceptor, local_port)) {
      QLOG_WARN(target::peer, "绑定本地 TCP 映射失败，2 秒后重试", log::Field{"bind_addr", bind_text},
                log::Field{"error", ec.message()});
      co_await util::sleep_for(LOCAL_BIND_RETRY);
      continue;
    }
    QLOG_INFO(target::peer, "自动 TCP 映射已生效", log::Field{"local", bind_text},
              log::field("target_port", target_port));
    for (;;) {
      auto outcome = co_await util::race(wait_mapping_stop(stop), acceptor.async_accept(use_tuple));
      if (outcome.index() == 0) co_return;
      auto [ec, socket] = std::move(std::get<1>(outcome));
      throw_if_cancelled(ec);
      if (ec) {
        QLOG_WARN(target::peer, "本地 TCP accept 出错，重新绑定", log::Field{"error", ec.message()});
        co_await util::sleep_for(LOCAL_REBIND_PAUSE);
        break;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      forwarding::prefer_ready_io(socket);
      util::AbortableTask::spawn(session.executor(),
                                 forward_local_tcp_connection(std::move(socket), session, host, target_port,
                                                              local_port, stop))
          .detach();
    }
  }
}

asio::awaitable<void> forward_local_tcp_connection(tcp::socket local, connections::VisitorSession session,
                                                   vesk::EndpointId host, std::uint16_t target_port,
                                                   std::uint16_t /*local_port*/, util::WatchReceiver<bool> stop) {
  auto outcome = co_await util::race(wait_mapping_stop(stop), forward_steps(local, session, host, target_port));
  if (outcome.index() == 0) co_return;
  const util::Result<void>& result = std::get<1>(outcome);
  if (!result) QLOG_DEBUG(target::peer, "TCP 转发连接结束", log::field("error", result.error()));
}

}  // namespace quillet::peer
