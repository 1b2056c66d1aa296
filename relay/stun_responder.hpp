// The relay's STUN Binding responder logic, apart from its socket: what (if anything) to answer to a datagram.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "vesk/relay/token_bucket.hpp"
#include "vesk/source_key.hpp"

namespace quillet::relay {

class StunResponder {
 public:
  using Clock = vesk::relay::TokenBucket::Clock;

  // rate/burst: answers per second per source; IPv6 sources count per /64, since one host owns a whole /64.
  StunResponder(double rate, double burst, std::size_t max_tracked = 16384);

  // None for anything that is not a Binding Request, a request smaller than its answer (answering it would
  // amplify), or a source over its rate.
  std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> datagram,
                                                  const boost::asio::ip::udp::endpoint& from, Clock::time_point now);

  std::size_t tracked() const { return buckets_.size(); }

 private:
  using Key = vesk::SourceKey;
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  bool allow(const boost::asio::ip::address& from, Clock::time_point now);

  double rate_, burst_;
  std::size_t max_tracked_;
  std::unordered_map<Key, vesk::relay::TokenBucket, KeyHash> buckets_;
  // Shared by sources that arrive while the table is full, so a flood of spoofed sources cannot grow it.
  vesk::relay::TokenBucket overflow_;
};

}  // namespace quillet::relay
