// The host configuration: its records, defaults, TOML reading, validation and loading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "config/unknown_keys.hpp"
#include "protocol/protocol.hpp"
#include "util/error.hpp"
#include "vesk/identity.hpp"

namespace quillet::config {

inline constexpr std::string_view DEFAULT_KEY_PATH = "data/host.key";
// The relay server's own default listen address, so that a host and a relay started with no settings meet.
inline constexpr std::string_view DEFAULT_RELAY_URL = "http://127.0.0.1:3340/";
inline constexpr std::string_view DEFAULT_LOCAL_TARGET_HOST = "127.0.0.1";
inline constexpr std::uint64_t DEFAULT_UDP_SESSION_TIMEOUT_SECS = 60;
inline constexpr std::uint64_t MIN_UDP_SESSION_TIMEOUT_SECS = 5;
inline constexpr std::uint64_t MAX_UDP_SESSION_TIMEOUT_SECS = 86400;

struct ServiceConfig {
  std::string name;
  protocol::ServiceProtocol protocol = protocol::ServiceProtocol::Tcp;
  std::uint16_t source_port = 0;  // reached at `local_target_host`
  std::uint16_t local_port = 0;   // recommended to visitors
  std::optional<std::string> password;  // none: the service needs no password

  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

struct HostConfig {
  std::filesystem::path key_path{std::string(DEFAULT_KEY_PATH)};  // relative to the working directory
  std::string relay_url{DEFAULT_RELAY_URL};
  std::string local_target_host{DEFAULT_LOCAL_TARGET_HOST};
  std::uint64_t udp_session_timeout_secs = DEFAULT_UDP_SESSION_TIMEOUT_SECS;
  std::vector<ServiceConfig> services;  // file order
  std::vector<vesk::EndpointId> allowed_visitors;
  std::vector<vesk::EndpointId> blocked_visitors;

  friend bool operator==(const HostConfig&, const HostConfig&) = default;
};

HostConfig default_host_config();

// Reads the TOML text into a configuration without validating its values. Absent keys take their defaults, keys of
// other names are ignored.
util::Result<HostConfig> parse_host_config_toml(std::string_view text);

// The keys of the text that `parse_host_config_toml` skips, in file order; none when the text is not TOML.
std::vector<UnknownKey> unknown_host_config_keys(std::string_view text);

// Reads, parses and validates the file. Each unknown key is logged as a warning, since the file still loads but what
// it meant to set (a misspelt `password`, say) does not take effect; so is a file with service passwords that
// others than its owner may read.
util::Result<HostConfig> load_host_config(const std::filesystem::path& path);

// The first failure of the relay URL, timeout range, target address, service list, passwords and visitor lists.
util::Result<void> validate_host_config(const HostConfig& config);

// `relay_url` as the endpoint layer's relay URL.
util::Result<vesk::RelayUrl> parse_relay_url(const HostConfig& config);

// `local_target_host` as an IPv4 or IPv6 address in its plain text form: no host name, brackets, zone, port or
// blanks.
util::Result<boost::asio::ip::address> parse_local_target_host(const HostConfig& config);
util::Result<boost::asio::ip::address> parse_local_target_host(std::string_view text);

// What the host advertises for each service, in service order; the passwords stay behind.
std::vector<protocol::ServiceDescriptor> config_service_descriptors(const HostConfig& config);

// A path from UTF-8 text, whatever the platform's narrow encoding.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace quillet::config
