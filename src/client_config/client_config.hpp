// The visitor's saved credentials (per host, the service passwords a host has accepted) and password files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.hpp"
#include "util/error.hpp"
#include "vesk/identity.hpp"

namespace quillet::client_config {

inline constexpr std::uint32_t CLIENT_CONFIG_VERSION = 1;

struct ServerConfig {
  vesk::EndpointId endpoint_id;
  // The relay of the share link through which a password for this host was last saved.
  std::optional<vesk::RelayUrl> relay_url;
  std::vector<protocol::ServiceCredential> services;
  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct ClientConfig {
  std::uint32_t version = CLIENT_CONFIG_VERSION;
  std::vector<ServerConfig> servers;
  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// <home>/.vesk_p2p/credentials.toml, home from USERPROFILE, else HOME, else HOMEDRIVE + HOMEPATH, else ".".
std::filesystem::path default_client_config_path();

// A missing file reads as an empty version-1 configuration; anything else that cannot be read is an error.
util::Result<ClientConfig> load_client_config(const std::filesystem::path& path);

util::Result<void> validate_client_config(const ClientConfig& config);

// Writes the whole file afresh, owner-only, replacing the old one atomically (a failed save leaves it intact).
util::Result<void> save_client_config(const ClientConfig& config, const std::filesystem::path& path);

// Records a password the host accepted; keeps credentials sorted by name and hosts by identity text. On an error
// the configuration is unchanged. Nothing is written to disk.
util::Result<void> set_saved_password(ClientConfig& config, const vesk::EndpointId& host,
                                      const vesk::RelayUrl& relay_url, std::string_view name,
                                      std::string_view password);

// Service name → password for one host; empty when the host has no entry.
std::map<std::string, std::string> saved_passwords_for(const ClientConfig& config, const vesk::EndpointId& host);

// The file's whole text, trimmed of white space, checked by the password rule.
util::Result<std::string> read_password_file(const std::filesystem::path& path);

// Bytewise order of the identities' text.
bool compare_by_endpoint_id(const ServerConfig& a, const ServerConfig& b);

namespace detail {
// The file's text as records (the TOML reader's and the records' errors, without the path), and the text a save
// writes.
util::Result<ClientConfig> parse_client_config_toml(std::string_view text);
std::string to_toml_text(const ClientConfig& config);
}  // namespace detail

}  // namespace quillet::client_config
