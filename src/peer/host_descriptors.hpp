// The process's limit on open file descriptors, which every local TCP connection and UDP session of a visitor
// uses one of. Behind two small functions so that a platform without such a limit answers "none".
#pragma once

#include <cstddef>
#include <optional>

#include "util/error.hpp"

namespace quillet::peer {

// The current soft limit, or nothing when the platform has none or cannot tell.
std::optional<std::size_t> descriptor_limit();

// Raises the soft limit to the hard one; the result is the soft limit now in force.
util::Result<std::size_t> raise_descriptor_limit();

}  // namespace quillet::peer
