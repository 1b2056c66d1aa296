// GCC 12 flags Asio's coroutine-frame allocation (aligned_alloc, given back through Asio's own recycling delete) as
// a mismatched pair once both are inlined into a large coroutine; the pairing is Asio's and is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "peer/visitor_console.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "connections/control.hpp"
#include "forwarding/path_policy.hpp"
#include "peer/visitor_attach.hpp"
#include "peer/host_command.hpp"
#include "peer/visitor_changes.hpp"
#include "peer/visitor_command.hpp"
#include "util/escape.hpp"
#include "util/utf8.hpp"

namespace quillet::peer {

namespace asio = boost::asio;
using protocol::ServiceDescriptor;

std::string format_visitor_services(std::span<const ServiceDescriptor> catalogue, const Attachments& attachments) {
  std::string out = "NAME\tPROTOCOL\tSOURCE\tLOCAL\tPASSWORD\tSTATUS\n";
  for (const ServiceDescriptor& d : catalogue) {
    auto attached = attachments.find(d.name);
    const bool is_attached = attached != attachments.end();
    const std::uint16_t local = is_attached ? attached->second.local_port : d.local_port;
    out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", d.name, protocol::display_text(d.protocol), d.source_port, local,
                       d.requires_password ? "required" : "none", is_attached ? "attached" : "detached");
  }
  return out;
}

