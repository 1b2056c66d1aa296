// The STUN codec and the relay's responder against arbitrary datagrams: the responder must never answer with more
// bytes than it was sent (it would amplify traffic toward a forged source), and what it answers must be a Binding
// Success that the endpoint's reader takes back to the source's address.
#include <cstdint>
#include <span>

#include "relay/stun_responder.hpp"
#include "vesk/relay/stun.hpp"

namespace {

namespace ip = boost::asio::ip;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

ip::udp::endpoint as_answered(const ip::udp::endpoint& from) {
  const auto a = from.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return ip::udp::endpoint(ip::make_address_v4(ip::v4_mapped, a.to_v6()), from.port());
  return from;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const bool stun = vesk::stun::is_stun(bytes);
  const auto request = vesk::stun::parse_binding_request(bytes);
  check(!request || stun);
  if (auto success = vesk::stun::parse_binding_success(bytes); success) check(stun);

  // One responder per input, with a generous rate: the limit is not what this target looks at.
  static quillet::relay::StunResponder responder(1e9, 1e9, 64);
  const ip::udp::endpoint sources[] = {
      {ip::make_address("192.0.2.7"), 3478},
      {ip::make_address("2001:db8::1"), 65535},
      {ip::make_address("::ffff:198.51.100.9"), 1},
  };
  for (const auto& from : sources) {
    auto reply = responder.answer(bytes, from, quillet::relay::StunResponder::Clock::now());
    if (!reply) continue;
    check(request.has_value());
    check(reply->size() <= size);
    auto back = vesk::stun::parse_binding_success(*reply);
    check(back.ok() && back->transaction == *request && back->mapped == as_answered(from));
  }
  return 0;
}
