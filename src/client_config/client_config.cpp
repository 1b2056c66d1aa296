#include "client_config/client_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <span>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/file_io.hpp"
#include "config/service_rules.hpp"
#include "config/unknown_keys.hpp"
#include "main/log_target.hpp"
#include "util/log.hpp"
#include "util/os_file.hpp"
#include "util/utf8.hpp"

namespace quillet::client_config {

namespace fs = std::filesystem;
using util::Error;
using util::os_error;
using util::Result;
using Fd = util::UniqueFd;

namespace {

// The whole file as UTF-8 text; the error is the operating system's or the first malformed byte.
Result<std::string> read_utf8_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (const auto bad = utf8::first_invalid(text)) {
    return Error(fmt::format("stream did not contain valid UTF-8 (invalid byte at offset {})", *bad));
  }
  return text;
}

// ---- reading the TOML text into the records ----

// A record error at a place in the text, reported like the TOML reader's own errors.
struct DecodeError {
  std::string message;
  toml::source_position where;
};

Error toml_error(std::string_view message, const toml::source_position& where) {
  return Error(fmt::format("TOML parse error at line {}, column {}: {}", where.line, where.column, message));
}

// How a value that has the wrong type is named in an error.
std::string unexpected(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: {
      std::string escaped;
      for (char c : node.as_string()->get()) {
        if (c == '"' || c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
      }
      return fmt::format("string \"{}\"", escaped);
    }
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
  }
}

DecodeError invalid_type(const toml::node& node, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", unexpected(node), expected), node.source().begin};
}

using Decoded = std::optional<DecodeError>;  // nothing on success

Decoded read_string(const toml::node& node, std::string& out) {
  if (!node.is_string()) return invalid_type(node, "a string");
  out = node.as_string()->get();
  return std::nullopt;
}

Decoded read_endpoint_id(const toml::node& node, vesk::EndpointId& out) {
  std::string text;
  if (auto e = read_string(node, text)) return e;
  auto id = vesk::EndpointId::parse(text);
  if (!id.ok()) return DecodeError{fmt::format("{:#}", id.error()), node.source().begin};
  out = *id;
  return std::nullopt;
}

Decoded read_relay_url(const toml::node& node, std::optional<vesk::RelayUrl>& out) {
  std::string text;
  if (auto e = read_string(node, text)) return e;
  auto url = vesk::RelayUrl::parse(text);
  if (!url.ok()) return DecodeError{fmt::format("{:#}", url.error()), node.source().begin};
  out = std::move(*url);
  return std::nullopt;
}

DecodeError missing_field(const toml::node& table, std::string_view field) {
  return {fmt::format("missing field `{}`", field), table.source().begin};
}

DecodeError invalid_length(const toml::node& array, std::size_t count, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", count, expected), array.source().begin};
}

Decoded read_credential(const toml::node& node, protocol::ServiceCredential& out) {
  if (const auto* table = node.as_table()) {
    const toml::node* name = table->get("name");
    const toml::node* password = table->get("password");
    if (!name) return missing_field(node, "name");
    if (!password) return missing_field(node, "password");
    if (auto e = read_string(*name, out.name)) return e;
    return read_string(*password, out.password);
  }
  if (const auto* array = node.as_array()) {
    constexpr std::string_view expected = "struct ServiceCredential with 2 elements";
    if (array->size() < 2) return invalid_length(node, array->size(), expected);
    if (auto e = read_string(*array->get(0), out.name)) return e;
    return read_string(*array->get(1), out.password);
  }
  return invalid_type(node, "struct ServiceCredential");
}

Decoded read_credentials(const toml::node& node, std::vector<protocol::ServiceCredential>& out) {
  const auto* array = node.as_array();
  if (!array) return invalid_type(node, "a sequence");
  for (const toml::node& item : *array) {
    protocol::ServiceCredential credential;
    if (auto e = read_credential(item, credential)) return e;
    out.push_back(std::move(credential));
  }
  return std::nullopt;
}

Decoded read_server(const toml::node& node, ServerConfig& out) {
  const toml::node* endpoint_id = nullptr;
  const toml::node* relay_url = nullptr;
  const toml::node* services = nullptr;
  if (const auto* table = node.as_table()) {
    endpoint_id = table->get("endpoint_id");
    relay_url = table->get("relay_url");
    services = table->get("services");
    if (!endpoint_id) return missing_field(node, "endpoint_id");
  } else if (const auto* array = node.as_array()) {
    // The positional form: values in field order, later ones optional.
    if (array->empty()) return invalid_length(node, 0, "struct ServerConfig with 3 elements");
    endpoint_id = array->get(0);
    relay_url = array->get(1);
    services = array->get(2);
  } else {
    return invalid_type(node, "struct ServerConfig");
  }
  if (auto e = read_endpoint_id(*endpoint_id, out.endpoint_id)) return e;
  if (relay_url) {
    if (auto e = read_relay_url(*relay_url, out.relay_url)) return e;
  }
  if (services) {
    if (auto e = read_credentials(*services, out.services)) return e;
  }
  return std::nullopt;
}

Decoded read_client_config(const toml::table& root, ClientConfig& out) {
  if (const toml::node* version = root.get("version")) {
    if (!version->is_integer()) return invalid_type(*version, "u32");
    const std::int64_t v = version->as_integer()->get();
    if (v < 0 || v > 0xFFFFFFFFLL) {
      return DecodeError{fmt::format("invalid value: integer `{}`, expected u32", v), version->source().begin};
    }
    out.version = static_cast<std::uint32_t>(v);
  }
  if (const toml::node* servers = root.get("servers")) {
    const auto* array = servers->as_array();
    if (!array) return invalid_type(*servers, "a sequence");
    for (const toml::node& item : *array) {
      ServerConfig server;
      if (auto e = read_server(item, server)) return e;
      out.servers.push_back(std::move(server));
    }
  }
  return std::nullopt;
}

// ---- keys the reader skips ----

constexpr std::string_view TOP_LEVEL_KEYS[] = {"version", "servers"};
constexpr std::string_view SERVER_KEYS[] = {"endpoint_id", "relay_url", "services"};
constexpr std::string_view CREDENTIAL_KEYS[] = {"name", "password"};

// A misspelt key loads as if it were not there (and the next save drops it); the user hears of it once per key.
void log_unknown_keys(const fs::path& path, const toml::table& root) {
  std::vector<config::UnknownKey> unknown;
  config::note_unknown_keys(&root, TOP_LEVEL_KEYS, "顶层", unknown);
  if (const auto* servers = root.get_as<toml::array>("servers")) {
    for (const toml::node& server : *servers) {
      config::note_unknown_keys(&server, SERVER_KEYS, "servers", unknown);
      const auto* table = server.as_table();
      const auto* services = table ? table->get_as<toml::array>("services") : nullptr;
      if (!services) continue;
      for (const toml::node& credential : *services) {
        config::note_unknown_keys(&credential, CREDENTIAL_KEYS, "servers.services", unknown);
      }
    }
  }
  config::sort_by_line(unknown);
  for (const auto& k : unknown) {
    QLOG_WARN(log::target::main, "客户端配置包含未知键，已忽略", log::Field{"path", path.string()},
              log::Field{"table", k.table}, log::Field{"key", k.key}, log::field("line", k.line));
  }
}

Result<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text, std::string_view{});
  } catch (const toml::parse_error& e) {
    return toml_error(e.description(), e.source().begin);
  }
}

