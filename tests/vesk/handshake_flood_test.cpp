// A host under a flood of client Initials, before anyone has authenticated: replayed Initials from many loopback
// source addresses, and Initials from many throwaway relay identities. A real visitor must still get in.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "relay/server.hpp"
#include "tests/vesk/initials.hpp"
#include "tests/vesk/loop.hpp"
#include "tests/vesk/peers.hpp"
#include "vesk/endpoint_state.hpp"

namespace vesk::test {
namespace {

using detail::QuicConn;

// The host's side: accepts every attempt as the tool does (each awaited on its own) and notes whose connections
// came through.
class AcceptAll {
 public:
  AcceptAll(Loop& loop, const EndpointPtr& ep) : state_(std::make_shared<State>()) {
    asio::co_spawn(
        loop.ex(),
        [](EndpointPtr ep, std::shared_ptr<State> st, asio::any_io_executor ex) -> asio::awaitable<void> {
          while (auto inc = co_await ep->accept()) {
            asio::co_spawn(
                ex,
                [](Incoming inc, std::shared_ptr<State> st) -> asio::awaitable<void> {
                  auto c = co_await inc.accept();
                  if (!c) co_return;
                  std::lock_guard lock(st->mu);
                  st->connected.push_back(*c);
                }(std::move(*inc), st),
                asio::detached);
          }
        }(ep, state_, loop.ex()),
        asio::detached);
  }
  bool has(const EndpointId& id) const {
    std::lock_guard lock(state_->mu);
    for (const auto& c : state_->connected)
      if (c->remote_id() == id) return true;
    return false;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<ConnectionPtr> connected;
  };
  std::shared_ptr<State> state_;
};

template <class F>
bool wait_until(F f, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  return f();
}

TEST(HandshakeFlood, OnceHandshakesPileUpASourceHoldsAPlaceOnlyByProvingItsAddress) {
  using detail::EndpointState;
  constexpr std::size_t PER_IP = EndpointState::VALIDATE_ABOVE_HALF_OPEN_PER_IP;
  constexpr std::size_t SOURCES = EndpointState::VALIDATE_ABOVE_HALF_OPEN / PER_IP;
  Loop loop;
  auto server = *Endpoint::bind(loop.ex(), SecretKey::generate(), test_relay(), {"alpha"});
  auto client = *Endpoint::bind(loop.ex(), SecretKey::generate(), test_relay(), {"alpha"});
  AcceptAll accepted(loop, server);
  const std::uint16_t port = loopback_of(*server).port();
  auto st = EndpointPeer::state(*server);
  LoopbackSources sources;
  ASSERT_GT(sources.fds.size(), SOURCES + 1);
  auto identity = *detail::TlsIdentity::create(SecretKey::generate());

  // Unproven sources get places until their own count, and then the overall count, reaches its mark.
  for (std::size_t s = 0; s < SOURCES; ++s) {
    for (std::size_t i = 0; i < PER_IP; ++i) sources.send(s, ForgedClient::make(identity)->next_packet(), port);
    ASSERT_TRUE(wait_until([&] { return st->half_open_count() == (s + 1) * PER_IP; }, 5s));
  }
  // Past the marks an Initial gets a Retry: smaller than the Initial, so a spoofed source is not amplified.
  auto second_try = ForgedClient::make(identity);
  const auto initial = second_try->next_packet();
  std::vector<std::uint8_t> retry;
  for (std::size_t s : {std::size_t{0}, SOURCES}) {
    sources.send(s, initial, port);
    retry = sources.receive_retry(s);
    ASSERT_FALSE(retry.empty()) << "source " << s;
    EXPECT_LT(retry.size(), initial.size());
  }
  EXPECT_EQ(st->half_open_count(), SOURCES * PER_IP);

  // The client that got the Retry comes back with its token: that holds a place, from the address it was sent to
  // only.
  // (A Retry has nothing to decrypt, so the read does not count as authentic; the token below shows it was taken.)
  second_try->quic->read(retry, detail::now_ts());
  const auto with_token = second_try->next_packet();
  ASSERT_FALSE(with_token.empty());
  ASSERT_TRUE(detail::initial_token(with_token).has_value());
  ASSERT_FALSE(detail::initial_token(with_token)->empty());
  sources.send(SOURCES + 1, with_token, port);
  sources.send(0, with_token, port);
  // Through the relay a token proves nothing: the packet has no address to check it against.
  st->on_relay_quic(SecretKey::generate().public_id(), with_token);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(st->half_open_count(), SOURCES * PER_IP);
  sources.send(SOURCES, with_token, port);
  EXPECT_TRUE(wait_until([&] { return st->half_open_count() == SOURCES * PER_IP + 1; }, 5s));

  // A real client goes through the same Retry and connects.
  auto c = loop.run(client->connect(server->id(), test_relay(), loopback_of(*server), "alpha"), 30s);
  ASSERT_TRUE(c.ok()) << fmt::format("{:#}", c.error());
  EXPECT_TRUE(wait_until([&] { return accepted.has(client->id()); }, 10s));
  loop.run_void(client->close());
  loop.run_void(server->close());
}

// A relay on loopback with a host bound to it.
struct RelayAndHost {
  Loop& loop;
  std::shared_ptr<quillet::relay::RelayServer> relay;
  RelayUrl url;
  EndpointPtr host;
  explicit RelayAndHost(Loop& l) : loop(l) {
    quillet::relay::ServerConfig cfg;
    cfg.listen = {asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    relay = *quillet::relay::RelayServer::start(loop.ex(), std::move(cfg));
    url = *RelayUrl::parse(fmt::format("http://127.0.0.1:{}/", relay->port()));
    host = *Endpoint::bind(loop.ex(), SecretKey::generate(), url, {"alpha"});
    EXPECT_TRUE(wait_until([&] { return host->relay_status().connected; }, 10s));
  }
  ~RelayAndHost() {
    loop.run_void(host->close());
    relay->stop();
    loop.run_void(relay->join());
  }
};

// Four visitors, one after another half a second apart while `flood` runs, dialling by turns the host's address
// and its id through the relay (as the tool's visitors do): each must connect, the host seeing it.
void visitors_connect_under(Flood& flood, RelayAndHost& net) {
  AcceptAll accepted(net.loop, net.host);
  for (std::size_t k = 1; k <= 4; ++k) {
    // A second's worth first: more than the host could ever hold half-open.
    ASSERT_TRUE(wait_until([&] { return flood.sent() >= 250 * (k + 1); }, 10s));
    const bool direct = k % 2 == 1;
    auto client = *Endpoint::bind(net.loop.ex(), SecretKey::generate(), net.url, {"alpha"});
    ASSERT_TRUE(wait_until([&] { return client->relay_status().connected; }, 10s));
    const auto start = std::chrono::steady_clock::now();
    auto c = net.loop.run(
        client->connect(net.host->id(), net.url, direct ? std::optional(loopback_of(*net.host)) : std::nullopt,
                        "alpha"),
        30s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(c.ok()) << "visitor " << k << ": " << fmt::format("{:#}", c.error());
    std::cout << fmt::format("[ flood    ] visitor {} ({}) connected in {} ms, {} Initials sent, {} half-open\n", k,
                             direct ? "direct" : "relay",
                             std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), flood.sent(),
                             EndpointPeer::state(*net.host)->half_open_count());
    EXPECT_TRUE(wait_until([&] { return accepted.has(client->id()); }, 10s));
    net.loop.run_void(client->close());
  }
}

TEST(HandshakeFlood, VisitorsConnectWhileInitialsAreReplayedFromManyAddresses) {
  Loop loop;
  RelayAndHost net(loop);
  const std::uint16_t port = loopback_of(*net.host).port();
  LoopbackSources sources;
  ASSERT_EQ(sources.fds.size(), Flood::SOURCES);
  Flood flood(forge_initials(3000), [&](std::size_t i, const auto& pkt) { sources.send(i, pkt, port); });
  visitors_connect_under(flood, net);
}

TEST(HandshakeFlood, VisitorsConnectWhileThrowawayRelayIdsSendInitials) {
  Loop loop;
  RelayAndHost net(loop);
  // What the relay would deliver from 64 fresh logins, each forwarding captured Initials to the host.
  std::vector<EndpointId> ids;
  for (std::size_t i = 0; i < Flood::SOURCES; ++i) ids.push_back(SecretKey::generate().public_id());
  auto st = EndpointPeer::state(*net.host);
  Flood flood(forge_initials(3000), [&](std::size_t i, const auto& pkt) { st->on_relay_quic(ids[i], pkt); });
  visitors_connect_under(flood, net);
}

}  // namespace
}  // namespace vesk::test
