#include "stun_responder.hpp"

#include "vesk/relay/stun.hpp"

namespace quillet::relay {

namespace ip = boost::asio::ip;

StunResponder::StunResponder(double rate, double burst, std::size_t max_tracked)
    : limiter_(rate, burst, max_tracked) {}

std::optional<std::vector<std::uint8_t>> StunResponder::answer(std::span<const std::uint8_t> datagram,
                                                               const ip::udp::endpoint& from, Clock::time_point now) {
  auto tx = vesk::stun::parse_binding_request(datagram);
  if (!tx) return std::nullopt;
  auto reply = vesk::stun::encode_binding_success(*tx, from);
  if (reply.size() > datagram.size()) return std::nullopt;
  if (!limiter_.allow(from.address(), now)) return std::nullopt;
  return reply;
}

}  // namespace quillet::relay
