// The budget of half-open attempts through the relay: every such attempt arrives from the relay's address, so the
// share of one source is counted by the id the relay vouches for, and every way a handshake ends gives it back.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <netinet/in.h>

#include <set>

#include "tests/vesk/pair.hpp"
#include "tests/vesk/peers.hpp"
#include "vesk/endpoint_state.hpp"

namespace vesk::test {
namespace {

using detail::EndpointState;

constexpr std::size_t PER_SOURCE = EndpointState::MAX_HALF_OPEN_PER_RELAY_SOURCE;
constexpr std::size_t ALL = EndpointState::MAX_HALF_OPEN;

// Real client Initials, each for a connection id of its own: a client endpoint dials a plain UDP socket that never
// answers, and the first datagram of every attempt is kept.
std::vector<std::vector<std::uint8_t>> capture_initials(std::size_t n) {
  Loop loop(2);
  TransportConfig cfg;
  cfg.initial_rtt = std::chrono::milliseconds(500);  // few retransmissions to sift out
  auto client = *Endpoint::bind(loop.ex(), SecretKey::generate(), test_relay(), {"alpha"}, cfg);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_GE(fd, 0);
  int buf = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const UdpAddr target(asio::ip::address_v4::loopback(), ntohs(sa.sin_port));

  const auto nobody = SecretKey::generate().public_id();
  std::vector<std::future<Result<ConnectionPtr>>> attempts;
  for (std::size_t i = 0; i < n; ++i) attempts.push_back(loop.spawn(client->connect(nobody, test_relay(), target, "alpha")));

  std::vector<std::vector<std::uint8_t>> out;
  std::set<std::vector<std::uint8_t>> seen;
  std::uint8_t d[2048];
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
    const auto got = ::recv(fd, d, sizeof d, 0);
    if (got <= 0) continue;
    std::span<const std::uint8_t> pkt(d, static_cast<std::size_t>(got));
    auto h = detail::decode_packet_header(pkt);
    if (!h || !detail::is_acceptable_initial(pkt)) continue;
    std::vector<std::uint8_t> dcid(h->dcid.bytes.begin(), h->dcid.bytes.begin() + h->dcid.len);
    if (seen.insert(dcid).second) out.emplace_back(pkt.begin(), pkt.end());
  }
  ::close(fd);
  loop.run_void(client->close());
  for (auto& a : attempts) a.wait_for(20s);
  EXPECT_EQ(out.size(), n);
  return out;
}

// A server endpoint whose relay is unreachable: its answers to relayed attempts go nowhere, so every attempt fed to
// it stays half-open until something ends it.
struct Server {
  Loop loop;
  EndpointPtr ep;
  explicit Server(TransportConfig cfg = {}) {
    ep = *Endpoint::bind(loop.ex(), SecretKey::generate(), test_relay(), {"alpha"}, cfg);
  }
  ~Server() { loop.run_void(ep->close()); }
  const std::shared_ptr<EndpointState>& st() const { return EndpointPeer::state(*ep); }
  void feed(const EndpointId& source, const std::vector<std::uint8_t>& initial) { st()->on_relay_quic(source, initial); }
  std::size_t half_open() const { return st()->half_open_count(); }
  bool eventually_half_open(std::size_t n, std::chrono::milliseconds limit = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (half_open() == n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return half_open() == n;
  }
};

TEST(HalfOpenThroughTheRelay, EachSourceIdHasItsOwnShareAndTheOverallCapHolds) {
  const auto initials = capture_initials(ALL + PER_SOURCE + 2);
  ASSERT_EQ(initials.size(), ALL + PER_SOURCE + 2);
  std::size_t next = 0;
  Server s;
  const auto flood = SecretKey::generate().public_id();
  for (std::size_t i = 0; i < PER_SOURCE; ++i) s.feed(flood, initials[next++]);
  EXPECT_EQ(s.half_open(), PER_SOURCE);
  // The flooding id is at its share...
  s.feed(flood, initials[next++]);
  EXPECT_EQ(s.half_open(), PER_SOURCE);
  // ...and a visitor with another id still gets through the same relay.
  const auto visitor = SecretKey::generate().public_id();
  s.feed(visitor, initials[next++]);
  EXPECT_EQ(s.half_open(), PER_SOURCE + 1);

  // Many ids fill the budget; past it a newcomer takes the place of an idle attempt of a source holding most, so
  // the count stays at the cap.
  while (s.half_open() < ALL && next < initials.size() - 1) {
    const auto id = SecretKey::generate().public_id();
    for (std::size_t i = 0; i < PER_SOURCE && s.half_open() < ALL; ++i) s.feed(id, initials[next++]);
  }
  ASSERT_EQ(s.half_open(), ALL);
  s.feed(SecretKey::generate().public_id(), initials[next++]);
  EXPECT_EQ(s.half_open(), ALL);

  // Closing the endpoint ends every attempt and gives back every slot.
  s.loop.run_void(s.ep->close());
  EXPECT_TRUE(s.eventually_half_open(0));
}

TEST(HalfOpenThroughTheRelay, RefusalAndHandshakeTimeoutGiveTheSourceItsShareBack) {
  const auto initials = capture_initials(4 * PER_SOURCE);
  ASSERT_EQ(initials.size(), 4 * PER_SOURCE);
  std::size_t next = 0;
  const auto source = SecretKey::generate().public_id();
  {
    Server s;
    for (std::size_t i = 0; i < PER_SOURCE; ++i) s.feed(source, initials[next++]);
    ASSERT_EQ(s.half_open(), PER_SOURCE);
    // The application refuses each attempt it sees (dropping an Incoming refuses it).
    for (std::size_t i = 0; i < PER_SOURCE; ++i) {
      auto inc = s.loop.run(s.ep->accept());
      ASSERT_TRUE(inc.has_value());
      EXPECT_TRUE(std::holds_alternative<RelayPath>(inc->remote_addr()));
    }
    ASSERT_TRUE(s.eventually_half_open(0));
    // The same id has its whole share again.
    for (std::size_t i = 0; i < PER_SOURCE; ++i) s.feed(source, initials[next++]);
    EXPECT_EQ(s.half_open(), PER_SOURCE);
  }
  {
    TransportConfig cfg;
    cfg.handshake_timeout = std::chrono::milliseconds(1000);
    Server s(cfg);
    for (std::size_t i = 0; i < PER_SOURCE; ++i) s.feed(source, initials[next++]);
    // Fed faster than the timeout could end one; nobody answers, so the timeout ends them all.
    EXPECT_GT(s.half_open(), 0u);
    ASSERT_TRUE(s.eventually_half_open(0));
    for (std::size_t i = 0; i < PER_SOURCE; ++i) s.feed(source, initials[next++]);
    EXPECT_GT(s.half_open(), 0u);
  }
}

}  // namespace
}  // namespace vesk::test
