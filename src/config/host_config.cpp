#include "config/host_config.hpp"

#include <algorithm>
#include <set>
#include <span>

#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/file_io.hpp"
#include "config/platform_file.hpp"
#include "config/service_rules.hpp"
#include "config/toml_document.hpp"
#include "main/log_target.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quillet::config {

using protocol::ServiceProtocol;
using util::Error;
using util::Result;

namespace {

// ---- Reading ----------------------------------------------------------------------------------------------------
//
// Messages follow the usual wording of TOML deserialisers ("missing field `name`", "unknown variant …") and name the
// position of the value they are about.

Error read_error(const toml::node& at, std::string_view message) {
  const auto& begin = at.source().begin;
  return Error(fmt::format("{} (line {}, column {})", message, begin.line, begin.column));
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string {:?}", node.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default:
      return "datetime";
  }
}

Error invalid_type(const toml::node& node, std::string_view expected) {
  return read_error(node, fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

Result<std::string> read_string(const toml::node& node) {
  if (const auto* s = node.as_string()) return s->get();
  return invalid_type(node, "a string");
}

template <class T>
Result<T> read_unsigned(const toml::node& node, std::string_view type_name) {
  const auto* i = node.as_integer();
  if (!i) return invalid_type(node, type_name);
  const std::int64_t v = i->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
    return read_error(node, fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
  }
  return static_cast<T>(v);
}

Error unknown_variant(const toml::node& at, std::string_view found) {
  return read_error(at, fmt::format("unknown variant `{}`, expected one of `tcp`, `udp`, `both`", found));
}

// A plain string, or a table with the variant as its only key and an empty table or array as its value.
Result<ServiceProtocol> read_protocol(const toml::node& node) {
  if (const auto* s = node.as_string()) {
    if (auto p = protocol::service_protocol_from_text(s->get())) return *p;
    return unknown_variant(node, s->get());
  }
  if (const auto* t = node.as_table()) {
    if (t->size() != 1) {
      return read_error(node, fmt::format("invalid length {}, expected a table with exactly one key", t->size()));
    }
    for (auto&& [key, value] : *t) {
      const auto p = protocol::service_protocol_from_text(key.str());
      if (!p) return unknown_variant(value, key.str());
      const bool empty =
          (value.is_table() && value.as_table()->empty()) || (value.is_array() && value.as_array()->empty());
      if (!empty) return invalid_type(value, "unit variant");
      return *p;
    }
  }
  return invalid_type(node, "enum ServiceProtocol");
}

Result<ServiceConfig> read_service_table(const toml::table& table) {
  static constexpr std::string_view kFields[] = {"name", "protocol", "source_port", "local_port", "password"};
  // Present fields in file order, so that the first bad value in the file is the one reported.
  std::vector<std::pair<std::string_view, const toml::node*>> present;
  for (auto&& [key, value] : table) {
    if (std::find(std::begin(kFields), std::end(kFields), key.str()) == std::end(kFields)) continue;
    present.emplace_back(key.str(), &value);
  }
  std::sort(present.begin(), present.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });

  ServiceConfig service;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : present) {
    seen.insert(key);
    if (key == "name") {
      auto s = read_string(*value);
      if (!s) return std::move(s).error();
      service.name = std::move(*s);
    } else if (key == "protocol") {
      auto p = read_protocol(*value);
      if (!p) return std::move(p).error();
      service.protocol = *p;
    } else if (key == "source_port" || key == "local_port") {
      auto port = read_unsigned<std::uint16_t>(*value, "u16");
      if (!port) return std::move(port).error();
      (key == "source_port" ? service.source_port : service.local_port) = *port;
    } else {
      auto s = read_string(*value);
      if (!s) return std::move(s).error();
      service.password = std::move(*s);
    }
  }
  for (const auto field : {"name", "protocol", "source_port", "local_port"}) {
    if (!seen.contains(field)) return read_error(table, fmt::format("missing field `{}`", field));
  }
  return service;
}

// An entry written as an array: name, protocol, source port, local port, password; later values are ignored.
Result<ServiceConfig> read_service_sequence(const toml::array& array) {
  if (array.size() < 5) {
    return read_error(array,
                      fmt::format("invalid length {}, expected struct ServiceConfig with 5 elements", array.size()));
  }
  ServiceConfig service;
  auto name = read_string(array[0]);
  if (!name) return std::move(name).error();
  service.name = std::move(*name);
  auto p = read_protocol(array[1]);
  if (!p) return std::move(p).error();
  service.protocol = *p;
  auto source = read_unsigned<std::uint16_t>(array[2], "u16");
  if (!source) return std::move(source).error();
  service.source_port = *source;
  auto local = read_unsigned<std::uint16_t>(array[3], "u16");
  if (!local) return std::move(local).error();
  service.local_port = *local;
  auto password = read_string(array[4]);
  if (!password) return std::move(password).error();
  service.password = std::move(*password);
  return service;
}

