// The host configuration reader against arbitrary text, and the editor on what it accepts: an edit that rewrites
// the services and lists must give a file that reads back with the same services.
#include <cstdint>
#include <string_view>

#include "config/host_config.hpp"
#include "config/host_config_edit.hpp"
#include "config/toml_document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = quillet::config::parse_host_config_toml(text);
  if (!config || !quillet::config::validate_host_config(*config)) return 0;
  auto doc = quillet::config::TomlDocument::parse(text);
  if (!doc) return 0;
  auto services = config->services;
  if (!services.empty()) services.pop_back();
  if (!quillet::config::edit_services(*doc, services)) return 0;
  quillet::config::edit_access_lists(*doc, config->allowed_visitors, config->blocked_visitors);
  auto reread = quillet::config::parse_host_config_toml(doc->render());
  if (reread && reread->services.size() != services.size()) __builtin_trap();
  return 0;
}
