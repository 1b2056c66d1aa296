// The visitor's interactive console: list, status, refresh, attach, detach, remap, help and quit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client_config/client_config.hpp"
#include "connections/session.hpp"
#include "peer/visitor_console_io.hpp"
#include "peer/visitor_mappings.hpp"
#include "protocol/protocol.hpp"
#include "util/error.hpp"
#include "vesk/identity.hpp"

namespace quillet::peer {

inline constexpr std::string_view VISITOR_PROMPT = "quillet> ";

// What the console works on; handed over by the start of console mode.
struct VisitorConsole {
  connections::VisitorSession session;
  vesk::EndpointId host_id;
  vesk::RelayUrl relay_url;
  std::vector<protocol::ServiceDescriptor> catalogue;
  client_config::ClientConfig client_config;
  std::filesystem::path client_config_path;
  PasswordMap passwords;
  Attachments attachments;
  MappingRegistry registry;
  // At the start of console mode the host offered exactly one service and no --service was named.
  bool auto_attach = false;
  std::optional<std::uint16_t> auto_attach_port;
  bool allow_relay_fallback = false;
};

// Ends with success on quit, exit or the end of input; with an error when standard input or output fails.
boost::asio::awaitable<util::Result<void>> run_visitor_cli(VisitorConsole& console, ConsoleInput& input,
                                                           ConsoleOutput& output);

// The table of `ls` and `refresh`.
std::string format_visitor_services(std::span<const protocol::ServiceDescriptor> catalogue,
                                    const Attachments& attachments);

}  // namespace quillet::peer
