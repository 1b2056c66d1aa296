// The relay's message decoder against arbitrary WebSocket message bodies, as both the relay (from clients) and the
// client (from a relay) decode them. What decodes must encode back to the same bytes, payloads must point into the
// message, and the texts a message carries (the auth host, the STUN address) must survive the readers built on them.
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "relay/hosts.hpp"
#include "vesk/identity.hpp"
#include "vesk/core/relay_wire.hpp"

namespace {

namespace wire = vesk::relay;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool same(const std::vector<std::uint8_t>& a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_host_port(const std::string& text) {
  auto hp = wire::split_host_port(text);
  if (!hp) return;
  check(!hp->host.empty());
  // Joining and splitting again is how the client turns an advertised STUN address into a socket address.
  auto again = wire::split_host_port(wire::join_host_port(hp->host, hp->port));
  check(again.ok() && again->host == hp->host && again->port == hp->port);
}

void check_target(std::string_view path) {
  const auto target = wire::websocket_target(path);
  check(!target.empty() && target.front() == '/');
  const auto q = path.find('?');
  const auto query = q == std::string_view::npos ? std::string_view{} : path.substr(q);
  check(std::string_view(target).ends_with(query));
  check(std::string_view(target).substr(0, target.size() - query.size()).ends_with(wire::WEBSOCKET_PATH));
}

// A relay URL from a share link, a configuration or a credentials file: its normalised text is what is shown and
// saved, so it must read back as the same URL.
void check_relay_url(std::string_view text) {
  auto url = vesk::RelayUrl::parse(text);
  if (!url) return;
  auto again = vesk::RelayUrl::parse(url->str());
  check(again.ok() && again->str() == url->str() && again->host() == url->host() && again->port() == url->port() &&
        again->path_and_query() == url->path_and_query());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> frame(data, size);
  auto m = wire::decode(frame);
  if (m) {
    std::visit(
        [&](const auto& msg) {
          using T = std::decay_t<decltype(msg)>;
          if constexpr (std::is_same_v<T, wire::UnknownMessage>) {
            check(!frame.empty() && msg.type == frame[0]);
          } else if constexpr (std::is_same_v<T, wire::SendPacket>) {
            check(inside(msg.payload, frame) && !msg.payload.empty());
            // Flag bits other than priority are ignored, so they are the one thing that need not come back.
            auto bytes = wire::encode(msg);
            check(bytes.size() == frame.size() && bytes[1] == (frame[1] & wire::SEND_FLAG_PRIORITY) &&
                  std::equal(bytes.begin() + 2, bytes.end(), frame.begin() + 2));
          } else if constexpr (std::is_same_v<T, wire::RecvPacket>) {
            check(inside(msg.payload, frame) && !msg.payload.empty());
            check(same(wire::encode(msg), frame));
          } else if constexpr (std::is_same_v<T, wire::AuthRefused>) {
            // The writer caps a reason; anything up to the cap comes back as it was.
            if (msg.reason.size() <= 1024) check(same(wire::encode(msg), frame));
          } else {
            check(same(wire::encode(msg), frame));
          }
          if constexpr (std::is_same_v<T, wire::Auth>) {
            check(!msg.host.empty() && msg.host.size() <= wire::MAX_HOST_SIZE);
            (void)quillet::relay::normalise_host(msg.host);
            check(wire::login_message(msg.host, wire::Nonce{}).size() ==
                  wire::LOGIN_DOMAIN.size() + 1 + msg.host.size() + wire::NONCE_SIZE);
          }
          if constexpr (std::is_same_v<T, wire::AuthOk>) check_host_port(msg.stun);
        },
        *m);
  } else {
    check(!m.error().message().empty());
  }
  // The same bytes as the texts that reach these readers from a URL or the command line.
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_host_port(text);
  check_target(text);
  check_relay_url(text);
  return 0;
}
