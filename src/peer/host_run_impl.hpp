// run_host over any endpoint type, so the race of console and accept loop can be exercised with a fake endpoint.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "config/host_config.hpp"
#include "config/share_link.hpp"
#include "peer/host_admission.hpp"
#include "peer/host_console.hpp"
#include "peer/host_state.hpp"
#include "peer/log_target.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/timeout.hpp"

namespace quillet::peer::detail {

template <class Endpoint>
boost::asio::awaitable<util::Result<void>> run_host_with(std::shared_ptr<Endpoint> endpoint, config::HostConfig config,
                                                         std::filesystem::path config_path,
                                                         config::ShareInvite invite, bool cli, ConsoleFds fds = {}) {
  const vesk::EndpointId self = endpoint->id();
  if (invite.endpoint_id.bytes() != self.bytes()) {
    co_return util::Error("分享链接中的 EndpointId 与当前房主不一致");
  }
  auto state = build_host_state(config);
  if (!state) co_return std::move(state).error();
  QLOG_INFO(log::target::peer, "房主节点已启动，等待访客连接", log::field("endpoint_id", self),
            log::Field{"relay", config.relay_url}, log::field("services", service_count(*state)));
  if (!cli) co_return co_await host_accept_loop(*state, endpoint, self);

  // Both pieces of work take turns on one strand, as one task would; neither is spawned on its own.
  auto executor = co_await boost::asio::this_coro::executor;
  auto strand = boost::asio::make_strand(executor);
  auto winner = co_await util::race(strand, run_host_cli(endpoint, config.relay_url, *state, config_path, fds),
                                    host_accept_loop(*state, endpoint, self), util::RaceOrder::fair);
  co_return winner.index() == 0 ? std::get<0>(std::move(winner)) : std::get<1>(std::move(winner));
}

}  // namespace quillet::peer::detail