namespace {

// Error texts may hold what the host, the relay or the system said: escaped, they cannot drive the terminal.
std::string error_line(std::string_view text) { return fmt::format("错误: {}\n", util::escape_control(text)); }

std::string mode_line(const VisitorConsole& console) {
  if (!console.allow_relay_fallback) return {};
  return fmt::format("当前连接模式: {}\n",
                     forwarding::connection_mode_text(connections::current_connection_mode(console.session)));
}

// The output of ls, status, refresh and help goes out as one text.
asio::awaitable<util::Result<void>> write_report(ConsoleOutput& output, const std::string& text) {
  if (auto w = co_await output.write(text); !w) co_return std::move(w).error().context("写入 CLI 输出失败");
  co_return util::Result<void>{};
}

// Authorises what remains attached and brings the listeners in line; the sync runs whatever the host answered.
asio::awaitable<util::Result<void>> reauthorize_and_sync(VisitorConsole& console) {
  auto authorized =
      co_await connections::authorize_selected_services(console.session, attachment_credentials(console.attachments));
  co_await sync_local_mappings(mapping_requests(console.attachments, console.host_id), console.registry);
  co_return authorized;
}

asio::awaitable<util::Result<void>> run_refresh(VisitorConsole& console, ConsoleOutput& output) {
  auto catalogue = co_await connections::fetch_service_catalog(console.session, console.host_id);
  if (!catalogue) co_return std::move(catalogue).error();
  CatalogueFollow follow = follow_catalogue(console.attachments, *catalogue, console.passwords, console.host_id);
  console.attachments = std::move(follow.attachments);
  console.catalogue = std::move(*catalogue);
  // The host holds the authorisation by name; sent again, it also serves the changed fields at once.
  if (follow.changed()) {
    if (auto ok = co_await reauthorize_and_sync(console); !ok) co_return ok;
  }
  std::string text = mode_line(console);
  if (!follow.removed.empty()) {
    text += fmt::format("房主已移除服务，已自动脱离: {}\n", fmt::join(follow.removed, ", "));
  }
  for (const std::string& name : follow.followed) {
    const Attachment& a = console.attachments.at(name);
    text += fmt::format("服务 {} 已随房主的更改更新: {} 源端口 {}，{}，本地端口 127.0.0.1:{} 不变\n", name,
                        protocol::display_text(a.descriptor.protocol), a.descriptor.source_port,
                        a.descriptor.requires_password ? "需要密码" : "无密码", a.local_port);
  }
  if (!follow.unfollowable.empty()) {
    text += fmt::format("房主已更改服务，无法沿用原附加，已自动脱离: {}\n", fmt::join(follow.unfollowable, ", "));
  }
  text += format_visitor_services(console.catalogue, console.attachments);
  co_return co_await write_report(output, text);
}

// The attachments as a selection that follows the host's changes: a detached service whose password the host
// turned down has it forgotten (the next attach asks again).
SelectionOwner console_owner(VisitorConsole& console) {
  return SelectionOwner{
      [&] {
        std::vector<ServiceDescriptor> selected;
        for (const auto& [name, attachment] : console.attachments) selected.push_back(attachment.descriptor);
        return selected;
      },
      [&] { return attachment_credentials(console.attachments); },
      [&](const std::vector<std::string>& names, std::string_view why) {
        for (const std::string& name : names) {
          console.attachments.erase(name);
          if (password_refused(why, name)) console.passwords.erase(name);
        }
      },
      [&]() -> asio::awaitable<void> {
        co_await sync_local_mappings(mapping_requests(console.attachments, console.host_id), console.registry);
      },
      [&] { return console.attachments; },
      [&](const Attachment& followed) { console.attachments.insert_or_assign(followed.descriptor.name, followed); }};
}

// The host refused the attachments' credentials: what it no longer offers as attached is detached and the rest is
// authorised.
asio::awaitable<void> answer_console_refusal(VisitorConsole& console, std::string refusal) {
  if (auto catalogue = co_await answer_refusal(console.session, console_owner(console), std::move(refusal))) {
    console.catalogue = std::move(*catalogue);
  }
}

// The host accepted the attachments' credentials and listed some of them with other fields: they follow, and the
// catalogue shows what the host listed, so that ls tells where each service is now served.
asio::awaitable<void> answer_console_grant(VisitorConsole& console, const std::vector<ServiceDescriptor>& granted) {
  co_await answer_grant(console.session, console_owner(console), granted, console.passwords);
  for (ServiceDescriptor& d : console.catalogue) {
    auto listed =
        std::find_if(granted.begin(), granted.end(), [&](const ServiceDescriptor& g) { return g.name == d.name; });
    if (listed != granted.end()) d = *listed;
  }
}

asio::awaitable<util::Result<void>> run_detach(VisitorConsole& console, const std::string& name, ConsoleOutput& output) {
  if (!console.attachments.contains(name)) co_return util::Error(fmt::format("服务 {} 尚未附加", name));
  console.attachments.erase(name);
  if (auto ok = co_await reauthorize_and_sync(console); !ok) co_return ok;
  co_return co_await output.write(fmt::format("已脱离服务 {}\n", name));
}

asio::awaitable<util::Result<void>> run_remap(VisitorConsole& console, const std::string& name, std::uint16_t port,
                                              ConsoleOutput& output) {
  auto it = console.attachments.find(name);
  if (it == console.attachments.end()) {
    co_return util::Error(fmt::format("服务 {} 尚未附加，请先使用 attach {}", name, name));
  }
  const std::uint16_t old_port = it->second.local_port;
  it->second.local_port = port;
  auto requests = mapping_requests(console.attachments, console.host_id);
  if (auto ok = check_local_port_conflicts(requests); !ok) {
    it->second.local_port = old_port;
    co_return ok;
  }
  co_await sync_local_mappings(requests, console.registry);
  co_return co_await output.write(fmt::format("已将服务 {} 重新映射到 127.0.0.1:{}\n", name, port));
}

std::string status_text(const VisitorConsole& console) {
  return fmt::format("房主: {}\nRelay: {}\n当前连接模式: {}\nRelay 回退: {}\n已附加服务: {}\n活动本地映射: {}\n",
                     console.host_id.to_string(), console.relay_url.str(),
                     forwarding::connection_mode_text(connections::current_connection_mode(console.session)),
                     console.allow_relay_fallback ? "已允许" : "未允许", console.attachments.size(),
                     console.registry.mappings.size());
}

// Runs one command; the bool is true for quit.
asio::awaitable<util::Result<bool>> execute(VisitorConsole& console, const VisitorCommand& command,
                                            ConsoleInput& input, ConsoleOutput& output) {
  util::Result<void> result;
  if (std::holds_alternative<VisitorCommand::Quit>(command.kind)) co_return true;
  if (std::holds_alternative<VisitorCommand::Ls>(command.kind)) {
    result = co_await write_report(output,
                                   mode_line(console) + format_visitor_services(console.catalogue, console.attachments));
  } else if (std::holds_alternative<VisitorCommand::Status>(command.kind)) {
    result = co_await write_report(output, status_text(console));
  } else if (std::holds_alternative<VisitorCommand::Refresh>(command.kind)) {
    result = co_await run_refresh(console, output);
  } else if (const auto* attach = std::get_if<VisitorCommand::Attach>(&command.kind)) {
    result = co_await attach_service(console, attach->service, attach->local_port, input, output);
  } else if (const auto* detach = std::get_if<VisitorCommand::Detach>(&command.kind)) {
    result = co_await run_detach(console, detach->service, output);
  } else if (const auto* remap = std::get_if<VisitorCommand::Remap>(&command.kind)) {
    result = co_await run_remap(console, remap->service, remap->local_port, output);
  } else {
    result = co_await write_report(output, std::string(VISITOR_HELP_TEXT));
  }
  if (!result) co_return std::move(result).error();
  co_return false;
}

using LineResult = util::Result<std::optional<std::string>>;

// The next line of input; refusals of the host that come meanwhile are answered without a word on the console (the
// answer logs its own warning). A line that arrives together with a refusal is kept, not lost.
asio::awaitable<LineResult> next_line(VisitorConsole& console, ConsoleInput& input,
                                      util::WatchReceiver<connections::CredentialRefusals>& refusals) {
  namespace ex = asio::experimental;
  const auto pending = [](const connections::CredentialRefusals& r) { return r.pending(); };
  for (;;) {
    if (refusals.is_closed()) co_return co_await input.read_line();
    auto executor = co_await asio::this_coro::executor;
    auto read = [&]() -> asio::awaitable<std::optional<LineResult>> { co_return co_await input.read_line(); };
    auto [order, e_line, line, e_refusal, refusal] =
        co_await ex::make_parallel_group(asio::co_spawn(executor, read(), asio::deferred),
                                         asio::co_spawn(executor, refusals.wait_for(pending), asio::deferred))
            .async_wait(ex::wait_for_one(), asio::deferred);
    if (!e_refusal && refusal && refusal->refused > refusal->answered) {
      co_await answer_console_refusal(console, refusal->message);
      connections::answer_refusals(console.session, connections::credential_refusals(console.session).refused);
    }
    if (const connections::CredentialRefusals latest = connections::credential_refusals(console.session);
        !e_refusal && refusal && latest.granted > latest.followed) {
      co_await answer_console_grant(console, latest.services);
      connections::follow_grants(console.session, latest.granted);
    }
    if (!e_line && line) co_return std::move(*line);
    if (e_line && order[0] == 0) std::rethrow_exception(e_line);
  }
}

asio::awaitable<util::Result<void>> prompt(ConsoleOutput& output) {
  if (auto w = co_await output.write(VISITOR_PROMPT); !w) co_return w;
  co_return co_await output.flush();
}

}  // namespace

