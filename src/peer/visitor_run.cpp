// GCC 12 flags Asio's coroutine-frame allocation (aligned_alloc, given back through Asio's own recycling delete) as
// a mismatched pair once both are inlined into a large coroutine; the pairing is Asio's and is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "peer/visitor_run.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "connections/control.hpp"
#include "connections/session.hpp"
#include "connections/udp_sessions.hpp"
#include "forwarding/path_policy.hpp"
#include "peer/log_target.hpp"
#include "peer/visitor_changes.hpp"
#include "peer/visitor_console.hpp"
#include "util/log.hpp"
#include "util/notify.hpp"
#include "util/task.hpp"

namespace quillet::peer {

namespace asio = boost::asio;
namespace target = log::target;
using protocol::ServiceCredential;
using protocol::ServiceDescriptor;

namespace {

// The plain io_context executor of the thread the session's tasks and its connections share, so that tasks
// started from the run get strands of their own there.
asio::any_io_executor session_executor(const asio::any_io_executor& ex) {
  if (!util::find_io_executor(ex)) return ex;
  return util::placed_executor(ex);
}

void log_catalogue(const std::vector<ServiceDescriptor>& catalogue) {
  QLOG_INFO(target::peer, "已获取房主服务列表", log::field("services", catalogue.size()));
  for (const ServiceDescriptor& d : catalogue) {
    QLOG_INFO(target::peer, "房主服务", log::Field{"name", d.name},
              log::Field{"protocol", std::string(protocol::display_text(d.protocol))},
              log::field("source_port", d.source_port), log::field("recommended_local_port", d.local_port),
              log::field("requires_password", d.requires_password));
  }
}

struct RunContext {
  VisitorRunEnvironment& environment;
  VisitorRunOptions& options;
  connections::VisitorSession& session;
  connections::UdpSessionTable& udp_sessions;
  vesk::EndpointId own_id;
  std::vector<ServiceDescriptor>& catalogue;
};

void save_client_config_or_warn(const VisitorRunOptions& options) {
  if (auto saved = client_config::save_client_config(options.client_config, options.client_config_path); !saved) {
    QLOG_WARN(target::peer, "保存客户端密码配置失败", log::Field{"path", options.client_config_path.string()},
              log::field("error", saved.error()));
  }
}

// Normal mode's selection seen as attachments, in the console's terms: what it was selected with, the password it
// sends and its local port.
Attachments selection_attachments(const Selection& selection, const std::vector<ServiceDescriptor>& selected) {
  Attachments out;
  for (const MappingRequest& request : selection.requests) {
    auto d = std::find_if(selected.begin(), selected.end(),
                          [&](const ServiceDescriptor& s) { return s.name == request.name; });
    auto c = std::find_if(selection.credentials.begin(), selection.credentials.end(),
                          [&](const ServiceCredential& s) { return s.name == request.name; });
    if (d == selected.end() || c == selection.credentials.end()) continue;
    out.emplace(request.name, Attachment{*d, c->password, request.local_port});
  }
  return out;
}

// One selected service takes on the fields the host now serves it with; its place in the selection's order and its
// local port stay.
void follow_in_selection(Selection& selection, std::vector<ServiceDescriptor>& selected, const Attachment& followed) {
  const std::string& name = followed.descriptor.name;
  for (ServiceDescriptor& d : selected) {
    if (d.name == name) d = followed.descriptor;
  }
  for (MappingRequest& r : selection.requests) {
    if (r.name != name) continue;
    r.target_port = followed.descriptor.source_port;
    r.protocol = followed.descriptor.protocol;
  }
  for (ServiceCredential& c : selection.credentials) {
    if (c.name == name) c.password = followed.password;
  }
}

// Normal mode's answer to each refusal: the selection loses what the host no longer offers as selected, the rest is
// authorised again and the listeners of what was lost stop. Also to each acceptance that shows a selected service
// changed under it: the selection follows. Never returns while the session lives.
asio::awaitable<void> answer_normal_refusals(RunContext& run, Selection& selection,
                                             std::vector<ServiceDescriptor>& selected, MappingRegistry& registry,
                                             util::WatchReceiver<connections::CredentialRefusals>& refusals) {
  SelectionOwner owner{
      [&] { return selected; },
      [&] { return selection.credentials; },
      [&](const std::vector<std::string>& names, std::string_view) {
        const auto named = [&](const std::string& name) {
          return std::find(names.begin(), names.end(), name) != names.end();
        };
        std::erase_if(selected, [&](const ServiceDescriptor& d) { return named(d.name); });
        std::erase_if(selection.requests, [&](const MappingRequest& r) { return named(r.name); });
        std::erase_if(selection.credentials, [&](const ServiceCredential& c) { return named(c.name); });
      },
      [&]() -> asio::awaitable<void> { co_await sync_local_mappings(selection.requests, registry); },
      [&] { return selection_attachments(selection, selected); },
      [&](const Attachment& followed) { follow_in_selection(selection, selected, followed); }};
  const auto pending = [](const connections::CredentialRefusals& r) { return r.pending(); };
  for (;;) {
    auto event = co_await refusals.wait_for(pending);
    if (!event) {
      util::Notify never;
      co_await never.notified();
    }
    if (event->refused > event->answered) {
      (void)co_await answer_refusal(run.session, owner, event->message);
      connections::answer_refusals(run.session, connections::credential_refusals(run.session).refused);
    }
    const connections::CredentialRefusals latest = connections::credential_refusals(run.session);
    if (latest.granted > latest.followed) {
      co_await answer_grant(run.session, owner, latest.services, run.options.passwords);
      connections::follow_grants(run.session, latest.granted);
    }
  }
}

asio::awaitable<util::Result<void>> run_normal_mode(RunContext& run) {
  VisitorRunOptions& options = run.options;
  auto selection = select_services(options.services, options.port_overrides, options.invite.endpoint_id,
                                   run.catalogue, options.passwords);
  if (!selection) co_return std::move(selection).error();
  if (auto authorized = co_await connections::authorize_selected_services(run.session, selection->credentials);
      !authorized) {
    co_return authorized;
  }
  bool any_saved = false;
  for (const ServiceCredential& credential : selection->credentials) {
    if (credential.password.empty()) continue;
    auto set = client_config::set_saved_password(options.client_config, options.invite.endpoint_id,
                                                 options.invite.relay_url, credential.name, credential.password);
    if (!set) {
      QLOG_WARN(target::peer, "更新客户端密码配置失败", log::Field{"service", credential.name},
                log::field("error", set.error()));
      continue;
    }
    any_saved = true;
  }
  if (any_saved) save_client_config_or_warn(options);

  MappingRegistry registry(run.own_id, run.session, run.udp_sessions);
  registry.spawn = run.environment.spawner;
  // Owned before the first listener can meet a refusal.
  auto refusals = connections::own_refusals(run.session);
  co_await sync_local_mappings(selection->requests, registry);
  // Up until the process ends: the listeners, forwarders, loops and the supervisor do the work from here on; this
  // task only answers the host's refusals of the selection.
  std::vector<ServiceDescriptor> selected;
  for (const MappingRequest& request : selection->requests) {
    auto d = std::find_if(run.catalogue.begin(), run.catalogue.end(),
                          [&](const ServiceDescriptor& s) { return s.name == request.name; });
    if (d != run.catalogue.end()) selected.push_back(*d);
  }
  co_await answer_normal_refusals(run, *selection, selected, registry, refusals);
  co_return util::Result<void>{};
}

asio::awaitable<util::Result<void>> run_console_mode(RunContext& run) {
  VisitorRunOptions& options = run.options;
  const vesk::EndpointId& host = options.invite.endpoint_id;
  VisitorConsole console{run.session,
                         host,
                         options.invite.relay_url,
                         run.catalogue,
                         std::move(options.client_config),
                         options.client_config_path,
                         std::move(options.passwords),
                         {},
                         MappingRegistry(run.own_id, run.session, run.udp_sessions),
                         false,
                         std::nullopt,
                         options.allow_relay_fallback};
  console.registry.spawn = run.environment.spawner;

  if (run.catalogue.size() == 1 && options.services.empty()) {
    const std::string& only = run.catalogue.front().name;
    for (const auto& [name, port] : options.port_overrides) {
      if (name != only) co_return util::Error(fmt::format("端口覆盖引用了房主未提供的服务: {}", name));
    }
    console.auto_attach = true;
    if (auto it = options.port_overrides.find(only); it != options.port_overrides.end()) {
      console.auto_attach_port = it->second;
    }
  } else {
    auto attachments =
        attach_with_overrides(options.services, options.port_overrides, run.catalogue, console.passwords, host);
    if (!attachments) co_return std::move(attachments).error();
    console.attachments = std::move(*attachments);
  }

  if (!console.attachments.empty()) {
    if (auto authorized = co_await connections::authorize_selected_services(
            run.session, attachment_credentials(console.attachments));
        !authorized) {
      co_return authorized;
    }
    bool any_saved = false;
    for (const auto& [name, attachment] : console.attachments) {
      if (attachment.password.empty()) continue;
      auto set = client_config::set_saved_password(console.client_config, host, console.relay_url, name,
                                                   attachment.password);
      if (!set) co_return set;
      any_saved = true;
    }
    if (any_saved) {
      if (auto saved = client_config::save_client_config(console.client_config, console.client_config_path); !saved) {
        QLOG_WARN(target::peer, "保存客户端密码配置失败", log::Field{"path", console.client_config_path.string()},
                  log::field("error", saved.error()));
      }
    }
  }
  co_await sync_local_mappings(mapping_requests(console.attachments, host), console.registry);

  std::shared_ptr<ConsoleInput> input = run.environment.input();
  co_return co_await run_visitor_cli(console, *input, *run.environment.output);
}

}  // namespace

asio::awaitable<util::Result<void>> run_visitor_with(VisitorRunEnvironment environment, VisitorRunOptions options) {
  const asio::any_io_executor executor = session_executor(co_await asio::this_coro::executor);
  const vesk::EndpointId own_id = environment.dialer->own_id();
  const vesk::EndpointId host = options.invite.endpoint_id;
  QLOG_INFO(target::peer, "访客节点已启动，正在通过 Relay 会合并等待 P2P 直连",
            log::Field{"local_endpoint_id", own_id.to_string()}, log::Field{"host_endpoint_id", host.to_string()},
            log::Field{"relay", options.invite.relay_url.str()});

  connections::UdpSessionTable udp_sessions = connections::new_udp_session_table(options.udp_session_timeout);
  connections::spawn_udp_session_sweeper(executor, udp_sessions);
  connections::VisitorSession session = connections::new_visitor_session(
      executor, environment.dialer, connections::HostPeerAddr{host, options.invite.relay_url, std::nullopt},
      udp_sessions, {}, options.allow_relay_fallback);

  auto catalogue = co_await connections::fetch_service_catalog(session, host);
  if (!catalogue) co_return std::move(catalogue).error();
  log_catalogue(*catalogue);
  if (options.allow_relay_fallback) {
    // The line is informative; a closed standard output does not end the run here.
    (void)co_await environment.output->write(fmt::format(
        "当前连接模式: {}\n", forwarding::connection_mode_text(connections::current_connection_mode(session))));
    (void)co_await environment.output->flush();
  }
  if (options.list_services) co_return util::Result<void>{};

  util::AbortableTask supervisor =
      util::AbortableTask::spawn(executor, connections::reconnect_supervisor(session, environment.reconnect_sleep));

  RunContext run{environment, options, session, udp_sessions, own_id, *catalogue};
  util::Result<void> outcome = util::Error("the visitor role did not run");
  if (options.cli)
    outcome = co_await run_console_mode(run);
  else
    outcome = co_await run_normal_mode(run);
  // Over before the endpoint closes behind the role: it would take that close for a lost host and log a reconnect
  // that is never meant to happen.
  supervisor.abort();
  try {
    co_await supervisor.join();
  } catch (const std::exception&) {
    // Whatever ended it, the role's own outcome is the one to report.
  }
  co_return outcome;
}

}  // namespace quillet::peer
