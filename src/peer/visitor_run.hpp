// The visitor role from its options to its end: the catalogue, then list mode, normal mode or console mode, with
// the reconnect supervisor running behind the last two.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client_config/client_config.hpp"
#include "config/share_link.hpp"
#include "connections/reconnect.hpp"
#include "connections/tunnel_link.hpp"
#include "peer/visitor_console_io.hpp"
#include "peer/visitor_mappings.hpp"
#include "util/error.hpp"
#include "vesk/endpoint.hpp"

namespace quillet::peer {

inline constexpr std::chrono::seconds VISITOR_UDP_SESSION_TIMEOUT{60};

// What start-up hands to the visitor role; the run takes it over.
struct VisitorRunOptions {
  vesk::EndpointPtr endpoint;                                       // the bound endpoint; its id is the visitor's
  config::ShareInvite invite;                                       // the host's identity and relay
  std::vector<std::string> services;                                // --service, as typed, in order
  std::unordered_map<std::string, std::uint16_t> port_overrides;    // --map, never 0
  std::unordered_map<std::string, std::string> passwords;           // the effective passwords
  client_config::ClientConfig client_config;                        // saved credentials, written on success
  std::filesystem::path client_config_path;
  bool list_services = false;
  bool cli = false;
  bool allow_relay_fallback = false;
  std::chrono::steady_clock::duration udp_session_timeout = VISITOR_UDP_SESSION_TIMEOUT;
};

// Returns after --list-services and when the console ends; in normal mode it never returns once the services are
// mapped. Its errors reach start-up unchanged.
boost::asio::awaitable<util::Result<void>> run_visitor(VisitorRunOptions options);

// Where a run gets its connections, its console and its pauses. run_visitor uses the options' endpoint, standard
// input and output, and real time.
struct VisitorRunEnvironment {
  connections::HostDialerPtr dialer;
  // Made only when the console runs.
  std::function<std::shared_ptr<ConsoleInput>()> input;
  std::shared_ptr<ConsoleOutput> output;
  connections::ReconnectSleep reconnect_sleep;
  MappingSpawner spawner = default_mapping_spawner();
};

// run_visitor with everything outside the program passed in; `options.endpoint` is not used.
boost::asio::awaitable<util::Result<void>> run_visitor_with(VisitorRunEnvironment environment,
                                                            VisitorRunOptions options);

}  // namespace quillet::peer
