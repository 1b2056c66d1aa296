#include "main/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>

namespace quillet::main {

namespace {

constexpr const char* PROGRAM_NAME = "quillet-p2p";
constexpr const char* ROOT_ABOUT = "quillet 私有 P2P 端口转发";
constexpr const char* HOST_ABOUT = "启动房主：读取配置、生成分享链接并接受多个访客。";
constexpr const char* VISITOR_ABOUT = "启动访客：匿名获取服务目录，再为所选服务提供密码。";
// Room for the longest option with its value name and default, so descriptions start in one column.
constexpr std::size_t HELP_COLUMN = 40;

// Decodes one UTF-8 sequence at `i`; malformed bytes count as one narrow character each.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

bool is_wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

bool is_zero_width(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF;
}

// CLI11 pads the name column with std::setw, which counts bytes; Chinese text in that column would push the
// description out of line. This formatter pads by the columns a terminal actually uses.
class DisplayWidthFormatter : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    return line(make_option_name(opt, is_positional) + make_option_opts(opt), make_option_desc(opt));
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    return line(sub->get_display_name(true), sub->get_description());
  }

 private:
  std::string line(const std::string& name, const std::string& description) const {
    const std::string indent(column_width_, ' ');
    std::string out = "  " + name;
    if (!description.empty()) {
      std::size_t used = 2 + display_width(name);
      if (used >= column_width_) {
        out += '\n';
        out += indent;
      } else {
        out.append(column_width_ - used, ' ');
      }
      for (char c : description) {
        out += c;
        if (c == '\n') out += indent;
      }
    }
    out += '\n';
    return out;
  }
};

// An empty path names no file; refuse it while parsing rather than fail later on an obscure open error.
const CLI::Validator NON_EMPTY_PATH(
    [](std::string& value) { return value.empty() ? std::string("an empty path is not allowed") : std::string(); }, "",
    "NON_EMPTY_PATH");

CLI::Option* once(CLI::Option* opt) { return opt->multi_option_policy(CLI::MultiOptionPolicy::Throw); }

// A flag is present or absent; `--cli=false` would read as a surprise either way, so it is refused.
CLI::Option* flag(CLI::Option* opt) { return once(opt)->disable_flag_override(); }

// One value per occurrence, so a repeated option never swallows the positional share link behind it.
CLI::Option* repeatable(CLI::Option* opt) { return opt->expected(1)->allow_extra_args(false)->take_all(); }

// Every option name of the tree that takes a value, as typed: "--name" or "-n".
void collect_valued_names(const CLI::App& app, std::set<std::string>& names) {
  for (const CLI::Option* opt : app.get_options()) {
    if (opt->get_items_expected_max() == 0) continue;
    for (const std::string& name : opt->get_lnames()) names.insert("--" + name);
    for (const std::string& name : opt->get_snames()) names.insert("-" + name);
  }
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    collect_valued_names(*sub, names);
  }
}

// CLI11 reads `--name=` as `--name` without a value and then takes the next argument, or reports the value
// missing. The empty text after `=` is the value, so `--name=` becomes `--name` and an empty argument, which the
// declared checks then judge like `--name ''`. Flags keep their own reading, an argument that is the value of the
// option before it stays as it is, and nothing after `--` is an option.
std::vector<std::string> split_empty_inline_values(const CliCommand& command, std::span<const std::string> args) {
  std::set<std::string> valued;
  collect_valued_names(*command.root, valued);
  std::vector<std::string> split;
  split.reserve(args.size() + 1);
  bool options_end = false;
  bool is_value = false;
  for (const std::string& arg : args) {
    if (options_end || is_value) {
      is_value = false;
      split.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
    } else if (arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' &&
               arg.find('=') == arg.size() - 1 && valued.contains(arg.substr(0, arg.size() - 1))) {
      split.push_back(arg.substr(0, arg.size() - 1));
      split.emplace_back();
      continue;
    } else if (valued.contains(arg)) {
      is_value = true;
    }
    split.push_back(arg);
  }
  return split;
}

std::string root_help(const CliCommand& command) {
  return command.root->get_formatter()->make_help(command.root.get(), command.root->get_name(),
                                                  CLI::AppFormatMode::Normal);
}

}  // namespace

std::size_t display_width(std::string_view utf8) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = next_code_point(utf8, i);
    if (is_zero_width(c)) continue;
    width += is_wide(c) ? 2 : 1;
  }
  return width;
}

std::unique_ptr<CliCommand> build_cli_command() {
  auto command = std::make_unique<CliCommand>();
  command->root = std::make_unique<CLI::App>(ROOT_ABOUT, PROGRAM_NAME);
  auto& root = *command->root;
  auto formatter = std::make_shared<DisplayWidthFormatter>();
  formatter->column_width(HELP_COLUMN);
  // Subcommands copy the formatter when they are added, so it is set before any of them.
  root.formatter(formatter);
  root.require_subcommand(1);

  build_role_subcommands(*command);

  // CLI11 has no help subcommand of its own; this one mirrors `-h` for the root or a named subcommand.
  command->help = root.add_subcommand("help", "Print this help or the help of the given subcommand");
  command->help->add_option("SUBCOMMAND", command->help_topic, "The subcommand whose help to print")
      ->type_name("")
      ->check(CLI::IsMember({"host", "visitor", "help"}));
  return command;
}

