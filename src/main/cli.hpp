// The program's command line: one declaration drives both parsing and the help output.
#pragma once

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quillet::main {

struct HostArgs {
  std::filesystem::path config = "config/host.toml";
  bool cli = false;
};

struct VisitorArgs {
  std::string invite;
  // Raw NAME=VALUE texts in command-line order; their readers live in options.hpp.
  std::vector<std::string> passwords;
  std::vector<std::string> password_files;
  // As typed, duplicates kept.
  std::vector<std::string> services;
  std::vector<std::string> port_maps;
  bool list_services = false;
  bool cli = false;
  bool allow_relay_fallback = false;
  std::optional<std::filesystem::path> client_config;
  std::filesystem::path key_path = "data/visitor.key";
};

// Host first, visitor second, as the subcommands are declared.
using RoleCommand = std::variant<HostArgs, VisitorArgs>;

struct Cli {
  RoleCommand role;
};

// The declared command tree with the variables CLI11 fills while parsing. Subcommands are owned by `root`;
// the object stays where it was built because CLI11 holds references into it.
struct CliCommand {
  std::unique_ptr<CLI::App> root;
  CLI::App* host = nullptr;
  CLI::App* visitor = nullptr;
  CLI::App* help = nullptr;
  HostArgs host_args;
  VisitorArgs visitor_args;
  std::string host_config;
  std::string visitor_client_config;
  std::string visitor_key_path;
  std::string help_topic;

  CliCommand() = default;
  CliCommand(const CliCommand&) = delete;
  CliCommand& operator=(const CliCommand&) = delete;
};

// The whole command: the root, its role subcommands and a help subcommand.
std::unique_ptr<CliCommand> build_cli_command();
// Adds `host` and `visitor` to the root (called by build_cli_command).
void build_role_subcommands(CliCommand& command);

// The parse ended the process's business: help was shown or a usage error reported; exit with `status`.
struct CliExit {
  int status = 0;
};

using CliParse = std::variant<Cli, CliExit>;

// `args` holds the whole command line, program name first. Help goes to `out`, usage errors (and the help shown
// for a call without arguments) to `err`.
CliParse parse_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// parse_cli on standard output and error; on CliExit the process ends at once with that status.
Cli parse_cli_or_exit(std::span<const std::string> args);

// The typed read of the visitor's relay-fallback flag from a parsed visitor subcommand.
bool take_allow_relay_fallback_flag(const CLI::App& visitor);

// Columns of text as a terminal shows it: East Asian wide and full-width characters take two.
std::size_t display_width(std::string_view utf8);

}  // namespace quillet::main
