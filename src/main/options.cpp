#include "main/options.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "client_config/client_config.hpp"
#include "config/service_rules.hpp"
#include "util/utf8.hpp"
#include "peer/host_command.hpp"

namespace quillet::main {

using util::Error;
using util::Result;

namespace {
constexpr std::string_view PASSWORD_LABEL = "密码";
constexpr std::string_view PASSWORD_FILE_LABEL = "密码文件";
}  // namespace

Result<std::pair<std::string, std::string>> parse_name_value(std::string_view value, std::string_view label) {
  const std::size_t eq = value.find('=');
  if (eq == std::string_view::npos) return Error(fmt::format("{}必须使用 NAME=VALUE 格式", label));
  const std::string_view name = utf8::trim_white_space(value.substr(0, eq));
  if (name.empty()) return Error(fmt::format("{}中的服务名不能为空", label));
  const std::string_view text = value.substr(eq + 1);
  if (text.empty()) return Error(fmt::format("{}不能为空", label));
  return std::pair<std::string, std::string>{std::string(name), std::string(text)};
}

Result<void> insert_service_password(ServicePasswords& passwords, std::string name, std::string password) {
  if (passwords.contains(name)) return Error(fmt::format("重复提供服务 {} 的密码", name));
  passwords.emplace(std::move(name), std::move(password));
  return {};
}

Result<PortOverrides> parse_port_overrides(std::span<const std::string> port_maps) {
  PortOverrides overrides;
  for (const std::string& value : port_maps) {
    const std::size_t eq = value.find('=');
    if (eq == std::string::npos) return Error(fmt::format("端口覆盖必须使用 NAME=PORT 格式: {}", value));
    const std::string_view name = utf8::trim_white_space(std::string_view(value).substr(0, eq));
    if (name.empty()) return Error(fmt::format("端口覆盖中的服务名不能为空: {}", value));
    auto port = peer::parse_decimal_u16(std::string_view(value).substr(eq + 1));
    if (!port) return std::move(port).error().context(fmt::format("端口覆盖中的端口非法: {}", value));
    if (*port == 0) return Error(fmt::format("端口覆盖中的端口不能为 0: {}", value));
    if (overrides.contains(std::string(name))) return Error(fmt::format("重复覆盖服务 {} 的本地端口", name));
    overrides.emplace(std::string(name), *port);
  }
  return overrides;
}

Result<ServicePasswords> collect_service_passwords(std::span<const std::string> passwords,
                                                   std::span<const std::string> password_files) {
  ServicePasswords collected;
  for (const std::string& value : passwords) {
    auto pair = parse_name_value(value, PASSWORD_LABEL);
    if (!pair) return std::move(pair).error();
    auto& [name, password] = *pair;
    if (auto valid = config::validate_service_password(password); !valid) {
      return std::move(valid).error().context(fmt::format("服务 {} 的密码格式非法", name));
    }
    if (auto inserted = insert_service_password(collected, std::move(name), std::move(password)); !inserted) {
      return std::move(inserted).error();
    }
  }
  for (const std::string& value : password_files) {
    auto pair = parse_name_value(value, PASSWORD_FILE_LABEL);
    if (!pair) return std::move(pair).error();
    auto& [name, path] = *pair;
    auto password = client_config::read_password_file(std::filesystem::path(path));
    if (!password) return std::move(password).error();
    if (auto inserted = insert_service_password(collected, std::move(name), std::move(*password)); !inserted) {
      return std::move(inserted).error();
    }
  }
  return collected;
}

}  // namespace quillet::main