Result<ClientConfig> read_client_config(const toml::table& root) {
  ClientConfig config;
  if (auto e = read_client_config(root, config)) return toml_error(e->message, e->where);
  return config;
}

}  // namespace

namespace detail {

Result<ClientConfig> parse_client_config_toml(std::string_view text) {
  auto root = parse_toml(text);
  if (!root.ok()) return std::move(root).error();
  return read_client_config(*root);
}

// ---- writing ----

std::string to_toml_text(const ClientConfig& config) {
  toml::array servers;
  for (const ServerConfig& server : config.servers) {
    toml::table entry;
    entry.insert("endpoint_id", server.endpoint_id.to_string());
    if (server.relay_url) entry.insert("relay_url", server.relay_url->str());
    toml::array services;
    for (const auto& credential : server.services) {
      services.push_back(toml::table{{"name", credential.name}, {"password", credential.password}});
    }
    entry.insert("services", std::move(services));
    servers.push_back(std::move(entry));
  }
  // The writer orders a table's keys by name; writing `version` and `servers` separately keeps `version` first.
  std::ostringstream out;
  out << toml::table{{"version", static_cast<std::int64_t>(config.version)}} << (config.servers.empty() ? "\n" : "\n\n");
  out << toml::table{{"servers", std::move(servers)}} << "\n";
  return out.str();
}

}  // namespace detail

