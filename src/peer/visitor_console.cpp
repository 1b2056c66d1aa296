// GCC 12 flags Asio's coroutine-frame allocation (aligned_alloc, given back through Asio's own recycling delete) as
// a mismatched pair once both are inlined into a large coroutine; the pairing is Asio's and is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "peer/visitor_console.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "connections/control.hpp"
#include "forwarding/path_policy.hpp"
#include "peer/visitor_attach.hpp"
#include "peer/host_command.hpp"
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
  std::vector<std::string> removed;
  for (const auto& [name, attachment] : console.attachments) {
    const bool offered = std::any_of(catalogue->begin(), catalogue->end(), [&](const auto& d) { return d.name == name; });
    if (!offered) removed.push_back(name);
  }
  for (const std::string& name : removed) console.attachments.erase(name);
  console.catalogue = std::move(*catalogue);
  if (!removed.empty()) {
    if (auto ok = co_await reauthorize_and_sync(console); !ok) co_return ok;
  }
  std::string text = mode_line(console);
  if (!removed.empty()) text += fmt::format("房主已移除服务，已自动脱离: {}\n", fmt::join(removed, ", "));
  text += format_visitor_services(console.catalogue, console.attachments);
  co_return co_await write_report(output, text);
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
  for (;;) {
    auto line = co_await input.read_line();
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
