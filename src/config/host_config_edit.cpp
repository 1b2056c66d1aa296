#include "config/host_config_edit.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/file_io.hpp"

namespace quillet::config {

using util::Error;
using util::Result;

namespace {

std::string display(const std::filesystem::path& path) { return path.string(); }

// With `known`, the file must still hold what the host last loaded or wrote; a file that no longer reads at all has
// been changed as well, and says why in the reader's words.
Result<TomlDocument> read_document(const std::filesystem::path& path, const EditedLists* known) {
  auto text = read_text_file(path);
  if (!text) return std::move(text).error().context(fmt::format("读取房主配置失败: {}", display(path)));
  auto doc = TomlDocument::parse(*text);
  if (!doc) return std::move(doc).error().context(fmt::format("解析房主配置失败: {}", display(path)));
  if (known) {
    auto on_disk = parse_host_config_toml(*text);
    if (!on_disk) return std::move(on_disk).error().context(fmt::format("解析房主配置失败: {}", display(path)));
    if (auto r = check_not_edited_outside(*on_disk, *known); !r) return std::move(r).error();
  }
  return doc;
}

bool same_members(std::span<const vesk::EndpointId> a, std::span<const vesk::EndpointId> b) {
  return std::set<vesk::EndpointId>(a.begin(), a.end()) == std::set<vesk::EndpointId>(b.begin(), b.end());
}

// The edited text must load exactly as it would at start before it may replace the file.
Result<void> check_and_replace(const std::filesystem::path& path, const std::string& text) {
  auto config = parse_host_config_toml(text);
  if (!config) return std::move(config).error().context(fmt::format("校验更新后的房主配置失败: {}", display(path)));
  if (auto r = validate_host_config(*config); !r) return r;
  return replace_file_atomically(path, text);
}

bool integer_equals(const toml::table& table, std::string_view key, std::uint16_t expected) {
  const auto* node = table.get(key);
  const auto* i = node ? node->as_integer() : nullptr;
  return i && i->get() == expected;
}

bool string_equals(const toml::table& table, std::string_view key, std::string_view expected) {
  const auto* node = table.get(key);
  const auto* s = node ? node->as_string() : nullptr;
  return s && s->get() == expected;
}

bool table_matches(const toml::table& table, const ServiceConfig& service) {
  if (!string_equals(table, "protocol", protocol::json_text(service.protocol))) return false;
  if (!integer_equals(table, "source_port", service.source_port)) return false;
  if (!integer_equals(table, "local_port", service.local_port)) return false;
  if (service.password) return string_equals(table, "password", *service.password);
  return !table.contains("password");
}

std::optional<std::string> table_name(const toml::table& table) {
  const auto* node = table.get("name");
  if (const auto* s = node ? node->as_string() : nullptr) return s->get();
  return std::nullopt;
}

}  // namespace

Result<void> check_not_edited_outside(const HostConfig& on_disk, const EditedLists& known) {
  std::vector<std::string_view> changed;
  if (on_disk.services != known.services) changed.push_back("services");
  if (!same_members(on_disk.allowed_visitors, known.allowed)) changed.push_back("allowed_visitors");
  if (!same_members(on_disk.blocked_visitors, known.blocked)) changed.push_back("blocked_visitors");
  if (changed.empty()) return {};
  return Error(fmt::format("配置文件中的 {} 已在控制台之外被修改，为免覆盖手动修改，本次编辑未执行；重启房主可加载修改后的配置",
                           fmt::join(changed, "、")));
}

bool compare_endpoint_ids(const vesk::EndpointId& a, const vesk::EndpointId& b) {
  return a.to_string() < b.to_string();
}

void write_service_table(TomlDocument& doc, TomlDocument::HeaderId table, const ServiceConfig& service) {
  doc.set_table_value(table, "name", TomlDocument::render_string(service.name));
  doc.set_table_value(table, "protocol", TomlDocument::render_string(protocol::json_text(service.protocol)));
  doc.set_table_value(table, "source_port", std::to_string(service.source_port));
  doc.set_table_value(table, "local_port", std::to_string(service.local_port));
  if (service.password) {
    doc.set_table_value(table, "password", TomlDocument::render_string(*service.password));
  } else {
    doc.remove_table_value(table, "password");
  }
}

void set_visitor_list(TomlDocument& doc, std::string_view key, std::span<const vesk::EndpointId> ids) {
  std::string value = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) value += ", ";
    value += TomlDocument::render_string(ids[i].to_string());
  }
  value += "]";
  doc.set_root_value(key, value);
}

