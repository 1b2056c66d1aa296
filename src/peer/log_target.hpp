// The log target of the host and visitor roles, for filtering.
#pragma once

#include <string_view>

namespace quillet::log::target {
inline constexpr std::string_view peer = "quillet_p2p_tunnel::peer";
}  // namespace quillet::log::target
