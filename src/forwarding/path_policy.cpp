#include "forwarding/path_policy.hpp"

#include <fmt/format.h>

namespace quillet::forwarding {

std::string_view connection_mode_text(ConnectionMode mode) {
  switch (mode) {
    case ConnectionMode::Direct:
      return "P2P 直连";
    case ConnectionMode::Relay:
      return "Relay 代理";
    case ConnectionMode::Undetermined:
      break;
  }
  return "未知（连接未建立或已关闭）";
}

namespace {
const vesk::PathInfo* selected_path(const vesk::PathSnapshot& snapshot) {
  if (!snapshot.selected) return nullptr;
  for (const auto& p : snapshot.paths) {
    if (p.id == *snapshot.selected) return &p;
  }
  return nullptr;
}
}  // namespace

std::optional<vesk::UdpAddr> direct_address(const vesk::PathSnapshot& snapshot) {
  const vesk::PathInfo* p = selected_path(snapshot);
  if (p == nullptr) return std::nullopt;
  if (const auto* addr = std::get_if<vesk::UdpAddr>(&p->remote)) return *addr;
  return std::nullopt;
}

bool relay_selected(const vesk::PathSnapshot& snapshot) {
  const vesk::PathInfo* p = selected_path(snapshot);
  return p != nullptr && std::holds_alternative<vesk::RelayPath>(p->remote);
}

ConnectionMode connection_mode_of(const vesk::PathSnapshot& snapshot) {
  if (direct_address(snapshot)) return ConnectionMode::Direct;
  if (relay_selected(snapshot)) return ConnectionMode::Relay;
  return ConnectionMode::Undetermined;
}

std::string format_addr(const vesk::UdpAddr& addr) {
  if (addr.address().is_v6()) return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

}  // namespace quillet::forwarding
