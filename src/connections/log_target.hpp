// The log target of the tunnel's connections to the peer, for filtering.
#pragma once

#include <string_view>

namespace quillet::log::target {
inline constexpr std::string_view connections = "quillet_p2p_tunnel::connections";
}  // namespace quillet::log::target
