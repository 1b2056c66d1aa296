// A visitor's UDP packets on the host: the two receive loops (datagrams, fallback streams), the dispatch of one
// packet to its per-(slot, port) session, and each session's reply task with its idle reaping.
//
// The session table of a connection is an async mutex that no task holds while it waits for the network; the
// host-wide permit is taken without waiting before a socket is bound, the per-connection limit is checked under the
// table lock after the socket is ready, so a packet that finds its session never needs a permit.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "forwarding/framing.hpp"
#include "forwarding/path_policy.hpp"
#include "forwarding/socket_io.hpp"
#include "peer/host_async.hpp"
#include "peer/host_state.hpp"
#include "peer/log_target.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/task.hpp"
#include "util/timeout.hpp"

namespace quillet::peer {

util::Error udp_port_not_exposed_error(std::uint16_t port);

// Removes the session when the table still holds this very session and it has been idle for at least the idle
// time; logs the reaping. True when it removed it.
boost::asio::awaitable<bool> remove_idle_udp_session(HostUdpContext context, HostUdpSessionPtr session,
                                                     std::uint32_t slot_id, std::uint16_t target_port,
                                                     vesk::EndpointId visitor);

namespace detail {

// A socket bound to (host, 0) and connected to (host, port), with the dispatch's failure texts.
util::Result<boost::asio::ip::udp::socket> open_session_socket(const boost::asio::any_io_executor& executor,
                                                               const boost::asio::ip::address& host,
                                                               std::uint16_t port);
// One datagram on the session's socket, without waiting: a full socket buffer loses the packet as UDP may.
util::Result<void> send_on_session(const HostUdpSession& session, std::span<const std::uint8_t> payload);

std::string udp_services_text(const AuthorizedPort& port);

struct SessionUnits {
  std::optional<IdentityShares::Unit> share;
  std::optional<IdentityShares::Unit> descriptor;
};
// The identity's unit of the host's sessions and of its descriptors, for the contexts that keep them.
util::Result<SessionUnits> take_session_units(const HostUdpContext& context, const vesk::EndpointId& visitor);

// Why packets for `target_port` may not pass, given what the port's lookup found (an AuthorizedPort, or only its
// PortProtocols); none when they may.
template <class Port>
std::optional<util::Error> udp_port_refusal(const std::optional<Port>& port, std::uint16_t target_port) {
  if (!port) return udp_port_not_exposed_error(target_port);
  if (!port->udp) return util::Error(fmt::format("端口 {} 不允许 UDP", target_port));
  return std::nullopt;
}

void log_udp_session_started(const vesk::EndpointId& visitor, std::string_view services, std::uint16_t target_port,
                             std::uint32_t slot_id, forwarding::ConnectionMode mode);

// Ends when the closed flag changes (it only ever becomes true) or its sender is gone.
boost::asio::awaitable<bool> wait_closed(util::WatchReceiver<bool>& closed);

// One datagram already queued on the session's socket, without waiting; would_block when none is.
boost::system::error_code receive_queued_reply(const HostUdpSession& session, std::span<std::uint8_t> buffer,
                                               std::size_t& size);

// Datagrams taken without waiting after one wake-up, before the reply task waits again.
inline constexpr int REPLY_RECEIVE_BATCH = 64;

// What the two halves of one reply task share; both run on the task's strand.
struct ReplyPass {
  // Start of the current wait for the service: the end of the last send to the visitor, or the last idle check
  // that kept the session.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // A reply is on its way to the visitor. Its send can wait (stream credit, flow control) as long as it likes; the
  // idle check leaves it alone, since reaping would cut the reply and its stream off midway.
  bool sending = false;
};

// Forwards what the service sends back. Ends (true) only when the idle check after a receive error reaped the
// session.
template <class Conn>
boost::asio::awaitable<bool> forward_replies(HostUdpContext& context, Conn& connection, std::uint32_t slot_id,
                                             std::uint16_t target_port, HostUdpSessionPtr session, ReplyPass& pass) {
  std::vector<std::uint8_t> buffer(forwarding::UDP_RECEIVE_SPACE);
  std::vector<std::uint8_t> next(forwarding::UDP_RECEIVE_SPACE);  // the reply read ahead
  const vesk::EndpointId visitor = connection.remote_id();
  for (;;) {
    auto [ec, size] = co_await session->socket.async_receive(boost::asio::buffer(buffer.data(), buffer.size()),
                                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    for (int taken = 0; ec != boost::asio::error::would_block; ++taken) {
      if (ec == boost::asio::error::operation_aborted) co_await throw_if_cancelled();
      const bool too_long = forwarding::udp_datagram_too_long(ec, size);
      if (ec && !too_long) {
        QLOG_DEBUG(log::target::peer, "房主 UDP 会话 recv 出错", log::Field{"error", ec.message()});
        co_await util::sleep_for(host_timings().udp_recv_error_pause);
        if (co_await remove_idle_udp_session(context, session, slot_id, target_port, visitor)) co_return true;
        pass.started = std::chrono::steady_clock::now();
        break;
      }
      session->touch(context.now_ms());
      // The next reply is read before this one is sent: when there is one, this one may wait for it, so a burst
      // reaches the visitor in shared packets and sends.
      std::size_t next_size = 0;
      boost::system::error_code next_ec = boost::asio::error::would_block;
      if (taken + 1 < REPLY_RECEIVE_BATCH) next_ec = receive_queued_reply(*session, next, next_size);
      if (too_long) {
        // Cut short by the system: passed on, its start would reach the visitor's program as a whole, shorter
        // reply.
        QLOG_DEBUG(log::target::peer, "本机 UDP 服务回包超过上限，已丢弃", log::field("slot_id", slot_id),
                   log::field("target_port", target_port), log::field("limit", forwarding::MAX_UDP_PAYLOAD));
      } else {
        pass.sending = true;
        auto sent = co_await forwarding::send_udp_packet(
            connection, slot_id, target_port, std::span<const std::uint8_t>(buffer.data(), size), !next_ec);
        pass.sending = false;
        // The next wait for the service, if nothing was read ahead, starts now, however long the send took.
        pass.started = std::chrono::steady_clock::now();
        if (!sent) QLOG_DEBUG(log::target::peer, "房主回传 UDP 包失败", log::field("error", sent.error()));
      }
      // At the batch's end nothing was read ahead (would_block), which ends this loop.
      std::swap(buffer, next);
      size = next_size;
      ec = next_ec;
    }
  }
}

// Reaps the session once it has been idle for the idle time, never while a reply is being sent. Ends (true) when
// it removed it.
boost::asio::awaitable<bool> watch_reply_idle(HostUdpContext& context, HostUdpSessionPtr session,
                                              std::uint32_t slot_id, std::uint16_t target_port,
                                              vesk::EndpointId visitor, ReplyPass& pass);

// Both halves until one ends; the other is then stopped.
template <class Conn>
boost::asio::awaitable<bool> reply_passes(HostUdpContext context, std::shared_ptr<Conn> connection,
                                          std::uint32_t slot_id, std::uint16_t target_port,
                                          HostUdpSessionPtr session) {
  namespace ex = boost::asio::experimental;
  auto executor = co_await boost::asio::this_coro::executor;
  ReplyPass pass;
  auto [order, e0, r0, e1, r1] =
      co_await ex::make_parallel_group(
          boost::asio::co_spawn(executor, forward_replies(context, *connection, slot_id, target_port, session, pass),
                                boost::asio::deferred),
          boost::asio::co_spawn(executor,
                                watch_reply_idle(context, session, slot_id, target_port, connection->remote_id(), pass),
                                boost::asio::deferred))
          .async_wait(ex::wait_for_one(), boost::asio::deferred);
  // Stopped from outside: end the way the race that stopped us expects.
  co_await throw_if_cancelled();
  const std::exception_ptr first = order[0] == 0 ? e0 : e1;
  if (first) std::rethrow_exception(first);
  co_return true;
}

}  // namespace detail

// The reply task of one session: forwards what the local service sends back, reaps the session when idle, ends
// when the connection is marked closed.
template <class Conn>
boost::asio::awaitable<void> run_host_udp_reply(HostUdpContext context, std::shared_ptr<Conn> connection,
                                                std::uint32_t slot_id, std::uint16_t target_port,
                                                HostUdpSessionPtr session, util::WatchReceiver<bool> closed) {
  if (*closed.peek()) co_return;
  // One race for the task's whole life: a race per datagram would cost two spawned children and a timer each.
  co_await util::race(detail::wait_closed(closed),
                      detail::reply_passes(std::move(context), std::move(connection), slot_id, target_port,
                                           std::move(session)),
                      util::RaceOrder::fair);
}

template <class Conn>
void spawn_host_udp_reply(HostUdpContext context, std::shared_ptr<Conn> connection, std::uint32_t slot_id,
                          std::uint16_t target_port, HostUdpSessionPtr session) {
  // Subscribed now: a close marked before the task first runs is still seen, as the value, at its first pass.
  util::WatchReceiver<bool> closed = context.closed->subscribe();
  auto executor = session->socket.get_executor();
  util::AbortableTask::spawn(executor, run_host_udp_reply(std::move(context), std::move(connection), slot_id,
                                                          target_port, std::move(session), std::move(closed)))
      .detach();
}

// Routes one packet of the visitor to its session, creating the session on the first packet of its key.
template <class Conn>
boost::asio::awaitable<util::Result<void>> dispatch_host_udp_packet(std::shared_ptr<Conn> connection,
                                                                    const ConnectionTargets& targets,
                                                                    const HostUdpContext& context,
                                                                    std::uint32_t slot_id, std::uint16_t target_port,
                                                                    std::span<const std::uint8_t> payload) {
  if (slot_id == 0 || target_port == 0) co_return util::Error("UDP 路由头的槽位和目标端口不能为 0");
  if (auto refused = detail::udp_port_refusal(lookup_port_protocols(targets.authorized_ports, target_port),
                                              target_port))
    co_return std::move(*refused);
  if (*context.closed->borrow()) co_return util::Error("房主连接已关闭");

  const UdpSessionKey key{slot_id, target_port};
  HostUdpSessionPtr session;
  {
    auto guard = co_await context.sessions->mutex.lock();
    auto it = context.sessions->map.find(key);
    if (it != context.sessions->map.end()) {
      session = it->second;
      session->touch(context.now_ms());
    }
  }
  if (session) co_return detail::send_on_session(*session, payload);

  // A new session logs its services, so only here are the names copied.
  auto named = lookup_authorized_port(targets.authorized_ports, target_port);
  if (auto refused = detail::udp_port_refusal(named, target_port)) co_return std::move(*refused);

  util::TrySemaphore permits = context.udp_session_permits;
  auto permit = permits.try_acquire();
  if (!permit) co_return util::Error(fmt::format("房主 UDP 会话总数达到上限 {}", MAX_HOST_UDP_SESSIONS));
  auto units = detail::take_session_units(context, connection->remote_id());
  if (!units) co_return std::move(units).error();
  auto executor = co_await boost::asio::this_coro::executor;
  auto socket = detail::open_session_socket(executor, targets.local_target_host, target_port);
  if (!socket) co_return std::move(socket).error();
  auto fresh = std::make_shared<HostUdpSession>(std::move(*socket), std::move(*permit), context.now_ms());
  fresh->share = std::move(units->share);
  fresh->descriptor = std::move(units->descriptor);

  bool inserted = false;
  {
    auto guard = co_await context.sessions->mutex.lock();
    auto& map = context.sessions->map;
    auto it = map.find(key);
    if (it != map.end()) {
      // Another packet of this key won the race; ours goes when this dispatch ends.
      session = it->second;
      session->touch(context.now_ms());
    } else if (map.size() >= MAX_UDP_SESSIONS_PER_CONNECTION) {
      guard.unlock();
      co_return util::Error(fmt::format("访客 UDP 会话数量达到上限 {}", MAX_UDP_SESSIONS_PER_CONNECTION));
    } else {
      map.emplace(key, fresh);
      spawn_host_udp_reply(context, connection, slot_id, target_port, fresh);
      session = fresh;
      inserted = true;
    }
  }
  if (inserted) {
    detail::log_udp_session_started(connection->remote_id(), detail::udp_services_text(*named), target_port, slot_id,
                                    forwarding::connection_mode(*connection));
  }
  co_return detail::send_on_session(*session, payload);
}

// Reads the one packet of a fallback stream under the time limit (the dispatch is not under it), then dispatches.
template <class Recv, class Conn>
boost::asio::awaitable<void> read_udp_fallback_stream(Recv recv, std::shared_ptr<Conn> connection,
                                                      ConnectionTargets targets, HostUdpContext context) {
  auto packet =
      co_await util::with_timeout(forwarding::read_udp_fallback_packet(recv), host_timings().udp_fallback_read);
  if (!packet) {
    QLOG_DEBUG(log::target::peer, "UDP 单向流兜底包读取超时");
    co_return;
  }
  if (!*packet) {
    QLOG_DEBUG(log::target::peer, "UDP 单向流兜底包非法", log::field("error", packet->error()));
    co_return;
  }
  const auto& p = **packet;
  auto r = co_await dispatch_host_udp_packet(connection, targets, context, p.slot_id, p.target_port,
                                             std::span<const std::uint8_t>(p.payload));
  if (!r) QLOG_DEBUG(log::target::peer, "UDP 单向流包分发失败", log::field("error", r.error()));
  // The end usually follows the packet at once. No timer: a visitor that never ends its stream only keeps one of
  // its own stream credits until the connection goes.
  co_await forwarding::read_stream_end(recv);
}

template <class Conn>
boost::asio::awaitable<void> udp_uni_stream_loop(ConnectionTargets targets, std::shared_ptr<Conn> connection,
                                                 HostUdpContext context) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection->accept_uni();
    if (!stream) {
      QLOG_DEBUG(log::target::peer, "UDP 单向流接收循环结束", log::field("error", stream.error()));
      co_return;
    }
    util::AbortableTask::spawn(executor, read_udp_fallback_stream(std::move(*stream), connection, targets, context))
        .detach();
  }
}

// Datagrams are dispatched one at a time in arrival order, so two back to back for a new key make one session.
template <class Conn>
boost::asio::awaitable<void> udp_datagram_loop(ConnectionTargets targets, std::shared_ptr<Conn> connection,
                                               HostUdpContext context) {
  std::vector<std::uint8_t> current;  // the datagram being handled; the next read takes its buffer back
  for (;;) {
    auto datagram = co_await connection->read_datagram(std::move(current));
    if (!datagram) {
      QLOG_DEBUG(log::target::peer, "UDP Datagram 接收循环结束", log::field("error", datagram.error()));
      co_return;
    }
    current = std::move(*datagram);
    auto header = forwarding::UdpRouteHeader::decode(current);
    if (!header) continue;
    auto payload = std::span<const std::uint8_t>(current).subspan(forwarding::UdpRouteHeader::SIZE);
    auto r = co_await dispatch_host_udp_packet(connection, targets, context, header->slot_id, header->target_port,
                                               payload);
    if (!r) QLOG_DEBUG(log::target::peer, "UDP Datagram 分发失败", log::field("error", r.error()));
  }
}

}  // namespace quillet::peer
