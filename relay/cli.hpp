// The command line of quillet-relay.
#pragma once

#include <iosfwd>
#include <optional>

#include "server.hpp"

namespace quillet::relay {

struct CliOutcome {
  std::optional<ServerConfig> config;  // none: the process ends with exit_code
  int exit_code = 0;
};

// -h/--help prints the help on `out` (exit 0); a usage error prints the parser's message on `err` (exit 2). No
// arguments at all is a valid call: every setting has a default.
CliOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The process: parse, start the server, run until SIGINT or SIGTERM.
int run_relay(int argc, const char* const* argv);

}  // namespace quillet::relay
