// Per-source rate limits for answers a stranger can ask for (discovery's Pongs and key agreements, the relay's
// STUN answers).
#pragma once

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "vesk/core/token_bucket.hpp"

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

// A token bucket per source, for at most `max_tracked` sources at once. Sources beyond that share one bucket of
// four sources' worth, so a flood of new (perhaps spoofed) sources neither grows memory nor resets the budget of a
// source already tracked.
class SourceLimiter {
 public:
  using Clock = relay::TokenBucket::Clock;

  // rate: units per second per source; burst: the most a source can take at once.
  SourceLimiter(double rate, double burst, std::size_t max_tracked)
      : rate_(rate), burst_(burst), max_tracked_(max_tracked), overflow_(rate * 4, burst * 4, Clock::time_point{}) {}

  // Takes one unit from the budget of `from`'s source; false when that budget is spent.
  bool allow(const boost::asio::ip::address& from, Clock::time_point now) {
    const SourceKey key = source_key(from);
    auto it = buckets_.find(key);
    if (it == buckets_.end()) {
      if (buckets_.size() >= max_tracked_) {
        // A bucket full again is the same as no bucket. The sweep walks the whole table, so a flood of new
        // sources gets it at most once a second rather than once a packet.
        if (!last_sweep_ || now - *last_sweep_ >= std::chrono::seconds(1)) {
          last_sweep_ = now;
          std::erase_if(buckets_, [&](const auto& entry) { return entry.second.full(now); });
        }
        if (buckets_.size() >= max_tracked_) return overflow_.try_take(1, now);
      }
      it = buckets_.emplace(key, relay::TokenBucket(rate_, burst_, now)).first;
    }
    return it->second.try_take(1, now);
  }

  std::size_t tracked() const { return buckets_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const SourceKey& k) const {
      std::size_t h = 1469598103934665603ull;
      for (auto b : k) h = (h ^ b) * 1099511628211ull;
      return h;
    }
  };

  double rate_, burst_;
  std::size_t max_tracked_;
  std::unordered_map<SourceKey, relay::TokenBucket, KeyHash> buckets_;
  relay::TokenBucket overflow_;
  std::optional<Clock::time_point> last_sweep_;
};

}  // namespace vesk
