// The log target of the endpoint, its connections and sockets, for filtering.
#pragma once

#include <string_view>

namespace quillet::log::target {
inline constexpr std::string_view vesk = "vesk";
}  // namespace quillet::log::target
