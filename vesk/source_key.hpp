// The unit a per-source rate limit counts.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

namespace vesk {

// An IPv4 address (an IPv4-mapped IPv6 address counts as its IPv4 one), or an IPv6 /64: one host commonly owns a
// whole /64, and counting its addresses apart would give it as many budgets as it cares to use.
using SourceKey = std::array<std::uint8_t, 9>;

inline SourceKey source_key(boost::asio::ip::address a) {
  namespace ip = boost::asio::ip;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  SourceKey key{};
  if (a.is_v4()) {
    key[0] = 4;
    const auto bytes = a.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), key.begin() + 1);
  } else {
    key[0] = 6;
    const auto bytes = a.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.begin() + 8, key.begin() + 1);
  }
  return key;
}

}  // namespace vesk
