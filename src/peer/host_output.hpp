// The texts that the host console prints for `ls`, `users`, `access` and `status`. Columns are separated by one
// tab and never padded; every line ends with a line feed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "peer/host_registry.hpp"
#include "peer/host_state.hpp"
#include "protocol/protocol.hpp"
#include "vesk/endpoint.hpp"

namespace quillet::peer {

std::string format_host_services(const std::vector<protocol::ServiceDescriptor>& services);
std::string format_users_table(const std::vector<ConnectionSummary>& users);
std::string format_access_lists(const std::vector<vesk::EndpointId>& allowed,
                                const std::vector<vesk::EndpointId>& blocked);

// "P2P 直连", "Relay 代理", "等待直连": a mode as the host's tables show it.
std::string_view table_mode_text(forwarding::ConnectionMode mode);
// "已连接", "未连接（…）" or "未连接".
std::string relay_state_text(const vesk::RelayStatus& status);

// What the status text needs of the endpoint.
struct HostIdentityView {
  vesk::EndpointId id;
  vesk::RelayStatus relay_status;
};

std::string format_host_status(const HostState& state, const HostIdentityView& endpoint, std::string_view relay_url,
                               const std::vector<ConnectionSummary>& users);

template <class Endpoint>
std::string format_host_status(const HostState& state, const Endpoint& endpoint, std::string_view relay_url,
                               const std::vector<ConnectionSummary>& users) {
  return format_host_status(state, HostIdentityView{endpoint.id(), endpoint.relay_status()}, relay_url, users);
}

}  // namespace quillet::peer