Result<ServiceConfig> read_service(const toml::node& node) {
  if (const auto* t = node.as_table()) return read_service_table(*t);
  if (const auto* a = node.as_array()) return read_service_sequence(*a);
  return invalid_type(node, "struct ServiceConfig");
}

Result<std::vector<ServiceConfig>> read_services(const toml::node& node) {
  const auto* array = node.as_array();
  if (!array) return invalid_type(node, "a sequence");
  std::vector<ServiceConfig> services;
  for (const auto& element : *array) {
    auto service = read_service(element);
    if (!service) return std::move(service).error();
    services.push_back(std::move(*service));
  }
  return services;
}

Result<std::vector<vesk::EndpointId>> read_visitors(const toml::node& node) {
  const auto* array = node.as_array();
  if (!array) return invalid_type(node, "a sequence");
  std::vector<vesk::EndpointId> ids;
  for (const auto& element : *array) {
    auto text = read_string(element);
    if (!text) return std::move(text).error();
    auto id = vesk::EndpointId::parse(*text);
    if (!id) return read_error(element, id.error().message());
    ids.push_back(*id);
  }
  return ids;
}

Result<HostConfig> read_host_config(const toml::table& root) {
  HostConfig config = default_host_config();
  if (const auto* n = root.get("key_path")) {
    auto s = read_string(*n);
    if (!s) return std::move(s).error();
    config.key_path = path_from_utf8(*s);
  }
  if (const auto* n = root.get("relay_url")) {
    auto s = read_string(*n);
    if (!s) return std::move(s).error();
    config.relay_url = std::move(*s);
  }
  if (const auto* n = root.get("local_target_host")) {
    auto s = read_string(*n);
    if (!s) return std::move(s).error();
    config.local_target_host = std::move(*s);
  }
  if (const auto* n = root.get("udp_session_timeout_secs")) {
    auto v = read_unsigned<std::uint64_t>(*n, "u64");
    if (!v) return std::move(v).error();
    config.udp_session_timeout_secs = *v;
  }
  if (const auto* n = root.get("services")) {
    auto services = read_services(*n);
    if (!services) return std::move(services).error();
    config.services = std::move(*services);
  }
  if (const auto* n = root.get("allowed_visitors")) {
    auto ids = read_visitors(*n);
    if (!ids) return std::move(ids).error();
    config.allowed_visitors = std::move(*ids);
  }
  if (const auto* n = root.get("blocked_visitors")) {
    auto ids = read_visitors(*n);
    if (!ids) return std::move(ids).error();
    config.blocked_visitors = std::move(*ids);
  }
  return config;
}

// ---- Keys the reader skips -------------------------------------------------------------------------------------

constexpr std::string_view TOP_LEVEL_KEYS[] = {
    "key_path", "relay_url", "local_target_host", "udp_session_timeout_secs",
    "services", "allowed_visitors", "blocked_visitors",
};
constexpr std::string_view SERVICE_KEYS[] = {"name", "protocol", "source_port", "local_port", "password"};
constexpr std::string_view TOP_LEVEL_TABLE = "顶层";

std::vector<UnknownKey> unknown_keys(const toml::table& root) {
  std::vector<UnknownKey> out;
  note_unknown_keys(&root, TOP_LEVEL_KEYS, TOP_LEVEL_TABLE, out);
  if (const auto* services = root.get_as<toml::array>("services")) {
    for (const auto& entry : *services) note_unknown_keys(&entry, SERVICE_KEYS, "services", out);
  }
  sort_by_line(out);
  return out;
}

void log_unknown_keys(const std::filesystem::path& path, std::span<const UnknownKey> keys) {
  for (const auto& k : keys) {
    QLOG_WARN(log::target::main, "房主配置包含未知键，已忽略", log::Field{"path", path.string()},
              log::Field{"table", k.table}, log::Field{"key", k.key}, log::field("line", k.line));
  }
}

// Service passwords are secrets; a file that shows them to other users still loads, since refusing it would stop a
// host that ran before, but says so.
void warn_if_passwords_readable(const std::filesystem::path& path, const HostConfig& config) {
  const bool has_password = std::any_of(config.services.begin(), config.services.end(),
                                        [](const ServiceConfig& s) { return s.password.has_value(); });
  if (has_password && platform::others_may_read(path)) {
    QLOG_WARN(log::target::main, "房主配置包含服务密码，但同组或其他用户可读取该文件；建议改为仅所有者可读写（chmod 600）",
              log::Field{"path", path.string()});
  }
}

// ---- Validation helpers -----------------------------------------------------------------------------------------

