// The host role from the command line to its running loops.
#include <string>
#include <vector>

#include "config/host_config.hpp"
#include "config/share_link.hpp"
#include "endpoint/endpoint.hpp"
#include "identity/node_key.hpp"
#include "main/log_target.hpp"
#include "main/roles.hpp"
#include "peer/host_descriptors.hpp"
#include "peer/host_run.hpp"
#include "protocol/protocol.hpp"
#include "util/log.hpp"

namespace quillet::main {

namespace {

std::vector<std::string> tunnel_alpns() {
  return {std::string(protocol::TUNNEL_ALPN), std::string(protocol::TUNNEL_ALPN_RELAY_FALLBACK)};
}

// From the bound endpoint to the end of the role; every error here gets the role's context from the caller.
boost::asio::awaitable<util::Result<void>> run_hosted_part(const vesk::EndpointPtr& endpoint,
                                                           const config::HostConfig& config,
                                                           const HostArgs& args) {
  util::Result<vesk::RelayUrl> relay = config::parse_relay_url(config);
  if (!relay) co_return std::move(relay).error();
  config::ShareInvite invite{endpoint->id(), *relay};
  util::Result<std::string> link = config::encode_share_invite(invite);
  if (!link) co_return std::move(link).error();
  QLOG_INFO(log::target::main, "房主身份已加载", log::field("endpoint_id", endpoint->id()),
            log::Field{"relay", config.relay_url});
  // The link is shown here and nowhere else.
  QLOG_INFO(log::target::main, "房主分享链接已生成；链接仅包含 EndpointId 和 Relay URL", log::Field{"invite", *link});
  co_return co_await peer::run_host(endpoint, config, args.config, std::move(invite), args.cli);
}

// Every visitor stream and UDP session holds a descriptor; a soft limit below the hard one only makes visitors
// and the console fail sooner. The host's descriptor budget is taken from the limit in force afterwards.
void raise_descriptor_limit_for_host() {
  auto raised = peer::raise_descriptor_limit();
  if (!raised) {
    QLOG_WARN(log::target::main, "提高文件描述符上限失败，按当前上限运行", log::field("error", raised.error()));
    return;
  }
  QLOG_DEBUG(log::target::main, "文件描述符上限", log::field("limit", *raised));
}

}  // namespace

boost::asio::awaitable<util::Result<void>> start_host(const HostArgs& args) {
  util::Result<config::HostConfig> config = config::load_host_config(args.config);
  if (!config) co_return std::move(config).error();
  QLOG_INFO(log::target::main, "启动私有房主节点", log::Field{"config", args.config.string()});
  raise_descriptor_limit_for_host();
  util::Result<vesk::SecretKey> key = identity::load_or_create_node_key(config->key_path);
  if (!key) co_return std::move(key).error();
  util::Result<vesk::EndpointPtr> endpoint = co_await endpoint::bind_endpoint(tunnel_alpns(), config->relay_url, *key);
  if (!endpoint) co_return std::move(endpoint).error();

  util::Result<void> outcome = co_await run_hosted_part(*endpoint, *config, args);
  co_await (*endpoint)->close();
  if (!outcome) co_return std::move(outcome).error().context("房主节点异常退出");
  co_return util::Result<void>{};
}

}  // namespace quillet::main
