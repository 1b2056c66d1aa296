// The host role once its endpoint is bound: the identity check, the running state, and the accept loop, alone or
// raced against the console.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>

#include "config/host_config.hpp"
#include "config/share_link.hpp"
#include "util/error.hpp"
#include "vesk/endpoint.hpp"

namespace quillet::peer {

// Returns only with the accept loop's error, or, with `cli`, when the console ends (success on quit or the end of
// input). `invite` must name this endpoint.
boost::asio::awaitable<util::Result<void>> run_host(vesk::EndpointPtr endpoint, config::HostConfig config,
                                                    std::filesystem::path config_path, config::ShareInvite invite,
                                                    bool cli);

}  // namespace quillet::peer
