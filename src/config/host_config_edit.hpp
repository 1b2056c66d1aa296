// Editing the host configuration file in place: the `[[services]]` tables and the two visitor lists change, every
// other byte stays as it was, and the file is replaced only when the result reads and validates.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "config/host_config.hpp"
#include "config/toml_document.hpp"
#include "util/error.hpp"
#include "vesk/identity.hpp"

namespace quillet::config {

// The parts of the configuration that a console edit rewrites, as the running host holds them: what it last loaded
// from the file or wrote to it. An edit that is given them goes ahead only while the file still says the same, so
// that a list edited by hand since is never overwritten with the running one.
struct EditedLists {
  std::vector<ServiceConfig> services;    // in order
  std::vector<vesk::EndpointId> allowed;  // any order
  std::vector<vesk::EndpointId> blocked;  // any order
};

// Fails, naming the keys, when the file's services (in order) or either visitor list (as a set) differ from `known`.
util::Result<void> check_not_edited_outside(const HostConfig& on_disk, const EditedLists& known);

// Makes the `[[services]]` tables of the configuration file describe `services` (the complete new list, in order).
util::Result<void> update_config_services(const std::filesystem::path& path, std::span<const ServiceConfig> services);
util::Result<void> update_config_services(const std::filesystem::path& path, std::span<const ServiceConfig> services,
                                          const EditedLists& known);

// Rewrites `allowed_visitors` and `blocked_visitors`, each in the order given.
util::Result<void> update_config_access_lists(const std::filesystem::path& path,
                                              std::span<const vesk::EndpointId> allowed,
                                              std::span<const vesk::EndpointId> blocked);
util::Result<void> update_config_access_lists(const std::filesystem::path& path,
                                              std::span<const vesk::EndpointId> allowed,
                                              std::span<const vesk::EndpointId> blocked, const EditedLists& known);

// The file half of persisting new access lists: both sets sorted, written with `update_config_access_lists`; errors
// get "写入房主配置失败: {}". The running lists must change only after this succeeded.
util::Result<void> persist_access_lists(const std::filesystem::path& path, std::vector<vesk::EndpointId> allowed,
                                        std::vector<vesk::EndpointId> blocked, const EditedLists* known = nullptr);

// Writes the file, then calls `install()` (which swaps the running lists under their write lock) only on success.
template <class Set, class Install>
util::Result<void> persist_access_lists(const std::filesystem::path& path, const Set& allowed, const Set& blocked,
                                        Install&& install, const EditedLists* known = nullptr) {
  auto r = persist_access_lists(path, std::vector<vesk::EndpointId>(allowed.begin(), allowed.end()),
                                std::vector<vesk::EndpointId>(blocked.begin(), blocked.end()), known);
  if (!r) return r;
  std::forward<Install>(install)();
  return {};
}

// Bytewise order of the text forms.
bool compare_endpoint_ids(const vesk::EndpointId& a, const vesk::EndpointId& b);

// The steps on an already parsed document, for callers that hold the text themselves.
// Prunes, keeps, rewrites and appends `[[services]]` tables; fails when `services` is not an array of tables.
util::Result<void> edit_services(TomlDocument& doc, std::span<const ServiceConfig> services);
void edit_access_lists(TomlDocument& doc, std::span<const vesk::EndpointId> allowed,
                       std::span<const vesk::EndpointId> blocked);

// Sets all five keys of one `[[services]]` table (removing `password` for a service without one).
void write_service_table(TomlDocument& doc, TomlDocument::HeaderId table, const ServiceConfig& service);

// Sets a top-level key to a single-line inline array of identity strings.
void set_visitor_list(TomlDocument& doc, std::string_view key, std::span<const vesk::EndpointId> ids);

}  // namespace quillet::config
