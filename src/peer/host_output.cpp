#include "peer/host_output.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/escape.hpp"

namespace quillet::peer {

std::string_view table_mode_text(forwarding::ConnectionMode mode) {
  switch (mode) {
    case forwarding::ConnectionMode::Direct:
      return "P2P 直连";
    case forwarding::ConnectionMode::Relay:
      return "Relay 代理";
    case forwarding::ConnectionMode::Undetermined:
      break;
  }
  return "等待直连";
}

std::string relay_state_text(const vesk::RelayStatus& status) {
  if (status.connected) return "已连接";
  // The error text may carry the relay's own refusal reason.
  if (status.last_error) return fmt::format("未连接（{}）", util::escape_control(*status.last_error));
  return "未连接";
}

std::string format_host_services(const std::vector<protocol::ServiceDescriptor>& services) {
  std::string out = "NAME\tPROTOCOL\tSOURCE\tLOCAL\tPASSWORD\n";
  for (const auto& s : services) {
    out += fmt::format("{}\t{}\t{}\t{}\t{}\n", s.name, protocol::display_text(s.protocol), s.source_port, s.local_port,
                       s.requires_password ? "required" : "none");
  }
  return out;
}

namespace {
struct ModeCounts {
  std::size_t direct = 0, relay = 0, waiting = 0;
};
ModeCounts count_modes(const std::vector<ConnectionSummary>& users) {
  ModeCounts c;
  for (const auto& u : users) {
    switch (u.mode) {
      case forwarding::ConnectionMode::Direct:
        ++c.direct;
        break;
      case forwarding::ConnectionMode::Relay:
        ++c.relay;
        break;
      case forwarding::ConnectionMode::Undetermined:
        ++c.waiting;
        break;
    }
  }
  return c;
}
}  // namespace

std::string format_users_table(const std::vector<ConnectionSummary>& users) {
  std::string out = "ID\tENDPOINT\tMODE\tSERVICES\n";
  for (const auto& u : users) {
    const std::string services = u.services.empty() ? std::string("-") : fmt::format("{}", fmt::join(u.services, ","));
    out += fmt::format("{}\t{}\t{}\t{}\n", u.id, u.visitor, table_mode_text(u.mode), services);
  }
  const ModeCounts c = count_modes(users);
  out += fmt::format("\n连接统计: 总计 {}, P2P 直连 {}, Relay {}, 等待直连 {}\n", users.size(), c.direct, c.relay,
                     c.waiting);
  return out;
}

namespace {
void append_ids(std::string& out, const std::vector<vesk::EndpointId>& ids) {
  if (ids.empty()) {
    out += "  (空)\n";
    return;
  }
  for (const auto& id : ids) out += fmt::format("  {}\n", id);
}
}  // namespace

std::string format_access_lists(const std::vector<vesk::EndpointId>& allowed,
                                const std::vector<vesk::EndpointId>& blocked) {
  std::string out = "允许名单（为空时允许所有未拉黑访客）:\n";
  append_ids(out, allowed);
  out += "黑名单:\n";
  append_ids(out, blocked);
  return out;
}

std::string format_host_status(const HostState& state, const HostIdentityView& endpoint, std::string_view relay_url,
                               const std::vector<ConnectionSummary>& users) {
  const ModeCounts c = count_modes(users);
  const AccessListsSnapshot lists = access_lists_snapshot(state);
  std::string out;
  out += fmt::format("房主 EndpointId: {}\n", endpoint.id);
  out += fmt::format("Relay: {}\n", relay_url);
  out += fmt::format("Relay 状态: {}\n", relay_state_text(endpoint.relay_status));
  out += fmt::format("服务数量: {}\n", service_count(state));
  out += fmt::format("房主连接: {} / {}（P2P 直连 {}, Relay {}, 等待直连 {}）\n", users.size(), MAX_HOST_CONNECTIONS,
                     c.direct, c.relay, c.waiting);
  out += fmt::format("房主 UDP 会话: {} / {}\n", udp_sessions_in_use(state), MAX_HOST_UDP_SESSIONS);
  out += fmt::format("允许名单: {}（0 表示不限制）\n", lists.allowed.size());
  out += fmt::format("黑名单: {}\n", lists.blocked.size());
  return out;
}

}  // namespace quillet::peer
