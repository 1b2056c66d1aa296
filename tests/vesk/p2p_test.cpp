// Endpoints that find each other by id through a relay on loopback: the relay path, the switch to the direct
// path, and the relay link's status.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <thread>

#include "relay/server.hpp"
#include "tests/vesk/loop.hpp"

namespace vesk::test {
namespace {

using tcp = asio::ip::tcp;

// Polls `pred` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

bool relay_selected(const PathSnapshot& s) {
  if (!s.selected) return false;
  for (const auto& p : s.paths)
    if (p.id == *s.selected) return std::holds_alternative<RelayPath>(p.remote);
  return false;
}
bool direct_selected(const PathSnapshot& s) {
  if (!s.selected) return false;
  for (const auto& p : s.paths)
    if (p.id == *s.selected) return std::holds_alternative<UdpAddr>(p.remote);
  return false;
}

class P2p : public ::testing::Test {
 protected:
  void start_relay(std::uint16_t port = 0) {
    quillet::relay::ServerConfig cfg;
    cfg.listen = {tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
    auto s = quillet::relay::RelayServer::start(loop.ex(), std::move(cfg));
    ASSERT_TRUE(s.ok()) << fmt::format("{:#}", s.error());
    relay = *s;
    port_ = relay->port();
  }
  void stop_relay() {
    relay->stop();
    loop.run_void(relay->join());
    relay.reset();
  }
  RelayUrl url() const { return *RelayUrl::parse(fmt::format("http://127.0.0.1:{}/", port_)); }

  void bind_both() {
    server = *Endpoint::bind(loop.ex(), SecretKey::generate(), url(), {"alpha"});
    client = *Endpoint::bind(loop.ex(), SecretKey::generate(), url(), {"alpha"});
    ASSERT_TRUE(eventually([&] { return server->relay_status().connected && client->relay_status().connected; }));
  }

  // Connects by id only; returns (client side, server side).
  std::pair<ConnectionPtr, ConnectionPtr> connect_by_id() {
    auto accepted = loop.spawn([](EndpointPtr ep) -> asio::awaitable<Result<ConnectionPtr>> {
      auto inc = co_await ep->accept();
      if (!inc) co_return Error("no attempt");
      EXPECT_TRUE(std::holds_alternative<RelayPath>(inc->remote_addr()));
      auto r = co_await inc->accept();
      co_return r;
    }(server));
    auto c = loop.run(client->connect(server->id(), url(), std::nullopt, "alpha"));
    EXPECT_TRUE(c.ok()) << fmt::format("{:#}", c.error());
    auto s = accepted.get();
    EXPECT_TRUE(s.ok()) << fmt::format("{:#}", s.error());
    if (!c || !s) return {};
    EXPECT_EQ((*s)->remote_id(), client->id());
    return {*c, *s};
  }

  // Sends `n` bytes from a to b on a new stream and checks they arrive intact.
  void transfer(const ConnectionPtr& a, const ConnectionPtr& b, std::size_t n) {
    auto reader = loop.spawn([](ConnectionPtr b, std::size_t n) -> asio::awaitable<bool> {
      auto u = co_await b->accept_uni();
      if (!u) co_return false;
      std::vector<std::uint8_t> buf(n);
      auto r = co_await u->read_exact(buf);
      if (!r) co_return false;
      for (std::size_t i = 0; i < n; ++i)
        if (buf[i] != static_cast<std::uint8_t>(i * 7)) co_return false;
      co_return true;
    }(b, n));
    auto w = loop.run([](ConnectionPtr a, std::size_t n) -> asio::awaitable<Result<void>> {
      auto u = co_await a->open_uni();
      if (!u) co_return std::move(u).error();
      std::vector<std::uint8_t> data(n);
      for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
      auto r = co_await u->write_all(data);
      if (!r) co_return r;
      co_return co_await u->finish();
    }(a, n), 30s);
    ASSERT_TRUE(w.ok()) << fmt::format("{:#}", w.error());
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(reader.get());
  }

  void TearDown() override {
    if (client) loop.run_void(client->close());
    if (server) loop.run_void(server->close());
    if (relay) stop_relay();
  }

  Loop loop;
  std::shared_ptr<quillet::relay::RelayServer> relay;
  std::uint16_t port_ = 0;
  EndpointPtr server, client;
};

TEST_F(P2p, RelayStatusReportsAnUnreachableRelayAndThenAConnectedOne) {
  start_relay();
  const auto port = port_;
  stop_relay();
  auto ep = *Endpoint::bind(loop.ex(), SecretKey::generate(), url(), {"alpha"});
  ASSERT_TRUE(eventually([&] { return ep->relay_status().last_error.has_value(); }));
  EXPECT_FALSE(ep->relay_status().connected);
  start_relay(port);
  ASSERT_TRUE(eventually([&] { return ep->relay_status().connected; }, 15s));
  EXPECT_FALSE(ep->relay_status().last_error.has_value());
  loop.run_void(ep->close());
}

TEST_F(P2p, BlockedDirectUdpRunsOnTheRelayPathThenSwitchesToDirect) {
  start_relay();
  bind_both();
  client->set_test_hooks(TestHooks{.block_direct_udp = true});
  auto [c, s] = connect_by_id();
  ASSERT_TRUE(c && s);
  auto watch = c->watch_paths();
  for (const auto& conn : {c, s}) {
    ASSERT_TRUE(eventually([&] { return relay_selected(conn->path_snapshot()); }));
    auto snap = conn->path_snapshot();
    EXPECT_EQ(*snap.selected, 0u);
    EXPECT_FALSE(snap.closed);
  }
  transfer(c, s, 256 * 1024);
  transfer(s, c, 64 * 1024);
  // Still on the relay: no direct packet got through.
  EXPECT_TRUE(relay_selected(c->path_snapshot()));
  // The relay path is measured by the connection's own traffic.
  for (const auto& conn : {c, s}) {
    auto snap = conn->path_snapshot();
    ASSERT_TRUE(relay_selected(snap));
    for (const auto& path : snap.paths) {
      if (path.id != *snap.selected) continue;
      ASSERT_TRUE(path.rtt.has_value());
      EXPECT_GT(path.rtt->count(), 0);
    }
  }

  client->set_test_hooks(TestHooks{});
  std::vector<PathSnapshot> seen;
  auto switched = loop.run([](PathWatch& w, std::vector<PathSnapshot>& seen) -> asio::awaitable<bool> {
    for (int i = 0; i < 50; ++i) {
      co_await w.changed();
      seen.push_back(w.current());
      if (direct_selected(seen.back())) co_return true;
    }
    co_return false;
  }(watch, seen), 20s);
  EXPECT_TRUE(switched);
  ASSERT_TRUE(eventually([&] { return direct_selected(s->path_snapshot()); }));
  // Versions only grow.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].version, seen[i - 1].version);
  transfer(c, s, 256 * 1024);

  // Blocked again: the direct path is lost and the relay takes over.
  client->set_test_hooks(TestHooks{.block_direct_udp = true});
  ASSERT_TRUE(eventually([&] { return relay_selected(c->path_snapshot()); }, 15s));
  transfer(c, s, 64 * 1024);
}

TEST_F(P2p, ARelayRestartKeepsTheDirectPathAndTheLinkComesBack) {
  start_relay();
  const auto port = port_;
  bind_both();
  auto [c, s] = connect_by_id();
  ASSERT_TRUE(c && s);
  ASSERT_TRUE(eventually([&] { return direct_selected(c->path_snapshot()) && direct_selected(s->path_snapshot()); }));
  stop_relay();
  ASSERT_TRUE(eventually([&] { return !client->relay_status().connected; }, 30s));
  transfer(c, s, 512 * 1024);
  EXPECT_TRUE(direct_selected(c->path_snapshot()));
  start_relay(port);
  ASSERT_TRUE(eventually([&] { return client->relay_status().connected && server->relay_status().connected; }, 20s));
  transfer(s, c, 128 * 1024);
  EXPECT_TRUE(direct_selected(c->path_snapshot()));
}

// The server still holds a direct path to the client's earlier run when the same identity dials again from other
// ports, and refuses it the moment the handshake is done: the close must reach the new run, whose connect would
// otherwise wait for an answer that went to the dead address.
TEST_F(P2p, AServerThatClosesAtOnceReachesAPeerThatRestartedUnderTheSameIdentity) {
  start_relay();
  const SecretKey key = SecretKey::generate();
  server = *Endpoint::bind(loop.ex(), SecretKey::generate(), url(), {"alpha"});
  client = *Endpoint::bind(loop.ex(), key, url(), {"alpha"});
  ASSERT_TRUE(eventually([&] { return server->relay_status().connected && client->relay_status().connected; }));
  {
    auto [c, s] = connect_by_id();
    ASSERT_TRUE(c && s);
    ASSERT_TRUE(eventually([&] { return direct_selected(s->path_snapshot()); }));
    s->close(0, "first run over");
  }
  loop.run_void(client->close());
  client = *Endpoint::bind(loop.ex(), key, url(), {"alpha"});
  ASSERT_TRUE(eventually([&] { return client->relay_status().connected; }));

  auto refused = loop.spawn([](EndpointPtr ep) -> asio::awaitable<bool> {
    auto inc = co_await ep->accept();
    if (!inc) co_return false;
    auto r = co_await inc->accept();
    if (!r) co_return false;
    (*r)->close(0, "visitor blocked");
    co_return true;
  }(server));
  // The reason arrives either as the connect's failure or as the close of a connection it returned.
  auto reason = loop.run(
      [](EndpointPtr ep, EndpointId peer, RelayUrl relay) -> asio::awaitable<std::string> {
        auto c = co_await ep->connect(peer, relay, std::nullopt, "alpha");
        if (!c) co_return fmt::format("{:#}", c.error());
        CloseReason r = co_await (*c)->closed();
        co_return r.to_string();
      }(client, server->id(), url()),
      10s);
  EXPECT_NE(reason.find("visitor blocked"), std::string::npos) << reason;
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(refused.get());
}

TEST_F(P2p, AnUnknownPeerIdFailsToConnect) {
  start_relay();
  bind_both();
  auto r = loop.run(client->connect(SecretKey::generate().public_id(), url(), std::nullopt, "alpha"), 30s);
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace vesk::test