Result<void> edit_services(TomlDocument& doc, std::span<const ServiceConfig> services) {
  const toml::array* tables = nullptr;
  if (const auto* node = doc.values().get("services")) {
    const auto* array = node->as_array();
    if (array && array->empty()) {
      // `services = []` is the same empty list as no key; it makes way for `[[services]]` tables.
      doc.remove_root_value("services");
    } else if (array && array->is_array_of_tables() && !array->front().as_table()->is_inline()) {
      tables = array;
    } else {
      return Error("services 必须是 [[services]] 数组表");
    }
  }

  std::vector<TomlDocument::HeaderId> ids;
  if (tables) {
    ids = doc.array_tables("services");
    if (ids.size() != tables->size()) return Error("无法识别的 TOML 布局");
  }

  std::set<std::string_view> wanted;
  for (const auto& s : services) wanted.insert(s.name);
  struct Kept {
    TomlDocument::HeaderId id;
    const toml::table* table;
    std::string name;
  };
  std::vector<Kept> kept;  // file order
  std::set<std::string> kept_names;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto& table = *tables->get(i)->as_table();
    auto name = table_name(table);
    if (name && wanted.contains(*name) && kept_names.insert(*name).second) {
      kept.push_back({ids[i], &table, std::move(*name)});
    } else {
      doc.remove_array_table(ids[i]);
    }
  }

  std::optional<TomlDocument::HeaderId> anchor;
  if (!kept.empty()) anchor = kept.back().id;
  for (const auto& service : services) {
    const auto it = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.name == service.name; });
    if (it != kept.end()) {
      if (!table_matches(*it->table, service)) write_service_table(doc, it->id, service);
      continue;
    }
    const auto id = doc.append_array_table("services", anchor);
    write_service_table(doc, id, service);
    anchor = id;
  }
  return {};
}

void edit_access_lists(TomlDocument& doc, std::span<const vesk::EndpointId> allowed,
                       std::span<const vesk::EndpointId> blocked) {
  set_visitor_list(doc, "allowed_visitors", allowed);
  set_visitor_list(doc, "blocked_visitors", blocked);
}

namespace {

Result<void> edit_services_in_file(const std::filesystem::path& path, std::span<const ServiceConfig> services,
                                   const EditedLists* known) {
  auto doc = read_document(path, known);
  if (!doc) return std::move(doc).error();
  if (auto r = edit_services(*doc, services); !r) return r;
  return check_and_replace(path, doc->render());
}

Result<void> edit_access_lists_in_file(const std::filesystem::path& path, std::span<const vesk::EndpointId> allowed,
                                       std::span<const vesk::EndpointId> blocked, const EditedLists* known) {
  auto doc = read_document(path, known);
  if (!doc) return std::move(doc).error();
  edit_access_lists(*doc, allowed, blocked);
  return check_and_replace(path, doc->render());
}

}  // namespace

Result<void> update_config_services(const std::filesystem::path& path, std::span<const ServiceConfig> services) {
  return edit_services_in_file(path, services, nullptr);
}

Result<void> update_config_services(const std::filesystem::path& path, std::span<const ServiceConfig> services,
                                    const EditedLists& known) {
  return edit_services_in_file(path, services, &known);
}

Result<void> update_config_access_lists(const std::filesystem::path& path, std::span<const vesk::EndpointId> allowed,
                                        std::span<const vesk::EndpointId> blocked) {
  return edit_access_lists_in_file(path, allowed, blocked, nullptr);
}

Result<void> update_config_access_lists(const std::filesystem::path& path, std::span<const vesk::EndpointId> allowed,
                                        std::span<const vesk::EndpointId> blocked, const EditedLists& known) {
  return edit_access_lists_in_file(path, allowed, blocked, &known);
}

Result<void> persist_access_lists(const std::filesystem::path& path, std::vector<vesk::EndpointId> allowed,
                                  std::vector<vesk::EndpointId> blocked, const EditedLists* known) {
  std::sort(allowed.begin(), allowed.end(), compare_endpoint_ids);
  std::sort(blocked.begin(), blocked.end(), compare_endpoint_ids);
  return edit_access_lists_in_file(path, allowed, blocked, known)
      .context(fmt::format("写入房主配置失败: {}", display(path)));
}

}  // namespace quillet::config
