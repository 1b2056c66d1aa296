#include "connections/host_send.hpp"

#include <optional>
#include <utility>

#include "connections/control.hpp"
#include "connections/log_target.hpp"
#include "forwarding/framing.hpp"
#include "util/log.hpp"

namespace quillet::connections {

namespace asio = boost::asio;
namespace target = log::target;

asio::awaitable<util::Result<LinkBiStream>> open_stream_to_host(const VisitorSession& session,
                                                                const vesk::EndpointId& host) {
  std::optional<util::Error> last;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto connection = co_await connect_to_host(session, host);
    if (!connection) co_return std::move(connection).error();
    if (auto authorized = co_await authorize_for_use(session, *connection); !authorized.result) {
      if (authorized.retire) invalidate_connection(session, *connection);
      co_return std::move(authorized.result).error().context("房主服务授权失败");
    }
    auto stream = co_await (*connection)->connection()->open_bi();
    if (stream) co_return std::move(*stream);
    QLOG_DEBUG(target::connections, "打开隧道双向流失败", log::field("attempt", attempt),
               log::field("error", stream.error()));
    invalidate_connection(session, *connection);
    last = std::move(stream).error();
  }
  co_return std::move(*last);
}

asio::awaitable<util::Result<void>> send_udp_to_host(const VisitorSession& session, const vesk::EndpointId& host,
                                                     std::uint32_t slot_id, std::uint16_t target_port,
                                                     std::span<const std::uint8_t> payload, bool more) {
  std::optional<util::Error> last;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto connection = co_await connect_to_host(session, host);
    if (!connection) co_return std::move(connection).error();
    if (auto authorized = co_await authorize_for_use(session, *connection); !authorized.result) {
      if (authorized.retire) invalidate_connection(session, *connection);
      co_return std::move(authorized.result).error().context("房主服务授权失败");
    }
    auto sent = co_await forwarding::send_udp_packet(*(*connection)->connection(), slot_id, target_port, payload,
                                                    more);
    if (sent) co_return util::Result<void>{};
    QLOG_DEBUG(target::connections, "UDP 隧道发送失败", log::field("attempt", attempt),
               log::field("error", sent.error()));
    invalidate_connection(session, *connection);
    last = std::move(sent).error();
  }
  co_return std::move(*last);
}

}  // namespace quillet::connections
