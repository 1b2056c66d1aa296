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

}  // namespace

util::AbortableTask spawn_udp_mapping(vesk::EndpointId host, std::uint16_t target_port, std::uint16_t local_port,
                                      connections::VisitorSession session, connections::UdpSessionTable udp_sessions,
                                      util::WatchReceiver<bool> stop) {
  auto executor = session.executor();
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
    std::vector<std::uint8_t> buffer(forwarding::MAX_UDP_PAYLOAD);
    for (;;) {
      udp::endpoint sender;
      auto outcome = co_await util::race(
          wait_mapping_stop(stop),
          socket->async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable)));
      if (outcome.index() == 0) co_return;
      auto [ec, n] = std::get<1>(outcome);
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) {
        QLOG_WARN(target::peer, "本地 UDP recv 出错，重新绑定", log::Field{"error", ec.message()});
        co_await util::sleep_for(LOCAL_REBIND_PAUSE);
        break;
      }
      auto slot = co_await connections::open_udp_session(udp_sessions, host, local_port, target_port, sender, socket);
      if (!slot) {
        QLOG_DEBUG(target::peer, "创建访客 UDP 会话失败", log::field("error", slot.error()));
        continue;
      }
      auto sent = co_await connections::send_udp_to_host(session, host, *slot, target_port,
                                                         std::span<const std::uint8_t>(buffer.data(), n));
      if (!sent) QLOG_DEBUG(target::peer, "UDP 数据报转发失败", log::field("error", sent.error()));
    }
  }
}

}  // namespace quillet::peer
