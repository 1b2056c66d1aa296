// The visitor console's grammar: one typed line becomes a VisitorCommand, nothing, or an error to show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"

namespace quillet::peer {

struct VisitorCommand {
  struct Ls {
    bool operator==(const Ls&) const = default;
  };
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Refresh {
    bool operator==(const Refresh&) const = default;
  };
  struct Attach {
    std::string service;
    std::optional<std::uint16_t> local_port;
    bool operator==(const Attach&) const = default;
  };
  struct Detach {
    std::string service;
    bool operator==(const Detach&) const = default;
  };
  struct Remap {
    std::string service;
    std::uint16_t local_port = 0;
    bool operator==(const Remap&) const = default;
  };
  struct Help {
    bool operator==(const Help&) const = default;
  };
  struct Quit {
    bool operator==(const Quit&) const = default;
  };

  using Kind = std::variant<Ls, Status, Refresh, Attach, Detach, Remap, Help, Quit>;
  Kind kind;

  bool operator==(const VisitorCommand&) const = default;
};

// What the console shows at start and for `help`.
extern const std::string_view VISITOR_HELP_TEXT;

// No value: the line holds no word, and the console simply prompts again.
util::Result<std::optional<VisitorCommand>> parse_visitor_command(std::string_view line);

}  // namespace quillet::peer
