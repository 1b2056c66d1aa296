/*
 * Connects to the host's local TCP services under a time limit and writes the log lines for a
 * visitor's stream. A stream that is turned away is logged at debug level with its full error,
 * while the start and normal end of an accepted one are logged at info level. Durations are
 * counted from a monotonic start time that the caller passes in.
 */
#include "peer/host_tcp.hpp"

#include <boost/asio/connect.hpp>

#include "forwarding/path_policy.hpp"
#include "peer/log_target.hpp"

namespace quillet::peer {

namespace {
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep) {
  return forwarding::format_addr(vesk::UdpAddr(ep.address(), ep.port()));
}
}  // namespace

void log_tcp_stream_rejected(const vesk::EndpointId& visitor, std::string_view mode, std::string_view services,
                             std::uint16_t target_port, std::chrono::steady_clock::time_point start,
                             const util::Error& error) {
  // The reason's chain is built only when the line is written.
  QLOG_DEBUG(log::target::peer, "内部 TCP 服务连接结束", log::field("visitor", visitor),
             log::Field{"protocol", "TCP"}, log::Field{"services", std::string(services)},
             log::field("target_port", target_port), log::Field{"mode", std::string(mode)},
             log::field("duration_ms", elapsed_millis(start)), log::Field{"reason", error.full()});
}

namespace detail {

// Keeps only the message text, so callers can't test the error code afterwards.
util::Error socket_error(const boost::system::error_code& ec) { return util::Error(ec.message()); }

// The set is already sorted, so equal sets give equal text: {"web", "ssh"} becomes "ssh,web". An
// empty set gives "-", which keeps the log field from being blank.
std::string join_names(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out.empty() ? "-" : out;
}

boost::asio::awaitable<util::Result<boost::asio::ip::tcp::socket>> connect_local_target(
    const boost::asio::ip::tcp::endpoint& target) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Shared with the attempt, so the socket stays alive for as long as either side still uses it.
  auto socket = std::make_shared<boost::asio::ip::tcp::socket>(executor);
  // Captures nothing and takes its arguments by value, so the coroutine frame holds all it needs
  // across the suspension.
  auto attempt = [](std::shared_ptr<boost::asio::ip::tcp::socket> s,
                    boost::asio::ip::tcp::endpoint ep) -> boost::asio::awaitable<boost::system::error_code> {
    auto [ec] = co_await s->async_connect(ep, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  };
  auto connected = [](const boost::system::error_code& ec) { return !ec; };
  auto done = co_await util::with_timeout(attempt(socket, target), host_timings().tcp_connect, connected);
  // An empty result means the time ran out; a result holding a nonzero error code means the
  // connect itself failed.
  if (!done) co_return util::Error(fmt::format("连接本机目标服务 {} 超时", endpoint_text(target)));
  if (*done) {
    co_return util::Error(fmt::format("连接本机目标服务 {} 失败: {}", endpoint_text(target), done->message()));
  }
  // Reached only after the connect has completed, so no pending operation still refers to the
  // socket being moved out.
  co_return std::move(*socket);
}

void log_tcp_stream_started(const vesk::EndpointId& visitor, std::string_view services, std::uint16_t target_port,
                            const boost::asio::ip::tcp::endpoint& target, std::string_view mode) {
  QLOG_INFO(log::target::peer, "访客接入内部 TCP 服务", log::field("visitor", visitor), log::Field{"protocol", "TCP"},
            log::Field{"services", std::string(services)}, log::field("target_port", target_port),
            log::Field{"target_addr", endpoint_text(target)}, log::Field{"mode", std::string(mode)});
}

// The reason is fixed, so this is for streams that ended without an error.
void log_tcp_stream_ended(const vesk::EndpointId& visitor, std::string_view services, std::uint16_t target_port,
                          std::string_view mode, std::chrono::steady_clock::time_point start,
                          std::uint64_t service_to_visitor, std::uint64_t visitor_to_service) {
  QLOG_INFO(log::target::peer, "内部 TCP 服务连接结束", log::field("visitor", visitor), log::Field{"protocol", "TCP"},
            log::Field{"services", std::string(services)}, log::field("target_port", target_port),
            log::Field{"mode", std::string(mode)}, log::field("duration_ms", elapsed_millis(start)),
            log::field("service_to_visitor", service_to_visitor), log::field("visitor_to_service", visitor_to_service),
            log::Field{"reason", "normal"});
}

}  // namespace detail
}  // namespace quillet::peer
