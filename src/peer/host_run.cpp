/*
 * Binds the templated host routine to the real endpoint type, so callers include only the small
 * header and not the routine's body.
 */
#include "peer/host_run.hpp"

#include "peer/host_run_impl.hpp"

namespace quillet::peer {

boost::asio::awaitable<util::Result<void>> run_host(vesk::EndpointPtr endpoint, config::HostConfig config,
                                                    std::filesystem::path config_path, config::ShareInvite invite,
                                                    bool cli) {
  // The console descriptors keep their default here.
  co_return co_await detail::run_host_with(std::move(endpoint), std::move(config), std::move(config_path),
                                           std::move(invite), cli);
}

}  // namespace quillet::peer
