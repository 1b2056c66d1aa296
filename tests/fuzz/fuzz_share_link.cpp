// The share-link parser against arbitrary text; what it accepts must encode back to a link it accepts.
#include <cstdint>
#include <string_view>

#include "config/share_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto invite = quillet::config::parse_share_invite(text);
  if (invite) {
    auto link = quillet::config::encode_share_invite(*invite);
    if (!link) __builtin_trap();
    auto again = quillet::config::parse_share_invite(*link);
    if (!again || !(again->endpoint_id == invite->endpoint_id) || !(again->relay_url == invite->relay_url))
      __builtin_trap();
  }
  return 0;
}
