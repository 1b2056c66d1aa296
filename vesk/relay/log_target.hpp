// The log target of the relay, its client in the endpoint and the relay server alike, for filtering.
#pragma once

#include <string_view>

namespace quillet::log::target {
inline constexpr std::string_view relay = "vesk::relay";
}  // namespace quillet::log::target
