// The service-name, password and service-list rules applied wherever such values enter the program.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "protocol/protocol.hpp"
#include "util/error.hpp"

namespace quillet::config {

inline constexpr std::size_t MAX_SERVICE_NAME_BYTES = 96;
inline constexpr std::size_t MAX_SERVICE_PASSWORD_BYTES = 256;
inline constexpr std::size_t MAX_SERVICES = 64;

// At most 96 bytes, not blank, no control character, no white space, no '='. One message for every failure; it names
// no service, callers that know the service add their own context.
util::Result<void> validate_service_name(std::string_view name);

// 1 to 256 bytes, no control character (blanks are allowed).
util::Result<void> validate_service_password(std::string_view password);

// At most 64 entries; then, entry by entry, the name rule, non-zero ports and no repeated name. The first failure.
util::Result<void> validate_service_list(std::span<const protocol::ServiceDescriptor> services);

}  // namespace quillet::config
