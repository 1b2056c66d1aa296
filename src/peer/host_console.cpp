#include "peer/host_console.hpp"

#include <fmt/format.h>

#include <vector>

#include "config/host_config_edit.hpp"
#include "peer/host_registry.hpp"
#include "util/escape.hpp"
#include "util/utf8.hpp"

namespace quillet::peer {

using util::Error;
using util::Result;

namespace {
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Error texts may hold what a visitor, the relay or the system said: escaped, they cannot drive the terminal.
std::string error_line(std::string_view text) { return fmt::format("错误: {}\n", util::escape_control(text)); }

std::vector<config::ServiceConfig> service_configs(const HostServiceList& services) {
  std::vector<config::ServiceConfig> configs;
  configs.reserve(services.size());
  for (const auto& s : services) configs.push_back(host_service_to_config(s));
  return configs;
}

}  // namespace

// The running state is what the host last loaded from the file or wrote to it, since every console edit writes the
// file before it changes the state.
config::EditedLists HostConsole::running_lists() const {
  AccessListsSnapshot lists = access_lists_snapshot(state_);
  return {service_configs(services_snapshot(state_)), std::move(lists.allowed), std::move(lists.blocked)};
}

Result<void> HostConsole::write_services(const HostServiceList& services) const {
  auto written = config::update_config_services(config_path_, service_configs(services), running_lists());
  if (!written) return std::move(written).error().context(fmt::format("写入房主配置失败: {}", path_text()));
  return {};
}

Result<std::string> HostConsole::add(const HostCommand::Add& cmd) const {
  const std::uint16_t local_port = cmd.recommended_local_port.value_or(cmd.target_port);
  auto service = build_host_service(cmd.name, cmd.protocol, cmd.target_port, local_port, cmd.password);
  if (!service) return std::move(service).error();
  HostServiceList copy = services_snapshot(state_);
  auto added = add_service(copy, std::move(*service));
  if (!added) return std::move(added).error();
  if (auto w = write_services(copy); !w) return std::move(w).error();
  replace_services(state_, std::move(copy));
  const auto& d = *added;
  return fmt::format("已创建服务 {} ({} {} -> {}, {})，已写回配置 {}\n", d.name, protocol::display_text(d.protocol),
                     d.source_port, d.local_port, d.requires_password ? "需要密码" : "无密码", path_text());
}

Result<std::string> HostConsole::remove(const HostCommand::Remove& cmd) const {
  HostServiceList copy = services_snapshot(state_);
  auto removed = remove_service(copy, cmd.name);
  if (!removed) return std::move(removed).error();
  if (auto w = write_services(copy); !w) return std::move(w).error();
  replace_services(state_, std::move(copy));
  const std::size_t kicked = kick_by_service(state_.connections, removed->name);
  return fmt::format("已移除服务 {}，清退 {} 个连接中的访客，已写回配置 {}\n", removed->name, kicked, path_text());
}

Result<std::string> HostConsole::kick(const HostCommand::Kick& cmd) const {
  const bool running = state_.services->read([&](const HostServiceList& list) {
    for (const auto& s : list) {
      if (s.descriptor.name == cmd.service) return true;
    }
    return false;
  });
  if (!running) return Error(fmt::format("服务不存在: {}", cmd.service));
  const std::size_t kicked = kick_by_service(state_.connections, cmd.service);
  return fmt::format("已清退服务 {} 的 {} 个连接中的访客\n", cmd.service, kicked);
}

Result<std::string> HostConsole::edit_access(AccessEdit edit, const vesk::EndpointId& visitor) const {
  AccessListsSnapshot snapshot = access_lists_snapshot(state_);
  EndpointIdSet allowed(snapshot.allowed.begin(), snapshot.allowed.end());
  EndpointIdSet blocked(snapshot.blocked.begin(), snapshot.blocked.end());
  switch (edit) {
    case AccessEdit::Allow:
      blocked.erase(visitor);
      allowed.insert(visitor);
      break;
    case AccessEdit::Unallow:
      allowed.erase(visitor);
      break;
    case AccessEdit::Block:
      allowed.erase(visitor);
      blocked.insert(visitor);
      break;
    case AccessEdit::Unblock:
      blocked.erase(visitor);
      break;
  }
  const config::EditedLists known = running_lists();
  auto persisted = config::persist_access_lists(
      config_path_, allowed, blocked,
      [&] {
        AccessLists old = state_.access->write(
            [&](AccessLists& lists) { return std::exchange(lists, AccessLists{allowed, blocked}); });
      },
      &known);
  if (!persisted) return std::move(persisted).error();

  switch (edit) {
    case AccessEdit::Allow: {
      // A first entry turns an open host into a restricted one: nobody the new lists refuse may stay connected.
      AccessLists now = state_.access->read([](const AccessLists& lists) { return lists; });
      kick_not_admitted(state_.connections, now);
      return fmt::format("已将访客 {} 加入允许名单，已写回配置 {}\n", visitor, path_text());
    }
    case AccessEdit::Unallow: {
      std::size_t kicked = 0;
      if (check_visitor_access(state_.access, visitor) != AccessDecision::Allowed) {
        kicked = kick_by_endpoint(state_.connections, visitor);
      }
      return fmt::format("已将访客 {} 移出允许名单，清退 {} 个连接，已写回配置 {}\n", visitor, kicked, path_text());
    }
    case AccessEdit::Block: {
      const std::size_t kicked = kick_by_endpoint(state_.connections, visitor);
      return fmt::format("已将访客 {} 加入黑名单，清退 {} 个连接，已写回配置 {}\n", visitor, kicked, path_text());
    }
    case AccessEdit::Unblock:
      break;
  }
  return fmt::format("已将访客 {} 移出黑名单，已写回配置 {}\n", visitor, path_text());
}

Result<std::string> HostConsole::execute(const HostCommand& command) const {
  return std::visit(
      Overloaded{
          [&](const HostCommand::Status&) -> Result<std::string> {
            auto users = snapshot_users(state_.connections);
            return format_host_status(state_, identity_(), relay_url_, users);
          },
          [&](const HostCommand::Ls&) -> Result<std::string> {
            return format_host_services(service_descriptors(state_));
          },
          [&](const HostCommand::Users&) -> Result<std::string> {
            return format_users_table(snapshot_users(state_.connections));
          },
          [&](const HostCommand::Access&) -> Result<std::string> {
            auto lists = access_lists_snapshot(state_);
            return format_access_lists(lists.allowed, lists.blocked);
          },
          [&](const HostCommand::Add& cmd) { return add(cmd); },
          [&](const HostCommand::Remove& cmd) { return remove(cmd); },
          [&](const HostCommand::Kick& cmd) { return kick(cmd); },
          [&](const HostCommand::KickId& cmd) -> Result<std::string> {
            auto visitor = kick_by_connection_id(state_.connections, cmd.connection_id);
            if (!visitor) return Error(fmt::format("未找到连接 ID: {}", cmd.connection_id));
            return fmt::format("已清退连接 ID {}（访客 {}）\n", cmd.connection_id, *visitor);
          },
          [&](const HostCommand::KickEndpoint& cmd) -> Result<std::string> {
            const std::size_t kicked = kick_by_endpoint(state_.connections, cmd.visitor);
            return fmt::format("已清退访客 {} 的 {} 个连接\n", cmd.visitor, kicked);
          },
          [&](const HostCommand::Allow& cmd) { return edit_access(AccessEdit::Allow, cmd.visitor); },
          [&](const HostCommand::Unallow& cmd) { return edit_access(AccessEdit::Unallow, cmd.visitor); },
          [&](const HostCommand::Block& cmd) { return edit_access(AccessEdit::Block, cmd.visitor); },
          [&](const HostCommand::Unblock& cmd) { return edit_access(AccessEdit::Unblock, cmd.visitor); },
          [&](const HostCommand::Help&) -> Result<std::string> { return std::string(HOST_HELP_TEXT); },
          [&](const HostCommand::Quit&) -> Result<std::string> { return std::string(); },
      },
      command.kind);
}

boost::asio::awaitable<Result<void>> HostConsole::run(HostConsoleInput& input, HostConsoleOutput& output) const {
  if (auto w = co_await output.write(HOST_HELP_TEXT); !w) co_return w;
  if (auto f = co_await output.flush(); !f) co_return f;
  for (;;) {
    if (auto w = co_await output.write("quillet-host> "); !w) co_return w;
    if (auto f = co_await output.flush(); !f) co_return f;
    auto line = co_await input.read_line();
    if (!line) co_return std::move(line).error();
    if (!*line) co_return Result<void>{};

    // A stray byte (a mistyped key, a terminal in another encoding) costs that line, not the host.
    if (!utf8::is_valid(**line)) {
      if (auto w = co_await output.write(error_line(INVALID_INPUT_TEXT)); !w) co_return w;
      if (auto f = co_await output.flush(); !f) co_return f;
      continue;
    }
    auto parsed = parse_host_command(**line);
    if (!parsed) {
      if (auto w = co_await output.write(error_line(parsed.error().message())); !w) co_return w;
    } else if (!*parsed) {
      continue;
    } else if (std::holds_alternative<HostCommand::Quit>((*parsed)->kind)) {
      co_return Result<void>{};
    } else {
      Result<std::string> result = execute(**parsed);
      if (result) {
        if (auto w = co_await output.write(*result); !w) {
          result = std::move(w).error().context("写入房主 CLI 输出失败");
        }
      }
      if (!result) {
        if (auto w = co_await output.write(error_line(result.error().full())); !w) co_return w;
      }
    }
    if (auto f = co_await output.flush(); !f) co_return f;
  }
}

boost::asio::awaitable<Result<void>> run_host_console(HostConsole console, ConsoleFds fds) {
  HostConsoleInput input(fds.input);
  HostConsoleOutput output(fds.output);
  co_return co_await console.run(input, output);
}

}  // namespace quillet::peer
