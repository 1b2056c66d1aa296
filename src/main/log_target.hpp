// The log target of the program's entry (start-up, identities, the configuration it reads), for filtering.
#pragma once

#include <string_view>

namespace quillet::log::target {
inline constexpr std::string_view main = "quillet_p2p";
}  // namespace quillet::log::target
