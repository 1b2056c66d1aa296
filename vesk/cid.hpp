// QUIC connection ids as map keys.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <span>

namespace vesk::detail {

// Every connection id we issue has this length, so short-header packets can be routed without state.
inline constexpr std::size_t CID_LEN = 16;
inline constexpr std::size_t MAX_CID_LEN = 20;

struct Cid {
  std::array<std::uint8_t, MAX_CID_LEN> bytes{};
  std::uint8_t len = 0;

  Cid() = default;
  Cid(const std::uint8_t* data, std::size_t n) : len(static_cast<std::uint8_t>(std::min(n, MAX_CID_LEN))) {
    std::memcpy(bytes.data(), data, len);
  }
  std::span<const std::uint8_t> span() const { return {bytes.data(), len}; }
  friend bool operator==(const Cid& a, const Cid& b) {
    return a.len == b.len && std::memcmp(a.bytes.data(), b.bytes.data(), a.len) == 0;
  }
};

struct CidHash {
  std::size_t operator()(const Cid& c) const {
    // Our ids are random, but a peer's initial id is chosen by the peer: a per-process seed keeps it from
    // steering entries into one bucket.
    static const std::uint64_t seed = [] {
      std::random_device rd;
      return (std::uint64_t{rd()} << 32) ^ rd();
    }();
    std::uint64_t h = (1469598103934665603ull ^ seed) ^ c.len;
    for (std::size_t i = 0; i < c.len; ++i) h = (h ^ c.bytes[i]) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};

}  // namespace vesk::detail
