// The host console's grammar: one typed line becomes a HostCommand, nothing, or an error to show.
// The word splitting and the argument readers are shared with the visitor console (visitor_command.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/protocol.hpp"
#include "util/error.hpp"
#include "vesk/identity.hpp"

namespace quillet::peer {

struct HostCommand {
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Ls {
    bool operator==(const Ls&) const = default;
  };
  struct Users {
    bool operator==(const Users&) const = default;
  };
  struct Access {
    bool operator==(const Access&) const = default;
  };
  struct Add {
    std::string name;
    protocol::ServiceProtocol protocol = protocol::ServiceProtocol::Tcp;
    std::uint16_t target_port = 0;
    // Absent when omitted or given as "-": the target port applies then.
    std::optional<std::uint16_t> recommended_local_port;
    std::optional<std::string> password;
    bool operator==(const Add&) const = default;
  };
  struct Remove {
    std::string name;
    bool operator==(const Remove&) const = default;
  };
  struct Kick {
    std::string service;
    bool operator==(const Kick&) const = default;
  };
  struct KickId {
    std::uint64_t connection_id = 0;
    bool operator==(const KickId&) const = default;
  };
  struct KickEndpoint {
    vesk::EndpointId visitor;
    bool operator==(const KickEndpoint&) const = default;
  };
  struct Allow {
    vesk::EndpointId visitor;
    bool operator==(const Allow&) const = default;
  };
  struct Unallow {
    vesk::EndpointId visitor;
    bool operator==(const Unallow&) const = default;
  };
  struct Block {
    vesk::EndpointId visitor;
    bool operator==(const Block&) const = default;
  };
  struct Unblock {
    vesk::EndpointId visitor;
    bool operator==(const Unblock&) const = default;
  };
  struct Help {
    bool operator==(const Help&) const = default;
  };
  struct Quit {
    bool operator==(const Quit&) const = default;
  };

  using Kind = std::variant<Status, Ls, Users, Access, Add, Remove, Kick, KickId, KickEndpoint, Allow, Unallow, Block,
                            Unblock, Help, Quit>;
  Kind kind;

  bool operator==(const HostCommand&) const = default;
};

// What the console shows for `help`.
extern const std::string_view HOST_HELP_TEXT;

// No value: the line holds no word, and the console simply prompts again.
util::Result<std::optional<HostCommand>> parse_host_command(std::string_view line);

// ---- Shared with the visitor console grammar ----

// What both consoles answer, after "错误: ", to a line that is not valid UTF-8; the line is not parsed.
inline constexpr std::string_view INVALID_INPUT_TEXT = "输入不是有效的 UTF-8";

// Splits at runs of Unicode white space (White_Space property, U+3000 and U+2028 included). Bytes that are not
// valid UTF-8 never separate words.
std::vector<std::string_view> split_console_words(std::string_view line);

// ASCII A-Z to a-z; every other byte unchanged.
std::string ascii_lowercase(std::string_view word);

// Decimal unsigned integers as the console reads them: an optional "+", then ASCII digits, no sign "-". The error
// texts are the integer reader's own ("cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type").
util::Result<std::uint16_t> parse_decimal_u16(std::string_view text);
util::Result<std::uint64_t> parse_decimal_u64(std::string_view text);

// A port, never 0; `label` names the argument in the error.
util::Result<std::uint16_t> parse_port_arg(std::string_view word, std::string_view label);
// "-" leaves the recommended local port unset.
util::Result<std::optional<std::uint16_t>> parse_recommended_port_arg(std::string_view word);
util::Result<protocol::ServiceProtocol> parse_protocol_arg(std::string_view word);
util::Result<vesk::EndpointId> parse_visitor_endpoint_id(std::string_view word);

}  // namespace quillet::peer