namespace {

// Beside the target so the rename stays within one file system; process id and a counter keep concurrent saves,
// in this process or another, off each other's temporary files.
fs::path temporary_path_for(const fs::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  return dir / fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), counter.fetch_add(1));
}

}  // namespace

bool compare_by_endpoint_id(const ServerConfig& a, const ServerConfig& b) {
  return a.endpoint_id.to_string() < b.endpoint_id.to_string();
}

fs::path default_client_config_path() {
  fs::path home;
  if (const char* profile = std::getenv("USERPROFILE")) {
    home = profile;
  } else if (const char* h = std::getenv("HOME")) {
    home = h;
  } else if (const char* drive = std::getenv("HOMEDRIVE"), *hpath = std::getenv("HOMEPATH"); drive && hpath) {
    std::string_view d(drive), p(hpath);
    while (!d.empty() && (d.back() == '\\' || d.back() == '/')) d.remove_suffix(1);
    while (!p.empty() && (p.front() == '\\' || p.front() == '/')) p.remove_prefix(1);
    home = std::string(d) + static_cast<char>(fs::path::preferred_separator) + std::string(p);
  } else {
    home = ".";
  }
  return home / ".vesk_p2p" / "credentials.toml";
}

Result<void> validate_client_config(const ClientConfig& config) {
  if (config.version != CLIENT_CONFIG_VERSION) {
    return Error(fmt::format("不支持的客户端配置版本: {}（当前支持 {}）", config.version, CLIENT_CONFIG_VERSION));
  }
  std::set<vesk::EndpointId> hosts;
  for (const ServerConfig& server : config.servers) {
    if (!hosts.insert(server.endpoint_id).second) {
      return Error(fmt::format("客户端配置包含重复房主: {}", server.endpoint_id));
    }
    std::set<std::string_view> names;
    for (const auto& credential : server.services) {
      if (auto r = config::validate_service_name(credential.name); !r.ok()) return r;
      if (auto r = config::validate_service_password(credential.password); !r.ok()) return r;
      if (!names.insert(credential.name).second) {
        return Error(fmt::format("房主 {} 的配置包含重复服务: {}", server.endpoint_id, credential.name));
      }
    }
  }
  return {};
}

Result<ClientConfig> load_client_config(const fs::path& path) {
  const std::string shown = path.string();
  struct stat st;
  // A path we cannot look at reads as no saved credentials, as a missing file does: whatever stops the look (no
  // such file, a parent that is a file, no search right) stops a later save there too, so nothing can be lost.
  if (::stat(path.c_str(), &st) != 0) return ClientConfig{};
  auto text = read_utf8_file(path);
  if (!text.ok()) return std::move(text).error().context(fmt::format("读取客户端配置失败: {}", shown));
  auto root = parse_toml(*text);
  auto config = root.ok() ? read_client_config(*root) : Result<ClientConfig>(std::move(root).error());
  if (!config.ok()) return std::move(config).error().context(fmt::format("解析客户端配置失败: {}", shown));
  log_unknown_keys(path, *root);
  if (auto r = validate_client_config(*config); !r.ok()) return std::move(r).error();
  return config;
}

