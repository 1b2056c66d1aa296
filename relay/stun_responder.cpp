#include "stun_responder.hpp"

#include "vesk/relay/stun.hpp"

namespace quillet::relay {

namespace ip = boost::asio::ip;

StunResponder::StunResponder(double rate, double burst, std::size_t max_tracked)
    : rate_(rate), burst_(burst), max_tracked_(max_tracked), overflow_(rate * 4, burst * 4, Clock::time_point{}) {}

std::size_t StunResponder::KeyHash::operator()(const Key& k) const {
  std::size_t h = 1469598103934665603ull;
  for (auto b : k) h = (h ^ b) * 1099511628211ull;
  return h;
}

bool StunResponder::allow(const ip::address& from, Clock::time_point now) {
  const vesk::SourceKey key = vesk::source_key(from);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_tracked_) {
      std::erase_if(buckets_, [&](auto& entry) { return entry.second.full(now); });
      if (buckets_.size() >= max_tracked_) return overflow_.try_take(1, now);
    }
    it = buckets_.emplace(key, vesk::relay::TokenBucket(rate_, burst_, now)).first;
  }
  return it->second.try_take(1, now);
}

std::optional<std::vector<std::uint8_t>> StunResponder::answer(std::span<const std::uint8_t> datagram,
                                                               const ip::udp::endpoint& from, Clock::time_point now) {
  auto tx = vesk::stun::parse_binding_request(datagram);
  if (!tx) return std::nullopt;
  auto reply = vesk::stun::encode_binding_success(*tx, from);
  if (reply.size() > datagram.size()) return std::nullopt;
  if (!allow(from.address(), now)) return std::nullopt;
  return reply;
}

}  // namespace quillet::relay
