// The control service of one visitor connection: the catalogue, and the authorisation that decides which of the
// host's services the connection's TCP streams and UDP packets may reach.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "peer/host_state.hpp"
#include "protocol/protocol.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/timeout.hpp"

namespace quillet::peer {

// Checks every credential against the running services and, only when all pass, replaces the connection's whole
// authorisation with the requested services. Holds the services read lock from the first check until both the
// name set and the ports map have been replaced, so a console `remove` either finds the new names or is seen by
// the checks.
util::Result<std::vector<protocol::ServiceDescriptor>> authorize_visitor_services(
    const HostState& state, const std::vector<protocol::ServiceCredential>& credentials,
    const AuthorizedPorts& authorized_ports, const AuthorizedServices& authorized_services);

namespace detail {
// The same, with a call between the checks and the installation (still under the services read lock), so tests can
// interleave a console edit there. A refusal for a wrong password names its service in `wrong_password_for`.
util::Result<std::vector<protocol::ServiceDescriptor>> authorize_visitor_services_with(
    const HostState& state, const std::vector<protocol::ServiceCredential>& credentials,
    const AuthorizedPorts& authorized_ports, const AuthorizedServices& authorized_services,
    const std::function<void()>& before_install, std::string* wrong_password_for = nullptr);

// Slows a wrong password's refusal down by its turn in the service's schedule, and logs it.
boost::asio::awaitable<void> delay_wrong_password(const HostState& state, const vesk::EndpointId& visitor,
                                                  std::string_view service);

// Compares over the whole length without stopping at the first difference; lengths are compared first.
bool passwords_equal(std::string_view stored, std::string_view supplied);

// ["a", "b"]: the log form of a list of names.
std::string debug_list(const std::vector<std::string>& names);

void log_authorization(const vesk::EndpointId& visitor, const std::vector<protocol::ServiceDescriptor>& services);
}  // namespace detail

// Answers control requests one at a time until the visitor ends its side. Only the first request is under a time
// limit. The result is discarded by the connection task; none of its outcomes closes the connection.
template <class Send, class Recv, class Conn>
boost::asio::awaitable<util::Result<void>> serve_control_stream(Send send, Recv recv, HostState state,
                                                                std::shared_ptr<Conn> connection,
                                                                AuthorizedPorts authorized_ports,
                                                                AuthorizedServices authorized_services) {
  using protocol::TunnelControlRequest;
  using protocol::TunnelControlResponse;
  bool first = true;
  for (;;) {
    util::Result<std::optional<TunnelControlRequest>> got = util::Error("no request");
    if (first) {
      auto timed = co_await util::with_timeout(protocol::read_control_frame<TunnelControlRequest>(recv),
                                               host_timings().first_request);
      if (!timed) co_return util::Error("等待访客首个控制请求超时");
      got = std::move(*timed);
    } else {
      got = co_await protocol::read_control_frame<TunnelControlRequest>(recv);
    }
    if (!got) co_return std::move(got).error().context("读取控制请求失败");
    if (!*got) {
      if (first) co_return util::Error("访客未发送控制请求");
      // Finished, not dropped: a dropped send half resets the stream, and a visitor that ended its side right
      // after a request would lose the answer still on its way.
      (void)co_await send.finish();
      co_return util::Result<void>{};
    }
    first = false;

    TunnelControlResponse response;
    if (const auto* auth = (*got)->authorize()) {
      std::string wrong_password_for;
      auto granted = detail::authorize_visitor_services_with(state, auth->credentials, authorized_ports,
                                                             authorized_services, {}, &wrong_password_for);
      if (!granted && !wrong_password_for.empty()) {
        co_await detail::delay_wrong_password(state, connection->remote_id(), wrong_password_for);
      }
      if (granted) {
        detail::log_authorization(connection->remote_id(), *granted);
        response = TunnelControlResponse::success(std::move(*granted));
      } else {
        // The refusal carries the top message alone, never the password rule's text beneath it.
        response = TunnelControlResponse::failure(granted.error().message());
      }
    } else {
      response = TunnelControlResponse::success(service_descriptors(state));
    }
    if (auto w = co_await protocol::write_control_frame(send, response); !w) {
      co_return std::move(w).error().context("发送控制响应失败");
    }
  }
}

}  // namespace quillet::peer
