// The share link: one line of text naming a host's EndpointId and relay URL, nothing else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/json.hpp"
#include "util/error.hpp"
#include "vesk/identity.hpp"

namespace quillet::config {

using quillet::util::Error;
using quillet::util::Result;

inline constexpr std::string_view SHARE_LINK_PREFIX = "quillet://invite/";
// The longest link either side handles, prefix included.
inline constexpr std::size_t MAX_SHARE_LINK_LEN = 8192;

struct ShareInvite {
  vesk::EndpointId endpoint_id;
  vesk::RelayUrl relay_url;
  friend bool operator==(const ShareInvite&, const ShareInvite&) = default;
};

// The prefix followed by the unpadded URL-safe Base64 of the compact JSON {"endpoint_id":..,"relay_url":..}.
Result<std::string> encode_share_invite(const ShareInvite& invite);
// Accepts surrounding white space; refuses anything but the canonical form of the payload.
Result<ShareInvite> parse_share_invite(std::string_view text);

// JSON form of the payload; unknown keys are refused.
void write_json(protocol::json::Writer& w, const ShareInvite& invite);
Result<void> read_json(protocol::json::Reader& r, ShareInvite& out);

}  // namespace quillet::config
