// Readers of the visitor's NAME=VALUE options (--map, --password, --password-file), kept raw by the command line.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "util/error.hpp"

namespace quillet::main {

// Service name (trimmed) to local port, never 0.
using PortOverrides = std::unordered_map<std::string, std::uint16_t>;
// Service name (trimmed) to password, exactly as given.
using ServicePasswords = std::unordered_map<std::string, std::string>;

// Splits at the first "=": the name trimmed of Unicode white space, the value as typed. `label` names the option in
// the errors ("密码" or "密码文件").
util::Result<std::pair<std::string, std::string>> parse_name_value(std::string_view value, std::string_view label);

// Refuses a second password for a name, even an equal one.
util::Result<void> insert_service_password(ServicePasswords& passwords, std::string name, std::string password);

// Every --map value in order; the first failure ends the reading.
util::Result<PortOverrides> parse_port_overrides(std::span<const std::string> port_maps);

// Every --password value, then every --password-file value (whatever their order on the command line); the first
// failure ends the collection.
util::Result<ServicePasswords> collect_service_passwords(std::span<const std::string> passwords,
                                                         std::span<const std::string> password_files);

}  // namespace quillet::main
