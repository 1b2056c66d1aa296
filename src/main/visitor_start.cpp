// The visitor role from the command line to the running visitor.
#include <string>
#include <vector>

#include "client_config/client_config.hpp"
#include "config/share_link.hpp"
#include "endpoint/endpoint.hpp"
#include "identity/node_key.hpp"
#include "main/log_target.hpp"
#include "main/options.hpp"
#include "main/roles.hpp"
#include "peer/visitor_run.hpp"
#include "protocol/protocol.hpp"
#include "util/log.hpp"

namespace quillet::main {

boost::asio::awaitable<util::Result<void>> start_visitor(const VisitorArgs& args) {
  std::filesystem::path client_config_path =
      args.client_config ? *args.client_config : client_config::default_client_config_path();
  util::Result<config::ShareInvite> invite = config::parse_share_invite(args.invite);
  if (!invite) co_return std::move(invite).error();
  util::Result<PortOverrides> overrides = parse_port_overrides(args.port_maps);
  if (!overrides) co_return std::move(overrides).error();
  util::Result<ServicePasswords> given = collect_service_passwords(args.passwords, args.password_files);
  if (!given) co_return std::move(given).error();

  // Under --list-services nothing is authorised, so the saved credentials are neither read nor needed.
  client_config::ClientConfig saved{};
  std::unordered_map<std::string, std::string> passwords;
  if (!args.list_services) {
    util::Result<client_config::ClientConfig> loaded = client_config::load_client_config(client_config_path);
    if (!loaded) co_return std::move(loaded).error();
    saved = std::move(loaded).value();
    for (auto& [name, password] : client_config::saved_passwords_for(saved, invite->endpoint_id)) {
      passwords[name] = password;
    }
  }
  for (auto& [name, password] : *given) passwords[name] = password;

  QLOG_INFO(log::target::main, "导入房主分享链接", log::field("endpoint_id", invite->endpoint_id),
            log::field("relay", invite->relay_url));
  util::Result<vesk::SecretKey> key = identity::load_or_create_node_key(args.key_path);
  if (!key) co_return std::move(key).error();
  std::vector<std::string> alpns{std::string(protocol::TUNNEL_ALPN), std::string(protocol::TUNNEL_ALPN_RELAY_FALLBACK)};
  util::Result<vesk::EndpointPtr> endpoint =
      co_await endpoint::bind_endpoint(std::move(alpns), invite->relay_url.str(), *key);
  if (!endpoint) co_return std::move(endpoint).error();
  QLOG_INFO(log::target::main, "访客身份已加载", log::field("endpoint_id", (*endpoint)->id()),
            log::Field{"key_path", args.key_path.string()});

  peer::VisitorRunOptions options;
  options.endpoint = *endpoint;
  options.invite = *invite;
  options.services = args.services;
  options.port_overrides = std::move(*overrides);
  options.passwords = std::move(passwords);
  options.client_config = std::move(saved);
  options.client_config_path = client_config_path;
  options.list_services = args.list_services;
  options.cli = args.cli;
  options.allow_relay_fallback = args.allow_relay_fallback;
  util::Result<void> outcome = co_await peer::run_visitor(std::move(options));
  co_await (*endpoint)->close();
  if (!outcome) co_return std::move(outcome).error().context("访客节点异常退出");
  co_return util::Result<void>{};
}

}  // namespace quillet::main
