#include "config/service_rules.hpp"

#include <set>
#include <string>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace quillet::config {

namespace {

constexpr const char* kNameError = "服务名必须非空、不超过 96 字节，且不能包含空白、控制字符或 '='";
constexpr const char* kPasswordError = "服务密码必须为 1..=256 字节，且不能包含控制字符";

// Calls `accept` for every code point; false when the text is not valid UTF-8 or `accept` refused one.
template <class F>
bool all_code_points(std::string_view text, F&& accept) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf8::decode_at(text, pos);
    if (!d || !accept(d->code_point)) return false;
    pos += d->length;
  }
  return true;
}

}  // namespace

util::Result<void> validate_service_name(std::string_view name) {
  // Every white-space character is refused below, so "blank after trimming" reduces to "empty".
  if (name.empty() || name.size() > MAX_SERVICE_NAME_BYTES) return util::Error(kNameError);
  const bool ok = all_code_points(name, [](char32_t c) {
    return c > 0x20 && !utf8::is_c1_or_del(c) && !utf8::is_white_space(c) && c != U'=';
  });
  if (!ok) return util::Error(kNameError);
  return {};
}

util::Result<void> validate_service_password(std::string_view password) {
  if (password.empty() || password.size() > MAX_SERVICE_PASSWORD_BYTES) return util::Error(kPasswordError);
  const bool ok = all_code_points(password, [](char32_t c) { return c >= 0x20 && !utf8::is_c1_or_del(c); });
  if (!ok) return util::Error(kPasswordError);
  return {};
}

util::Result<void> validate_service_list(std::span<const protocol::ServiceDescriptor> services) {
  if (services.size() > MAX_SERVICES) return util::Error(fmt::format("服务数量不能超过 {}", MAX_SERVICES));
  std::set<std::string_view> seen;
  for (const auto& service : services) {
    if (auto r = validate_service_name(service.name); !r) return r;
    if (service.source_port == 0 || service.local_port == 0) {
      return util::Error(fmt::format("服务 {} 的端口不能为 0", service.name));
    }
    if (!seen.insert(service.name).second) return util::Error(fmt::format("存在重复服务名: {}", service.name));
  }
  return {};
}

}  // namespace quillet::config
