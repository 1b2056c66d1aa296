#include "peer/host_command.hpp"

#include <fmt/format.h>

#include <limits>

#include "util/utf8.hpp"

namespace quillet::peer {

using util::Error;
using util::Result;

const std::string_view HOST_HELP_TEXT =
    "可用命令:\n"
    "  status                                    显示房主、Relay、连接、服务和访问名单状态\n"
    "  ls                                       列出当前服务\n"
    "  users                                    列出当前访客连接、连接模式及已授权服务\n"
    "  access                                   列出访客允许名单和黑名单\n"
    "  add <服务> <tcp|udp|both> <目标端口> [推荐本地端口|-] [密码]\n"
    "                                           动态创建服务并写回配置；本地端口省略或填 - 时使用目标端口\n"
    "  remove <服务> / rm <服务>                移除服务并写回配置，同时清退正在使用该服务的访客\n"
    "  kick <服务>                              清退当前正在使用该服务的访客连接\n"
    "  kick-id <连接ID>                          按 users 中的连接 ID 清退连接\n"
    "  kick-endpoint <访客EndpointId>            清退该访客的全部连接\n"
    "  allow <访客EndpointId>                     将访客加入允许名单\n"
    "  unallow <访客EndpointId>                   将访客移出允许名单\n"
    "  block <访客EndpointId>                     将访客加入黑名单并清退现有连接\n"
    "  unblock <访客EndpointId>                   将访客移出黑名单\n"
    "  help                                     显示本帮助\n"
    "  quit                                     停止房主并退出\n";

namespace {

constexpr std::string_view TARGET_PORT_LABEL = "目标端口";
constexpr std::string_view RECOMMENDED_PORT_LABEL = "推荐本地端口";
constexpr std::string_view ADD_USAGE = "用法: add <服务> <tcp|udp|both> <目标端口> [推荐本地端口|-] [密码]";

template <class T>
Result<T> parse_decimal(std::string_view text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (text.front() == '+' || text.front() == '-') {
    if (text.size() == 1) return Error("invalid digit found in string");
    // An unsigned reader has no use for "-": it stays in the digits and is refused there.
    if (text.front() == '+') digits.remove_prefix(1);
  }
  T value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return Error("number too large to fit in target type");
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

Result<HostCommand> command(HostCommand::Kind kind) { return HostCommand{std::move(kind)}; }

Result<HostCommand> parse_add(const std::vector<std::string_view>& args) {
  auto protocol = parse_protocol_arg(args[1]);
  if (!protocol) return std::move(protocol).error();
  auto target_port = parse_port_arg(args[2], TARGET_PORT_LABEL);
  if (!target_port) return std::move(target_port).error();
  HostCommand::Add add{std::string(args[0]), *protocol, *target_port, std::nullopt, std::nullopt};
  if (args.size() >= 4) {
    auto recommended = parse_recommended_port_arg(args[3]);
    if (!recommended) return std::move(recommended).error();
    add.recommended_local_port = *recommended;
  }
  if (args.size() == 5) add.password = std::string(args[4]);
  return command(std::move(add));
}

Result<HostCommand> parse_kick_id(std::string_view word) {
  auto id = parse_decimal_u64(word);
  // One message that carries the reader's reason, not a chain: the console shows it on one line.
  if (!id) return Error(fmt::format("连接 ID 非法: {}: {}", word, id.error().message()));
  if (*id == 0) return Error("连接 ID 不能为 0");
  return command(HostCommand::KickId{*id});
}

template <class Variant>
Result<HostCommand> endpoint_command(std::string_view word) {
  auto visitor = parse_visitor_endpoint_id(word);
  if (!visitor) return std::move(visitor).error();
  return command(Variant{*visitor});
}

Result<HostCommand> parse_words(const std::vector<std::string_view>& words) {
  const std::string name = ascii_lowercase(words.front());
  const std::vector<std::string_view> args(words.begin() + 1, words.end());
  const auto exactly = [&](std::size_t n, std::string_view usage) -> std::optional<Error> {
    if (args.size() != n) return Error(std::string(usage));
    return std::nullopt;
  };

  if (name == "help" || name == "?") return command(HostCommand::Help{});
  if (name == "quit" || name == "exit") return command(HostCommand::Quit{});
  if (name == "status") {
    if (auto e = exactly(0, "用法: status")) return *e;
    return command(HostCommand::Status{});
  }
  if (name == "ls") {
    if (auto e = exactly(0, "用法: ls")) return *e;
    return command(HostCommand::Ls{});
  }
  if (name == "users") {
    if (auto e = exactly(0, "用法: users")) return *e;
    return command(HostCommand::Users{});
  }
  if (name == "access" || name == "policy") {
    if (auto e = exactly(0, "用法: access")) return *e;
    return command(HostCommand::Access{});
  }
  if (name == "add") {
    if (args.size() < 3 || args.size() > 5) return Error(std::string(ADD_USAGE));
    return parse_add(args);
  }
  if (name == "remove" || name == "rm") {
    if (auto e = exactly(1, "用法: remove <服务>")) return *e;
    return command(HostCommand::Remove{std::string(args[0])});
  }
  if (name == "kick") {
    if (auto e = exactly(1, "用法: kick <服务>")) return *e;
    return command(HostCommand::Kick{std::string(args[0])});
  }
  if (name == "kick-id") {
    if (auto e = exactly(1, "用法: kick-id <连接ID>")) return *e;
    return parse_kick_id(args[0]);
  }
  if (name == "kick-endpoint") {
    if (auto e = exactly(1, "用法: kick-endpoint <访客EndpointId>")) return *e;
    return endpoint_command<HostCommand::KickEndpoint>(args[0]);
  }
  if (name == "allow") {
    if (auto e = exactly(1, "用法: allow <访客EndpointId>")) return *e;
    return endpoint_command<HostCommand::Allow>(args[0]);
  }
  if (name == "unallow" || name == "disallow") {
    if (auto e = exactly(1, "用法: unallow <访客EndpointId>")) return *e;
    return endpoint_command<HostCommand::Unallow>(args[0]);
  }
  if (name == "block") {
    if (auto e = exactly(1, "用法: block <访客EndpointId>")) return *e;
    return endpoint_command<HostCommand::Block>(args[0]);
  }
  if (name == "unblock") {
    if (auto e = exactly(1, "用法: unblock <访客EndpointId>")) return *e;
    return endpoint_command<HostCommand::Unblock>(args[0]);
  }
  return Error(fmt::format("未知命令: {}，输入 help 查看可用命令", name));
}

}  // namespace

std::vector<std::string_view> split_console_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < line.size();) {
    const auto decoded = utf8::decode_at(line, pos);
    const std::size_t len = decoded ? decoded->length : 1;
    const bool space = decoded && utf8::is_white_space(decoded->code_point);
    if (space && in_word) {
      words.push_back(line.substr(start, pos - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = pos;
      in_word = true;
    }
    pos += len;
  }
  if (in_word) words.push_back(line.substr(start));
  return words;
}

std::string ascii_lowercase(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::uint16_t> parse_decimal_u16(std::string_view text) { return parse_decimal<std::uint16_t>(text); }
Result<std::uint64_t> parse_decimal_u64(std::string_view text) { return parse_decimal<std::uint64_t>(text); }

Result<std::uint16_t> parse_port_arg(std::string_view word, std::string_view label) {
  auto port = parse_decimal_u16(word);
  if (!port) return std::move(port).error().context(fmt::format("{}非法: {}", label, word));
  if (*port == 0) return Error(fmt::format("{}不能为 0", label));
  return *port;
}

Result<std::optional<std::uint16_t>> parse_recommended_port_arg(std::string_view word) {
  if (word == "-") return std::optional<std::uint16_t>{};
  auto port = parse_port_arg(word, RECOMMENDED_PORT_LABEL);
  if (!port) return std::move(port).error();
  return std::optional<std::uint16_t>{*port};
}

Result<protocol::ServiceProtocol> parse_protocol_arg(std::string_view word) {
  const std::string lower = ascii_lowercase(word);
  if (lower == "tcp") return protocol::ServiceProtocol::Tcp;
  if (lower == "udp") return protocol::ServiceProtocol::Udp;
  if (lower == "both") return protocol::ServiceProtocol::Both;
  return Error("协议必须是 tcp、udp 或 both");
}

Result<vesk::EndpointId> parse_visitor_endpoint_id(std::string_view word) {
  auto id = vesk::EndpointId::parse(word);
  if (!id) return Error(fmt::format("访客 EndpointId 非法: {}: {}", word, id.error().full()));
  return *id;
}

Result<std::optional<HostCommand>> parse_host_command(std::string_view line) {
  const auto words = split_console_words(line);
  if (words.empty()) return std::optional<HostCommand>{};
  auto parsed = parse_words(words);
  if (!parsed) return std::move(parsed).error();
  return std::optional<HostCommand>{std::move(*parsed)};
}

}  // namespace quillet::peer