Result<void> save_client_config(const ClientConfig& config, const fs::path& path) {
  if (auto r = validate_client_config(config); !r.ok()) return r;
  const std::string shown = path.string();

  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return Error(fmt::format("创建客户端配置目录失败: {}", parent.string()), os_error(ec));
    }
  }

  std::string text;
  try {
    text = detail::to_toml_text(config);
  } catch (const std::exception& e) {
    return Error("序列化客户端配置失败", Error(e.what()));
  }

  // The whole new text goes to a temporary file that then replaces the target in one rename, so a failed save never
  // leaves a truncated credentials file behind.
  if (path.filename().empty()) {
    return Error(fmt::format("打开客户端配置失败: {}", shown), os_error(EISDIR));
  }
  // A credentials file reached through a link is rewritten where the link leads, and the link stays.
  const fs::path target = config::resolve_links(path);
  const fs::path temp = temporary_path_for(target);
  ::unlink(temp.c_str());  // a leftover of an earlier run; a failure shows in the create below
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (fd.get() < 0) return os_error(errno).context(fmt::format("打开客户端配置失败: {}", shown));
  auto discard = [&](Error e) {
    fd.close();
    ::unlink(temp.c_str());
    return e;
  };
  (void)::fchmod(fd.get(), S_IRUSR | S_IWUSR);  // the umask can only narrow the mode; make it exact

  if (const auto code = util::write_all_fd(fd.get(), text)) {
    return discard(os_error(code).context(fmt::format("写入客户端配置失败: {}", shown)));
  }
  if (const auto code = util::sync_fd(fd.get())) {
    return discard(os_error(code).context(fmt::format("同步客户端配置失败: {}", shown)));
  }
  fd.close();
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return discard(os_error(errno).context(fmt::format("写入客户端配置失败: {}", shown)));
  }
  // Make the rename itself durable; the new content is already on disk, so a failure here is not reported.
  const fs::path target_dir = target.parent_path();
  if (int dir = ::open(target_dir.empty() ? "." : target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<void> set_saved_password(ClientConfig& config, const vesk::EndpointId& host, const vesk::RelayUrl& relay_url,
                                std::string_view name, std::string_view password) {
  if (auto r = config::validate_service_name(name); !r.ok()) return r;
  if (auto r = config::validate_service_password(password); !r.ok()) return r;

  auto server = std::find_if(config.servers.begin(), config.servers.end(),
                             [&](const ServerConfig& s) { return s.endpoint_id == host; });
  if (server == config.servers.end()) {
    config.servers.push_back(ServerConfig{host, std::nullopt, {}});
    server = std::prev(config.servers.end());
  }
  server->relay_url = relay_url;

  auto credential = std::find_if(server->services.begin(), server->services.end(),
                                 [&](const protocol::ServiceCredential& c) { return c.name == name; });
  if (credential != server->services.end()) {
    credential->password = std::string(password);
  } else {
    server->services.push_back(protocol::ServiceCredential{std::string(name), std::string(password)});
  }
  std::stable_sort(server->services.begin(), server->services.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  std::stable_sort(config.servers.begin(), config.servers.end(), compare_by_endpoint_id);
  return {};
}

std::map<std::string, std::string> saved_passwords_for(const ClientConfig& config, const vesk::EndpointId& host) {
  std::map<std::string, std::string> passwords;
  auto server = std::find_if(config.servers.begin(), config.servers.end(),
                             [&](const ServerConfig& s) { return s.endpoint_id == host; });
  if (server == config.servers.end()) return passwords;
  for (const auto& credential : server->services) passwords.emplace(credential.name, credential.password);
  return passwords;
}

Result<std::string> read_password_file(const fs::path& path) {
  const std::string shown = path.string();
  auto text = read_utf8_file(path);
  if (!text.ok()) return std::move(text).error().context(fmt::format("读取密码文件失败: {}", shown));
  std::string password(utf8::trim_white_space(*text));
  if (auto r = config::validate_service_password(password); !r.ok()) {
    return Error(fmt::format("服务密码文件 {} 内容非法: {}", shown, r.error().message()));
  }
  return password;
}

}  // namespace quillet::client_config
