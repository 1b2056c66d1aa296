#include "peer/visitor_command.hpp"

// GCC 12 reports moves of a std::variant that holds strings as possibly uninitialised reads once they are inlined
// into Result; the reads are of the active alternative only. Silenced for this file alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <fmt/format.h>

#include <vector>

#include "peer/host_command.hpp"

namespace quillet::peer {

using util::Error;
using util::Result;

const std::string_view VISITOR_HELP_TEXT =
    "可用命令:\n"
    "  ls                         列出当前连接模式、房主服务和附加状态\n"
    "  status                     显示房主、连接模式、附加服务和本地映射状态\n"
    "  refresh                    重新获取房主服务目录并自动脱离已删除的服务\n"
    "  attach <服务> [本地端口]    附加服务并建立映射\n"
    "  detach <服务>              脱离服务并停止映射\n"
    "  remap <服务> <本地端口>     修改已附加服务的本地端口\n"
    "  help                       显示本帮助\n"
    "  quit                       退出\n";

namespace {

constexpr std::string_view LOCAL_PORT_LABEL = "本地端口";

Result<VisitorCommand> command(VisitorCommand::Kind kind) { return VisitorCommand{std::move(kind)}; }

Result<VisitorCommand> parse_words(const std::vector<std::string_view>& words) {
  const std::string name = ascii_lowercase(words.front());
  const std::vector<std::string_view> args(words.begin() + 1, words.end());
  const auto usage = [](std::string_view text) { return Error(std::string(text)); };

  if (name == "help" || name == "?") return command(VisitorCommand::Help{});
  if (name == "quit" || name == "exit") return command(VisitorCommand::Quit{});
  if (name == "ls") {
    if (!args.empty()) return usage("用法: ls");
    return command(VisitorCommand::Ls{});
  }
  if (name == "status") {
    if (!args.empty()) return usage("用法: status");
    return command(VisitorCommand::Status{});
  }
  if (name == "refresh" || name == "reload") {
    if (!args.empty()) return usage("用法: refresh");
    return command(VisitorCommand::Refresh{});
  }
  if (name == "attach") {
    if (args.empty() || args.size() > 2) return usage("用法: attach <service> [local_port]");
    VisitorCommand::Attach attach{std::string(args[0]), std::nullopt};
    if (args.size() == 2) {
      auto port = parse_port_arg(args[1], LOCAL_PORT_LABEL);
      if (!port) return std::move(port).error();
      attach.local_port = *port;
    }
    return command(std::move(attach));
  }
  // "deatch" is a common slip of the fingers, accepted as detach.
  if (name == "detach" || name == "deatch") {
    if (args.size() != 1) return usage("用法: detach <service>");
    return command(VisitorCommand::Detach{std::string(args[0])});
  }
  if (name == "remap") {
    if (args.size() != 2) return usage("用法: remap <service> <local_port>");
    auto port = parse_port_arg(args[1], LOCAL_PORT_LABEL);
    if (!port) return std::move(port).error();
    return command(VisitorCommand::Remap{std::string(args[0]), *port});
  }
  return Error(fmt::format("未知命令: {}，输入 help 查看可用命令", name));
}

}  // namespace

Result<std::optional<VisitorCommand>> parse_visitor_command(std::string_view line) {
  const auto words = split_console_words(line);
  if (words.empty()) return std::optional<VisitorCommand>{};
  auto parsed = parse_words(words);
  if (!parsed) return std::move(parsed).error();
  return std::optional<VisitorCommand>{std::move(*parsed)};
}

}  // namespace quillet::peer
