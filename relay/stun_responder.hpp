// The relay's STUN Binding responder logic, apart from its socket: what (if anything) to answer to a datagram.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "vesk/source_limiter.hpp"

namespace quillet::relay {

class StunResponder {
 public:
  using Clock = vesk::SourceLimiter::Clock;

  // rate/burst: answers per second per source; IPv6 sources count per /64, since one host owns a whole /64.
  StunResponder(double rate, double burst, std::size_t max_tracked = 16384);

  // None for anything that is not a Binding Request, a request smaller than its answer (answering it would
  // amplify), or a source over its rate.
  std::optional<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> datagram,
                                                  const boost::asio::ip::udp::endpoint& from, Clock::time_point now);

  std::size_t tracked() const { return limiter_.tracked(); }

 private:
  vesk::SourceLimiter limiter_;
};

}  // namespace quillet::relay
