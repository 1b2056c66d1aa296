#include "peer/host_udp.hpp"
#include "peer/log_target.hpp"

#include <sys/socket.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quillet::peer {

util::Error udp_port_not_exposed_error(std::uint16_t port) {
  return util::Error(fmt::format("未暴露 UDP 端口 {}", port));
}

boost::asio::awaitable<bool> remove_idle_udp_session(HostUdpContext context, HostUdpSessionPtr session,
                                                     std::uint32_t slot_id, std::uint16_t target_port,
                                                     vesk::EndpointId visitor) {
  auto guard = co_await context.sessions->mutex.lock();
  auto& map = context.sessions->map;
  auto it = map.find(UdpSessionKey{slot_id, target_port});
  if (it == map.end() || it->second != session) co_return false;
  const auto now = std::chrono::steady_clock::now();
  const auto since_created = now > context.created ? now - context.created : std::chrono::steady_clock::duration{};
  const auto active = std::chrono::milliseconds(session->last_activity_ms.load());
  const auto idle = since_created > active ? since_created - active : std::chrono::steady_clock::duration{};
  if (idle < context.idle_timeout) co_return false;
  map.erase(it);
  QLOG_DEBUG(log::target::peer, "房主 UDP 会话空闲回收", log::field("visitor", visitor), log::field("slot_id", slot_id),
             log::field("target_port", target_port));
  co_return true;
}

namespace detail {

util::Result<SessionUnits> take_session_units(const HostUdpContext& context, const vesk::EndpointId& visitor) {
  SessionUnits units;
  if (context.session_shares) {
    units.share = context.session_shares->try_take(visitor);
    if (!units.share) return util::Error(std::string(UDP_SESSION_SHARE_EXHAUSTED));
  }
  if (context.descriptors) {
    units.descriptor = context.descriptors->try_take(visitor);
    if (!units.descriptor) return util::Error(std::string(DESCRIPTORS_EXHAUSTED));
  }
  return units;
}

util::Result<boost::asio::ip::udp::socket> open_session_socket(const boost::asio::any_io_executor& executor,
                                                               const boost::asio::ip::address& host,
                                                               std::uint16_t port) {
  using boost::asio::ip::udp;
  const udp::endpoint bind_to(host, 0);
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(bind_to.protocol(), ec);
  if (!ec) socket.bind(bind_to, ec);
  if (ec) {
    return util::Error(fmt::format("绑定房主 UDP 会话 {} 失败", forwarding::format_addr(bind_to)),
                       util::Error(ec.message()));
  }
  socket.connect(udp::endpoint(host, port), ec);
  if (ec) return util::Error("连接本机 UDP 目标服务失败", util::Error(ec.message()));
  return socket;
}

util::Result<void> send_on_session(const HostUdpSession& session, std::span<const std::uint8_t> payload) {
  // Straight to the descriptor: the reply task may be receiving on the socket object at this moment.
  for (;;) {
    const auto n = ::send(session.fd, payload.data(), payload.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return util::Error(std::generic_category().message(errno));
  }
}

std::string udp_services_text(const AuthorizedPort& port) {
  std::string out;
  for (const auto& n : port.service_names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

void log_udp_session_started(const vesk::EndpointId& visitor, std::string_view services, std::uint16_t target_port,
                             std::uint32_t slot_id, forwarding::ConnectionMode mode) {
  QLOG_INFO(log::target::peer, "访客接入内部 UDP 服务", log::field("visitor", visitor), log::Field{"protocol", "UDP"},
            log::Field{"services", services.empty() ? std::string("-") : std::string(services)},
            log::field("target_port", target_port), log::field("slot_id", slot_id),
            log::Field{"mode", std::string(forwarding::connection_mode_text(mode))});
}

boost::system::error_code receive_queued_reply(const HostUdpSession& session, std::span<std::uint8_t> buffer,
                                               std::size_t& size) {
  // Straight to the descriptor, like the dispatch's sends: the socket object is not set non-blocking.
  for (;;) {
    const auto n = ::recv(session.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) {
      size = static_cast<std::size_t>(n);
      return {};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return boost::asio::error::would_block;
    return boost::system::error_code(errno, boost::asio::error::get_system_category());
  }
}

boost::asio::awaitable<bool> watch_reply_idle(HostUdpContext& context, HostUdpSessionPtr session,
                                              std::uint32_t slot_id, std::uint16_t target_port,
                                              vesk::EndpointId visitor, ReplyPass& pass) {
  // Set again only when it fires, not for every datagram.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto deadline = pass.started + context.idle_timeout;
  for (;;) {
    timer.expires_at(deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
    const auto now = std::chrono::steady_clock::now();
    if (pass.sending) {
      // Looked at again one idle time on: the send's end restamps the start of the wait before that.
      deadline = now + context.idle_timeout;
      continue;
    }
    // A send since the timer was set began a new wait: let that one run its full time.
    if (now - pass.started < context.idle_timeout) {
      deadline = pass.started + context.idle_timeout;
      continue;
    }
    // A reply that arrives while this waits for the table lock has raised the activity stamp before its send
    // began, so the check below keeps the session and the send is not cut.
    if (co_await remove_idle_udp_session(context, session, slot_id, target_port, visitor)) co_return true;
    pass.started = std::max(pass.started, std::chrono::steady_clock::now());
    deadline = pass.started + context.idle_timeout;
  }
}

boost::asio::awaitable<bool> wait_closed(util::WatchReceiver<bool>& closed) { co_return co_await closed.changed(); }

}  // namespace detail
}  // namespace quillet::peer