asio::awaitable<util::Result<void>> run_visitor_cli(VisitorConsole& console, ConsoleInput& input,
                                                    ConsoleOutput& output) {
  if (console.auto_attach && console.attachments.empty() && console.catalogue.size() == 1) {
    const std::string name = console.catalogue.front().name;
    auto attached = co_await attach_service(console, name, console.auto_attach_port, input, output);
    if (!attached) {
      auto w = co_await output.write(
          fmt::format("自动附加服务 {} 失败: {}\n", name, util::escape_control(attached.error().full())));
      if (!w) co_return w;
    }
  }
  if (auto w = co_await output.write(VISITOR_HELP_TEXT); !w) co_return w;
  if (auto f = co_await output.flush(); !f) co_return f;
  if (auto p = co_await prompt(output); !p) co_return p;
  auto refusals = connections::own_refusals(console.session);
  for (;;) {
    auto line = co_await next_line(console, input, refusals);
    if (!line) co_return std::move(line).error();
    if (!*line) co_return util::Result<void>{};
    // A stray byte (a mistyped key, a terminal in another encoding) costs that line, not the console.
    if (!utf8::is_valid(**line)) {
      if (auto w = co_await output.write(error_line(INVALID_INPUT_TEXT)); !w) co_return w;
      if (auto f = co_await output.flush(); !f) co_return f;
    } else if (auto parsed = parse_visitor_command(**line); !parsed) {
      if (auto w = co_await output.write(error_line(parsed.error().message())); !w) co_return w;
    } else if (*parsed) {
      auto done = co_await execute(console, **parsed, input, output);
      if (done && *done) co_return util::Result<void>{};
      if (!done) {
        if (auto w = co_await output.write(error_line(done.error().full())); !w) co_return w;
      }
      if (auto f = co_await output.flush(); !f) co_return f;
    }
    if (auto p = co_await prompt(output); !p) co_return p;
  }
}

}  // namespace quillet::peer
