#include "connections/receive_loops.hpp"

#include <span>
#include <utility>

#include "connections/log_target.hpp"
#include "forwarding/framing.hpp"
#include "util/log.hpp"
#include "util/log_budget.hpp"
#include "util/task.hpp"

namespace quillet::connections {

namespace asio = boost::asio;
namespace target = log::target;

void spawn_connection_loops(const VisitorSession& session, const HostConnectionPtr& connection) {
  // Datagrams get a thread other than the connection's (see util::spread_executor).
  const asio::any_io_executor udp_executor = util::spread_executor(session.executor());
  util::AbortableTask::spawn(udp_executor, visitor_datagram_loop(session, connection)).detach();
  util::AbortableTask::spawn(udp_executor, visitor_uni_stream_loop(session, connection)).detach();
}

asio::awaitable<void> visitor_datagram_loop(VisitorSession session, HostConnectionPtr connection) {
  std::vector<std::uint8_t> current;  // the datagram being handled; the next read takes its buffer back
  for (;;) {
    auto datagram = co_await connection->connection()->read_datagram(std::move(current));
    if (!datagram) {
      QLOG_DEBUG(target::connections, "Datagram 接收循环结束", log::field("error", datagram.error()));
      invalidate_connection(session, connection);
      co_return;
    }
    current = std::move(*datagram);
    auto header = forwarding::UdpRouteHeader::decode(current);
    if (!header || header->target_port == 0) continue;
    std::span<const std::uint8_t> payload(current.data() + forwarding::UdpRouteHeader::SIZE,
                                          current.size() - forwarding::UdpRouteHeader::SIZE);
    auto delivered = co_await deliver_udp_to_local_client(session.udp_sessions(), session.host_id, header->slot_id,
                                                          header->target_port, payload);
    if (!delivered) {
      QLOG_DEBUG(target::connections, "下发 Datagram 到本地 UDP socket 失败", log::field("slot", header->slot_id),
                 log::field("error", delivered.error()));
    }
  }
}

asio::awaitable<void> visitor_uni_stream_loop(VisitorSession session, HostConnectionPtr connection) {
  for (;;) {
    auto stream = co_await connection->connection()->accept_uni();
    if (!stream) {
      QLOG_DEBUG(target::connections, "单向流接收循环结束", log::field("error", stream.error()));
      invalidate_connection(session, connection);
      co_return;
    }
    util::AbortableTask::spawn(session.executor(),
                               visitor_udp_fallback_stream(std::move(*stream), session.udp_sessions(), session.host_id,
                                                           session.shared->log_budgets))
        .detach();
  }
}

asio::awaitable<void> visitor_udp_fallback_stream(LinkRecvStream stream, UdpSessionTable table,
                                                  vesk::EndpointId owner,
                                                  std::shared_ptr<util::LogBudgets> log_budgets) {
  auto packet = co_await forwarding::read_udp_fallback_packet(stream);
  if (!packet) {
    // A host can send malformed packets as fast as it opens streams.
    QLOG_WARN_LIMITED(log_budgets.get(), target::connections, "UDP 单向流兜底包非法",
                      log::field("error", packet.error()));
    co_return;
  }
  auto delivered =
      co_await deliver_udp_to_local_client(table, owner, packet->slot_id, packet->target_port, packet->payload);
  if (!delivered) {
    QLOG_DEBUG(target::connections, "下发单向流 UDP 包失败", log::field("slot", packet->slot_id),
               log::field("error", delivered.error()));
  }
  // The end usually follows the packet at once. No timer: a host that never ends its stream only keeps one of
  // its own stream credits until the connection goes.
  co_await forwarding::read_stream_end(stream);
}

}  // namespace quillet::connections