bool is_blank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf8::decode_at(text, pos);
    if (!d || !utf8::is_white_space(d->code_point)) return false;
    pos += d->length;
  }
  return true;
}

// Four dotted decimal parts of 1 to 3 digits, no leading zero, each at most 255.
std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string_view text) {
  boost::asio::ip::address_v4::bytes_type bytes{};
  std::size_t part = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos, ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[pos - digits] == '0')) return std::nullopt;
    bytes[part++] = static_cast<unsigned char>(value);
    if (part == 4) break;
    if (pos >= text.size() || text[pos] != '.') return std::nullopt;
    ++pos;
  }
  if (pos != text.size()) return std::nullopt;
  return boost::asio::ip::address_v4(bytes);
}

// Hexadecimal groups, colons and an embedded IPv4 tail only: the platform parser alone would take a zone.
std::optional<boost::asio::ip::address_v6> parse_ipv6(std::string_view text) {
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
  });
  if (!plain) return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

HostConfig default_host_config() { return HostConfig{}; }

namespace {

Result<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text, std::string_view{});
  } catch (const toml::parse_error& e) {
    return Error(describe_toml_error(e));
  }
}

}  // namespace

Result<HostConfig> parse_host_config_toml(std::string_view text) {
  auto root = parse_toml(text);
  if (!root) return std::move(root).error();
  return read_host_config(*root);
}

std::vector<UnknownKey> unknown_host_config_keys(std::string_view text) {
  auto root = parse_toml(text);
  if (!root) return {};
  return unknown_keys(*root);
}

Result<HostConfig> load_host_config(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::move(text).error().context(fmt::format("读取房主配置失败: {}", path.string()));
  auto root = parse_toml(*text);
  auto config = root ? read_host_config(*root) : Result<HostConfig>(std::move(root).error());
  if (!config) return std::move(config).error().context(fmt::format("解析房主配置失败: {}", path.string()));
  log_unknown_keys(path, unknown_keys(*root));
  if (auto r = validate_host_config(*config); !r) return std::move(r).error();
  warn_if_passwords_readable(path, *config);
  return config;
}

Result<vesk::RelayUrl> parse_relay_url(const HostConfig& config) {
  auto url = vesk::RelayUrl::parse(config.relay_url);
  if (!url) return std::move(url).error().context(fmt::format("relay_url 非法: {}", config.relay_url));
  return url;
}

Result<boost::asio::ip::address> parse_local_target_host(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return boost::asio::ip::address(*v4);
  if (auto v6 = parse_ipv6(text)) return boost::asio::ip::address(*v6);
  return Error(fmt::format("local_target_host 非法: {}", text), Error("invalid IP address syntax"));
}

Result<boost::asio::ip::address> parse_local_target_host(const HostConfig& config) {
  return parse_local_target_host(config.local_target_host);
}

std::vector<protocol::ServiceDescriptor> config_service_descriptors(const HostConfig& config) {
  std::vector<protocol::ServiceDescriptor> out;
  out.reserve(config.services.size());
  for (const auto& s : config.services) {
    out.push_back({s.name, s.protocol, s.source_port, s.local_port, s.password.has_value()});
  }
  return out;
}

Result<void> validate_host_config(const HostConfig& config) {
  if (is_blank(config.relay_url)) return Error("relay_url 不能为空");
  if (auto url = parse_relay_url(config); !url) return std::move(url).error();
  if (config.udp_session_timeout_secs < MIN_UDP_SESSION_TIMEOUT_SECS) {
    return Error("udp_session_timeout_secs 不应小于 5");
  }
  if (config.udp_session_timeout_secs > MAX_UDP_SESSION_TIMEOUT_SECS) {
    return Error(fmt::format("udp_session_timeout_secs 不应大于 {}", MAX_UDP_SESSION_TIMEOUT_SECS));
  }
  if (auto host = parse_local_target_host(config); !host) return std::move(host).error();
  const auto descriptors = config_service_descriptors(config);
  if (auto r = validate_service_list(descriptors); !r) return r;
  for (const auto& s : config.services) {
    if (s.password) {
      if (auto r = validate_service_password(*s.password); !r) return r;
    }
  }
  std::set<vesk::EndpointId> allowed;
  for (const auto& id : config.allowed_visitors) {
    if (!allowed.insert(id).second) return Error(fmt::format("allowed_visitors 包含重复访客: {}", id));
  }
  std::set<vesk::EndpointId> blocked;
  for (const auto& id : config.blocked_visitors) {
    if (!blocked.insert(id).second) return Error(fmt::format("blocked_visitors 包含重复访客: {}", id));
  }
  for (const auto& id : config.blocked_visitors) {
    if (allowed.contains(id)) {
      return Error(fmt::format("访客 {} 不能同时出现在 allowed_visitors 和 blocked_visitors", id));
    }
  }
  return {};
}

}  // namespace quillet::config
