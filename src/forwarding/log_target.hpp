// The log target of forwarding and the path policy, for filtering.
#pragma once

#include <string_view>

namespace quillet::log::target {
inline constexpr std::string_view forwarding = "quillet_p2p_tunnel::forwarding";
}  // namespace quillet::log::target
