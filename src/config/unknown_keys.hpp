// The keys a TOML reader skips because no field has their name: most often misspelt ones, which the reader keeps
// loading past (files may rely on that) but the user should hear of.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::config {

struct UnknownKey {
  std::string table;  // where it stands, as the warning names it: "顶层" for the top level, else the table's key
  std::string key;
  std::uint32_t line = 0;
};

// Appends each key of `node` (a toml::node; nothing when it is not a table) that is not in `known`, placed in
// `where`. A template so that this header, which host_config.hpp includes, need not bring in the TOML parser.
template <class TomlNode>
void note_unknown_keys(const TomlNode* node, std::span<const std::string_view> known, std::string_view where,
                       std::vector<UnknownKey>& out) {
  const auto* table = node ? node->as_table() : nullptr;
  if (!table) return;
  for (auto&& [key, value] : *table) {
    if (std::find(known.begin(), known.end(), key.str()) != known.end()) continue;
    out.push_back({std::string(where), std::string(key.str()), key.source().begin.line});
  }
}

// Tables hold their keys by name; the user reads the file from the top.
void sort_by_line(std::vector<UnknownKey>& keys);

}  // namespace quillet::config