void build_role_subcommands(CliCommand& command) {
  auto& root = *command.root;
  auto& host_args = command.host_args;
  auto& visitor_args = command.visitor_args;

  CLI::App* host = root.add_subcommand("host", HOST_ABOUT);
  once(host->add_option("-c,--config", command.host_config, "房主 TOML 配置路径。"))
      ->type_name("CONFIG")
      ->default_val("config/host.toml")
      ->check(NON_EMPTY_PATH);
  flag(host->add_flag("--cli", host_args.cli, "进入交互式 CLI，动态创建或移除服务并清退访客连接。"));

  CLI::App* visitor = root.add_subcommand("visitor", VISITOR_ABOUT);
  visitor->add_option("INVITE_LINK", visitor_args.invite, "房主生成的 quillet://invite/... 分享链接。")
      ->required()
      ->type_name("");
  repeatable(visitor->add_option("--password", visitor_args.passwords,
                                 "为已选服务提供密码，格式为 NAME=PASSWORD；可重复传入。"))
      ->type_name("NAME=PASSWORD");
  repeatable(visitor->add_option("--password-file", visitor_args.password_files,
                                 "从文件读取某个已选服务的密码，格式为 NAME=PATH；可重复传入。"))
      ->type_name("NAME=PATH");
  repeatable(visitor->add_option("--service", visitor_args.services,
                                 "选择服务；可重复传入。普通模式不传时选择全部，CLI 模式不传时初始不附加。"))
      ->type_name("NAME");
  repeatable(visitor->add_option("--map", visitor_args.port_maps,
                                 "覆盖某个已选服务的本机端口，格式为 NAME=PORT；可重复传入。"))
      ->type_name("NAME=PORT");
  flag(visitor->add_flag("--list-services", visitor_args.list_services,
                         "获取并打印房主服务列表后退出，不创建本地映射。"));
  flag(visitor->add_flag("--cli", visitor_args.cli, "进入交互式 CLI，使用 ls/attach/detach/remap 管理映射。"));
  const std::string relay_fallback_help =
      "仅当 P2P 直连等待 30 秒仍不可用时才允许回退到 Relay 代理；默认无限等待且禁止回退。";
  flag(visitor->add_flag("--allow-relay-fallback", relay_fallback_help));
  once(visitor->add_option("--client-config", command.visitor_client_config,
                           "客户端密码配置文件；默认 ~/.vesk_p2p/credentials.toml，按房主分组保存。"))
      ->type_name("CLIENT_CONFIG")
      ->check(NON_EMPTY_PATH);
  once(visitor->add_option("--key-path", command.visitor_key_path, "可选：访客固定身份私钥文件位置。"))
      ->type_name("KEY_PATH")
      ->default_val("data/visitor.key")
      ->check(NON_EMPTY_PATH);

  command.host = host;
  command.visitor = visitor;
}

bool take_allow_relay_fallback_flag(const CLI::App& visitor) {
  return visitor.get_option("--allow-relay-fallback")->count() > 0;
}

CliParse parse_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  auto command = build_cli_command();
  CLI::App& root = *command->root;

  // Without any argument the user gets the overview, but as a usage error.
  if (args.size() <= 1) {
    err << root_help(*command);
    return CliExit{2};
  }

  // CLI11 takes the arguments without the program name, last one first.
  std::vector<std::string> split = split_empty_inline_values(*command, args.subspan(1));
  std::vector<std::string> reversed(split.rbegin(), split.rend());
  try {
    root.parse(std::move(reversed));
  } catch (const CLI::CallForHelp&) {
    out << root.help();
    return CliExit{0};
  } catch (const CLI::CallForAllHelp&) {
    out << root.help("", CLI::AppFormatMode::All);
    return CliExit{0};
  } catch (const CLI::ParseError& e) {
    // CLI11 has its own exit codes per error kind; every usage error of this program exits with 2.
    root.exit(e, out, err);
    return CliExit{2};
  }

  if (command->help->parsed()) {
    if (command->help_topic.empty()) {
      out << root_help(*command);
    } else {
      out << root.get_subcommand(command->help_topic)->help(root.get_name());
    }
    return CliExit{0};
  }
  if (command->host->parsed()) {
    HostArgs host = command->host_args;
    host.config = command->host_config;
    return Cli{RoleCommand{std::in_place_index<0>, std::move(host)}};
  }
  VisitorArgs visitor = command->visitor_args;
  visitor.allow_relay_fallback = take_allow_relay_fallback_flag(*command->visitor);
  if (command->visitor->get_option("--client-config")->count() > 0) {
    visitor.client_config = std::filesystem::path(command->visitor_client_config);
  }
  visitor.key_path = command->visitor_key_path;
  return Cli{RoleCommand{std::in_place_index<1>, std::move(visitor)}};
}

Cli parse_cli_or_exit(std::span<const std::string> args) {
  CliParse parsed = parse_cli(args, std::cout, std::cerr);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Nothing has started yet that would need an orderly shutdown; leaving at once keeps the run time's
    // worker threads out of static destruction.
    std::_Exit(exit->status);
  }
  return std::get<Cli>(std::move(parsed));
}

}  // namespace quillet::main
