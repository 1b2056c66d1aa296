#include "connections/host_send.hpp"

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "connections/control.hpp"
#include "connections/log_target.hpp"
#include "forwarding/framing.hpp"
#include "util/log.hpp"

namespace quillet::connections {

namespace asio = boost::asio;
namespace target = log::target;

namespace {

// Up to two attempts of `step` on an authorised connection to the host; a failed step retires its connection, so the
// second attempt dials a fresh one. `failure` is the debug line of a failed attempt.
template <class Step, class R = typename std::invoke_result_t<Step&, TunnelLink&>::value_type>
asio::awaitable<R> on_authorized_connection(const VisitorSession& session, const vesk::EndpointId& host,
                                            std::string_view failure, Step step) {
  std::optional<util::Error> last;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto connection = co_await connect_to_host(session, host);
    if (!connection) co_return std::move(connection).error();
    if (auto authorized = co_await authorize_for_use(session, *connection); !authorized.result) {
      if (authorized.retire) invalidate_connection(session, *connection);
      co_return std::move(authorized.result).error().context("房主服务授权失败");
    }
    R done = co_await step(*(*connection)->connection());
    if (done) co_return done;
    QLOG_DEBUG(target::connections, failure, log::field("attempt", attempt), log::field("error", done.error()));
    invalidate_connection(session, *connection);
    last = std::move(done).error();
  }
  co_return std::move(*last);
}

}  // namespace

asio::awaitable<util::Result<LinkBiStream>> open_stream_to_host(const VisitorSession& session,
                                                                const vesk::EndpointId& host) {
  return on_authorized_connection(session, host, "打开隧道双向流失败",
                                  [](TunnelLink& link) { return link.open_bi(); });
}

asio::awaitable<util::Result<void>> send_udp_to_host(const VisitorSession& session, const vesk::EndpointId& host,
                                                     std::uint32_t slot_id, std::uint16_t target_port,
                                                     std::span<const std::uint8_t> payload, bool more) {
  return on_authorized_connection(session, host, "UDP 隧道发送失败", [=](TunnelLink& link) {
    return forwarding::send_udp_packet(link, slot_id, target_port, payload, more);
  });
}

}  // namespace quillet::connections
