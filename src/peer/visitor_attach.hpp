// The console's attach command: one more service, its password from the map or typed at a prompt, authorised
// together with every attached service, saved, and mapped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "peer/visitor_console.hpp"
#include "peer/visitor_console_io.hpp"
#include "util/error.hpp"

namespace quillet::peer {

// Until the host has accepted the new set, a failure changes nothing but, for a refused stored password, the
// password map.
boost::asio::awaitable<util::Result<void>> attach_service(VisitorConsole& console, std::string_view name,
                                                          std::optional<std::uint16_t> local_port,
                                                          ConsoleInput& input, ConsoleOutput& output);

}  // namespace quillet::peer
