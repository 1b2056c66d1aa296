// The host configuration editor under the console's edits. The input is a configuration text, optionally followed
// by a NUL byte and bytes that choose the edits: services added, changed and removed, visitors allowed and blocked.
// Each edit goes through the file the way the console does it (read the text, edit, render, read back). Every result
// must read back and validate as exactly the configuration the edits ask for, with every other value of the file
// unchanged, unless the editor refuses the layout; a text the editor did not touch must render back byte for byte.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/host_config.hpp"
#include "config/host_config_edit.hpp"
#include "config/toml_document.hpp"

namespace {

using namespace quillet::config;
using quillet::protocol::ServiceProtocol;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const std::vector<vesk::EndpointId>& ids() {
  static const std::vector<vesk::EndpointId> all = [] {
    std::vector<vesk::EndpointId> out;
    for (std::uint8_t i = 1; i <= 4; ++i) {
      std::array<std::uint8_t, 32> seed{};
      seed.fill(i);
      out.push_back(vesk::SecretKey::from_bytes(seed).public_id());
    }
    return out;
  }();
  return all;
}

// Names and passwords that need quoting or escaping, or look like TOML syntax.
constexpr std::string_view NAMES[] = {"web", "ssh", "dns", "game", "名字", "a\"b", "a'b", "a#b", "a.b", "[x]",
                                      "a\\b", "-", "'''", "\"\"\"", "x]]", "{y}"};
constexpr std::string_view PASSWORDS[] = {"pw", "p w # not a comment", "\"q\"", "'''", "\\u0041", "密码", "a\\b",
                                          "\\n", "tab\there"};

struct Choices {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  std::uint8_t next() { return bytes.empty() ? 0 : bytes[at++ % bytes.size()]; }
  std::uint16_t port() {
    const std::uint16_t p = static_cast<std::uint16_t>((next() << 8) | next());
    return p == 0 ? 1 : p;
  }
};

// Everything of the file that no edit may change.
toml::table untouched(const toml::table& values) {
  toml::table t = values;
  t.erase("services");
  t.erase("allowed_visitors");
  t.erase("blocked_visitors");
  return t;
}

std::vector<vesk::EndpointId> sorted(const std::set<vesk::EndpointId>& s) {
  std::vector<vesk::EndpointId> v(s.begin(), s.end());
  std::sort(v.begin(), v.end(), compare_endpoint_ids);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return sodium_init() < 0 ? 1 : 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view original = input.substr(0, nul);
  Choices choose;
  if (nul != std::string_view::npos) choose.bytes = std::span(data + nul + 1, size - nul - 1);

  auto first = TomlDocument::parse(original);
  if (!first) return 0;
  check(first->render() == original);
  auto config = parse_host_config_toml(original);
  if (!config || !validate_host_config(*config)) return 0;
  const toml::table kept = untouched(first->values());

  HostConfig want = *config;
  std::string text(original);
  const int edits = 1 + choose.next() % 8;
  for (int e = 0; e < edits; ++e) {
    HostConfig next = want;
    bool services_edit = true;
    const auto op = choose.next() % 7;
    const auto& id = ids()[choose.next() % ids().size()];
    std::set<vesk::EndpointId> allowed(want.allowed_visitors.begin(), want.allowed_visitors.end());
    std::set<vesk::EndpointId> blocked(want.blocked_visitors.begin(), want.blocked_visitors.end());
    switch (op) {
      case 0: {  // add
        ServiceConfig s;
        s.name = std::string(NAMES[choose.next() % std::size(NAMES)]);
        if (choose.next() % 2) s.name += std::to_string(choose.next());
        s.protocol = static_cast<ServiceProtocol>(choose.next() % 3);
        s.source_port = choose.port();
        s.local_port = choose.port();
        if (const auto p = choose.next() % (std::size(PASSWORDS) + 1); p < std::size(PASSWORDS))
          s.password = std::string(PASSWORDS[p]);
        next.services.push_back(std::move(s));
        break;
      }
      case 1:  // remove
        if (next.services.empty()) continue;
        next.services.erase(next.services.begin() + choose.next() % next.services.size());
        break;
      case 2: {  // change in place: what a remove and an add of the same name amount to in the file
        if (next.services.empty()) continue;
        auto& s = next.services[choose.next() % next.services.size()];
        s.protocol = static_cast<ServiceProtocol>(choose.next() % 3);
        s.source_port = choose.port();
        if (choose.next() % 2) s.password.reset();
        else s.password = std::string(PASSWORDS[choose.next() % std::size(PASSWORDS)]);
        break;
      }
      default:  // allow, unallow, block, unblock, as the console edits the two sets
        services_edit = false;
        if (op == 3) { blocked.erase(id); allowed.insert(id); }
        if (op == 4) allowed.erase(id);
        if (op == 5) { allowed.erase(id); blocked.insert(id); }
        if (op == 6) blocked.erase(id);
        next.allowed_visitors = sorted(allowed);
        next.blocked_visitors = sorted(blocked);
        break;
    }
    // The console never asks for a configuration that would not validate: its own checks come first.
    if (!validate_host_config(next)) continue;

    auto doc = TomlDocument::parse(text);
    check(doc.ok());
    if (services_edit) {
      if (!edit_services(*doc, next.services)) return 0;  // a layout the editor refuses, reported as such
    } else {
      edit_access_lists(*doc, next.allowed_visitors, next.blocked_visitors);
    }
    const std::string out = doc->render();
    auto reread = parse_host_config_toml(out);
    check(reread.ok());
    check(validate_host_config(*reread).ok());
    check(*reread == next);
    auto redoc = TomlDocument::parse(out);
    check(redoc.ok() && redoc->render() == out);
    check(untouched(redoc->values()) == kept);
    want = std::move(next);
    text = out;
  }
  return 0;
}
