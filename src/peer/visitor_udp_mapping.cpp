#include "peer/visitor_udp_mapping.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <vector>

#include "connections/host_send.hpp"
#include "forwarding/framing.hpp"
#include "peer/log_target.hpp"
#include "peer/visitor_tcp_mapping.hpp"
#include "util/log.hpp"
#include "util/timeout.hpp"

namespace quillet::peer {

namespace asio = boost::asio;
namespace target = log::target;
using asio::ip::udp;

namespace {

boost::system::error_code bind_socket(udp::socket& socket, std::uint16_t port) {
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) return ec;
  socket.bind(udp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return ec;
  // Replies are sent from other tasks with synchronous sends, which must never wait.
  socket.non_blocking(true, ec);
  return ec;
}

// What the loop of one bound mapping socket works with.
struct MappingSocket {
  std::shared_ptr<udp::socket> socket;
  std::vector<std::uint8_t> buffer;
  vesk::EndpointId host;
  std::uint16_t target_port = 0;
  std::uint16_t local_port = 0;
  connections::VisitorSession session;
  connections::UdpSessionTable udp_sessions;
  std::vector<std::uint8_t> next = std::vector<std::uint8_t>(forwarding::MAX_UDP_PAYLOAD);  // the one read ahead
};

asio::awaitable<void> forward_datagram(MappingSocket& m, const udp::endpoint& sender, std::size_t n, bool more) {
  auto slot = co_await connections::open_udp_session(m.udp_sessions, m.host, m.local_port, m.target_port, sender,
                                                     m.socket);
  if (!slot) {
    QLOG_DEBUG(target::peer, "创建访客 UDP 会话失败", log::field("error", slot.error()));
    co_return;
  }
  auto sent = co_await connections::send_udp_to_host(m.session, m.host, *slot, m.target_port,
                                                     std::span<const std::uint8_t>(m.buffer.data(), n), more);
  if (!sent) QLOG_DEBUG(target::peer, "UDP 数据报转发失败", log::field("error", sent.error()));
}

// Datagrams queued on the socket after one wake-up are taken without waiting, up to this many, before the loop
// waits again; each wait costs a hand-off between threads, a receive that finds a datagram costs none.
constexpr int RECEIVE_BATCH = 64;

// Serves the socket until a receive fails; the caller then rebinds.
asio::awaitable<void> serve_mapping_socket(MappingSocket& m) {
  for (;;) {
    udp::endpoint sender;
    auto [ec, n] = co_await m.socket->async_receive_from(asio::buffer(m.buffer), sender,
                                                         asio::as_tuple(asio::use_awaitable));
    for (int taken = 0; !ec; ++taken) {
      // The next datagram is read before this one is sent: when there is one, this one may wait for it, so a
      // burst reaches the host in shared packets and sends. The socket is non-blocking: an empty queue answers
      // would_block at once.
      udp::endpoint next_sender;
      std::size_t next_n = 0;
      boost::system::error_code next_ec = asio::error::would_block;
      if (taken + 1 < RECEIVE_BATCH) next_n = m.socket->receive_from(asio::buffer(m.next), next_sender, 0, next_ec);
      co_await forward_datagram(m, sender, n, !next_ec);
      if (next_ec == asio::error::would_block || next_ec == asio::error::try_again) break;
      std::swap(m.buffer, m.next);
      sender = next_sender;
      n = next_n;
      ec = next_ec;
    }
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      QLOG_WARN(target::peer, "本地 UDP recv 出错，重新绑定", log::Field{"error", ec.message()});
      co_return;
    }
  }
}

}  // namespace

util::AbortableTask spawn_udp_mapping(vesk::EndpointId host, std::uint16_t target_port, std::uint16_t local_port,
                                      connections::VisitorSession session, connections::UdpSessionTable udp_sessions,
                                      util::WatchReceiver<bool> stop) {
  // Local datagrams get a thread other than the connection's (see util::spread_executor).
  const asio::any_io_executor executor = util::spread_executor(session.executor());
  return util::AbortableTask::spawn(executor, run_udp_mapping(host, target_port, local_port, std::move(session),
                                                              std::move(udp_sessions), std::move(stop)));
}

asio::awaitable<void> run_udp_mapping(vesk::EndpointId host, std::uint16_t target_port, std::uint16_t local_port,
                                      connections::VisitorSession session, connections::UdpSessionTable udp_sessions,
                                      util::WatchReceiver<bool> stop) {
  auto executor = co_await asio::this_coro::executor;
  const std::string bind_text = loopback_bind_text(local_port);
  for (;;) {
    auto socket = std::make_shared<udp::socket>(executor);
    if (auto ec = bind_socket(*socket, local_port)) {
      QLOG_WARN(target::peer, "绑定本地 UDP 映射失败，2 秒后重试", log::Field{"bind_addr", bind_text},
                log::Field{"error", ec.message()});
      socket.reset();
      co_await util::sleep_for(LOCAL_BIND_RETRY);
      continue;
    }
    QLOG_INFO(target::peer, "自动 UDP 映射已生效", log::Field{"local", bind_text},
              log::field("target_port", target_port));
    // One race for the socket's whole life rather than one per datagram: the stop cancels whatever step the
    // loop is in.
    MappingSocket mapping{socket, std::vector<std::uint8_t>(forwarding::MAX_UDP_PAYLOAD), host, target_port,
                          local_port, session, udp_sessions};
    auto outcome = co_await util::race(wait_mapping_stop(stop), serve_mapping_socket(mapping));
    if (outcome.index() == 0) co_return;
    co_await util::sleep_for(LOCAL_REBIND_PAUSE);
  }
}

}  // namespace quillet::peer
