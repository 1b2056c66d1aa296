// The visitor's credentials file reader against arbitrary text. A file it accepts and validates must be written
// back by the saver to a text that reads as the same records, and keep doing so after a password is saved into it;
// a refused file must say why.
#include <cstdint>
#include <string>
#include <string_view>

#include "client_config/client_config.hpp"

namespace {

using namespace quillet::client_config;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

ClientConfig read_back(const ClientConfig& config) {
  const std::string text = detail::to_toml_text(config);
  auto again = detail::parse_client_config_toml(text);
  check(again.ok());
  check(validate_client_config(*again).ok());
  check(*again == config);
  // The writer's own output is a fixed point.
  check(detail::to_toml_text(*again) == text);
  return std::move(*again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = detail::parse_client_config_toml(text);
  if (!config) {
    check(!config.error().message().empty());
    return 0;
  }
  if (auto valid = validate_client_config(*config); !valid) {
    check(!valid.error().message().empty());
    return 0;
  }
  ClientConfig saved = read_back(*config);

  // A password the host accepted goes in under the first host's identity (or a fixed one) and comes out as given.
  static const auto fallback_host = vesk::SecretKey::from_bytes({}).public_id();
  const vesk::EndpointId host = saved.servers.empty() ? fallback_host : saved.servers.front().endpoint_id;
  const auto relay = *vesk::RelayUrl::parse("https://relay.example/");
  check(set_saved_password(saved, host, relay, "web", "p w").ok());
  check(saved_passwords_for(saved, host).at("web") == "p w");
  read_back(saved);
  return 0;
}
