#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <random>

#include "relay_fixture.hpp"
#include "support/child_process.hpp"
#include "vesk/core/backoff.hpp"

namespace {

using namespace relay_test;
namespace wire = vesk::relay;
using vesk::SecretKey;

TEST(RelayBackoff, DoublesToTheCapWithinTheJitter) {
  // The base doubles from 1000 to 16000 and would then be 32000, which the cap cuts to 30000. A
  // jitter of 0.2 allows 20% either way, so the first wait lies in 800 to 1200 and a capped one in
  // 24000 to 36000: the bounds let jitter exceed the cap.
  wire::Backoff b(1000ms, 30'000ms, 0.2);
  // A fixed seed makes the sequence of waits the same on each run.
  std::mt19937_64 rng(42);
  const std::int64_t bases[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (auto base : bases) {
    const auto w = b.next(rng).count();
    EXPECT_GE(w, base * 8 / 10);
    EXPECT_LE(w, base * 12 / 10);
  }
  // Without the reset the next wait would again be around 30000.
  b.reset();
  const auto w = b.next(rng).count();
  EXPECT_GE(w, 800);
  EXPECT_LE(w, 1200);
  // The spread really is random: a hundred first waits are not all alike.
  std::set<std::int64_t> seen;
  // Each Backoff is new but the generator is shared, so differences between these first waits can
  // only come from the jitter.
  for (int i = 0; i < 100; ++i) {
    wire::Backoff fresh(1000ms, 30'000ms, 0.2);
    seen.insert(fresh.next(rng).count());
  }
  // There are about 400 whole milliseconds from 800 to 1200; an even spread would give roughly 88
  // distinct values in 100 draws, so 50 leaves ample margin.
  EXPECT_GT(seen.size(), 50u);
}

class RelayClientTest : public RelayFixture {
 protected:
  // A port nothing listens on (a relay was there a moment ago).
  std::uint16_t vacated_port() {
    // The relay asks for port 0, so the system chooses the number; it is copied before the relay
    // stops and frees it.
    start_server();
    const auto p = port_;
    stop_server();
    return p;
  }
  // Replaces the base config's port 0 with a fixed one, so a relay can come back at the address
  // the clients already have in their URL.
  quillet::relay::ServerConfig config_on(std::uint16_t port) {
    auto cfg = base_config();
    cfg.listen = {tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
    return cfg;
  }
};

TEST_F(RelayClientTest, ReconnectsAfterTheRelayRestarts) {
  start_server();
  const auto port = port_;
  Inbox &ia = inbox(), &ib = inbox();
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = client(ka, ia);
  auto b = client(kb, ib);
  ASSERT_TRUE(ia.wait_connected());
  ASSERT_TRUE(ib.wait_connected());

  stop_server();
  // wait_connected looks only at the newest status. Seeing the drop first keeps the later wait on
  // this inbox from being satisfied by the old connection.
  ASSERT_TRUE(ia.wait_disconnected());
  EXPECT_TRUE(a->status().last_error.has_value());
  std::this_thread::sleep_for(300ms);  // a few failed attempts against nothing
  EXPECT_FALSE(a->status().connected);
  EXPECT_TRUE(a->status().last_error.has_value());

  start_server(config_on(port));
  ASSERT_TRUE(ia.wait_connected());
  ASSERT_TRUE(ib.wait_connected());
  // A successful login clears the error left by the failed attempts.
  EXPECT_EQ(a->status().last_error, std::nullopt);
  a->send(kb.public_id(), bytes("after restart"));
  ASSERT_TRUE(ib.wait_packets(1));
  EXPECT_EQ(ib.packets()[0].payload, bytes("after restart"));
}

TEST_F(RelayClientTest, QueueIsBoundedAndStalePacketsAreNotSent) {
  const auto port = vacated_port();
  port_ = port;
  auto cc = fast_client();
  cc.queue_packets = 8;
  cc.priority_queue_packets = 2;
  cc.queue_max_age = 300ms;
  Inbox &ia = inbox(), &ib = inbox();
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = client(ka, ia, cc);
  // The predicate runs with the inbox mutex held, so it must use the unlocked view; statuses()
  // would lock the same non-recursive mutex again.
  ASSERT_TRUE(ia.wait([&] { return !ia.statuses_locked().empty(); }));
  EXPECT_FALSE(a->status().connected);
  EXPECT_TRUE(a->status().last_error.has_value());

  int queued = 0;
  // With no connection nothing drains the queue: the first 8 sends are taken and the other 12
  // return false.
  for (int i = 0; i < 20; ++i) queued += a->send(kb.public_id(), bytes("stale")) ? 1 : 0;
  EXPECT_EQ(queued, 8);
  int high = 0;
  // High priority packets have their own limit, so 2 of these 5 are accepted although the normal
  // queue is full.
  for (int i = 0; i < 5; ++i) high += a->send(kb.public_id(), bytes("stale!"), wire::Priority::High) ? 1 : 0;
  EXPECT_EQ(high, 2);

  // 400 ms is past the 300 ms age limit, so everything queued so far is stale.
  std::this_thread::sleep_for(400ms);
  // Stale entries make room for new ones as soon as they are old.
  EXPECT_TRUE(a->send(kb.public_id(), bytes("stale too")));
  // Lets the packet just queued grow stale too, so that nothing still valid is waiting when the
  // relay appears.
  std::this_thread::sleep_for(400ms);

  start_server(config_on(port));
  auto b = client(kb, ib);
  ASSERT_TRUE(ib.wait_connected());
  ASSERT_TRUE(ia.wait_connected());
  a->send(kb.public_id(), bytes("fresh"));
  ASSERT_TRUE(ib.wait_packets(1));
  // wait_packets(1) returns at the first packet; the pause gives any stale one time to arrive and
  // spoil the count below.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(ib.packets().size(), 1u);
  EXPECT_EQ(ib.packets()[0].payload, bytes("fresh"));
}

TEST_F(RelayClientTest, StopEndsEverythingAndRefusesSends) {
  start_server();
  Inbox &ia = inbox();
  auto a = client(SecretKey::generate(), ia);
  ASSERT_TRUE(ia.wait_connected());
  a->stop();
  // Stopping twice must be harmless: the fixture's TearDown also stops and joins this client
  // again.
  a->stop();
  EXPECT_TRUE(run_and_wait(io_.io(), [a] { return a->join(); }));
  EXPECT_FALSE(a->send(SecretKey::generate().public_id(), bytes("x")));
  // The relay notices the closed connection in its own time, so its count is polled.
  EXPECT_TRUE(eventually([&] { return server_->stats().clients == 0; }));
  // No handler runs after stop: the last status seen is still the connected one.
  EXPECT_TRUE(ia.statuses().back().connected);
}

// A relay that logs clients in and then never reads again, so it never answers a ping.
class DeafRelay {
 public:
  // The acceptor is already listening when the constructor body starts, so port() is valid at
  // once. The coroutine is spawned before the thread starts, because run() would return
  // immediately if it had no work.
  DeafRelay() : acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DeafRelay() {
    // serve() is normally still waiting in an accept, so run() has to be stopped before the join
    // can return.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acc_.local_endpoint().port(); }
  int logins() const { return logins_; }

 private:
  // Handles one connection after another: upgrade, send a challenge, read one message, send the
  // acceptance. That message is neither decoded nor checked, so whatever the client answers counts
  // as a login.
  asio::awaitable<void> serve() {
    constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, sock] = co_await acc_.async_accept(nothrow);
      if (ec) co_return;
      auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(sock));
      auto [aec] = co_await ws->async_accept(nothrow);
      if (aec) continue;
      ws->binary(true);
      auto ch = wire::encode(wire::Challenge{});
      co_await ws->async_write(asio::buffer(ch), nothrow);
      beast::flat_buffer buf;
      co_await ws->async_read(buf, nothrow);
      auto ok = wire::encode(wire::AuthOk{4096, ""});
      co_await ws->async_write(asio::buffer(ok), nothrow);
      ++logins_;
      // Keeps the stream alive after this pass of the loop. Without it the socket would close and
      // the client would see a disconnect in place of silence.
      held_.push_back(ws);
    }
  }
  // Declared first, so it is destroyed last, after the acceptor and the held sockets that depend
  // on it.
  asio::io_context io_;
  tcp::acceptor acc_;
  std::vector<std::shared_ptr<websocket::stream<tcp::socket>>> held_;
  // Written on the relay's thread and read from the test thread, hence atomic.
  std::atomic<int> logins_{0};
  std::thread thread_;
};

TEST_F(RelayClientTest, SilentRelayIsConsideredDown) {
  DeafRelay deaf;
  port_ = deaf.port();
  auto cc = fast_client();
  cc.ping_interval = 100ms;
  // Leaves room for about five pings at 100 ms before the client gives up.
  cc.silence_timeout = 500ms;
  Inbox &ia = inbox();
  auto a = client(SecretKey::generate(), ia, cc);
  ASSERT_TRUE(ia.wait_connected());
  ASSERT_TRUE(ia.wait_disconnected());
  EXPECT_EQ(a->status().last_error, "中继连接无响应");
  // And it tries again.
  EXPECT_TRUE(eventually([&] { return deaf.logins() >= 2; }));
}

TEST_F(RelayClientTest, RelayThatNeverAnswersTimesOut) {
  asio::io_context io;
  tcp::acceptor mute(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::vector<tcp::socket> held;
  // The system completes TCP connections to a listening socket by itself, so the client does
  // connect; what never comes is the answer to its upgrade.
  port_ = mute.local_endpoint().port();
  auto cc = fast_client();
  cc.connect_timeout = 300ms;
  Inbox &ia = inbox();
  auto a = client(SecretKey::generate(), ia, cc);
  // Accept (and hold) whatever comes, without a word.
  std::thread t([&] {
    const auto until = std::chrono::steady_clock::now() + 5s;
    // A blocking accept could wait forever for a second connection; this way the loop keeps
    // checking the clock and the count.
    mute.non_blocking(true);
    while (std::chrono::steady_clock::now() < until && held.size() < 2) {
      boost::system::error_code ec;
      auto s = mute.accept(ec);
      if (!ec) held.push_back(std::move(s));
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(ia.wait([&] { return !ia.statuses_locked().empty(); }));
  // The thread fills held, so the vector may be read only after the join.
  t.join();
  EXPECT_FALSE(a->status().connected);
  EXPECT_EQ(a->status().last_error, "连接中继超时");
  EXPECT_GE(held.size(), 1u);
}

TEST_F(RelayClientTest, UnreachableRelayReportsTheError) {
  port_ = vacated_port();
  Inbox &ia = inbox();
  auto a = client(SecretKey::generate(), ia);
  ASSERT_TRUE(ia.wait([&] { return !ia.statuses_locked().empty(); }));
  auto st = a->status();
  EXPECT_FALSE(st.connected);
  ASSERT_TRUE(st.last_error);
  // Matches the message only as far as the colon before the port, leaving the wording of the cause
  // open.
  EXPECT_NE(st.last_error->find("无法连接中继 127.0.0.1:"), std::string::npos) << *st.last_error;
}

TEST_F(RelayClientTest, TlsRelayIsVerifiedAgainstTrustedCertificates) {
  test_support::TempDir dir;
  const auto cert = make_certificate();
  std::ofstream(dir.file("cert.pem")) << cert.cert_pem;
  std::ofstream(dir.file("key.pem")) << cert.key_pem;
  auto cfg = base_config();
  cfg.tls_cert_file = dir.file("cert.pem");
  cfg.tls_key_file = dir.file("key.pem");
  start_server(cfg);

  auto trusted = fast_client();
  // The certificate is self-signed, so the same PEM serves as the authority that vouches for it.
  trusted.extra_ca_pem = cert.cert_pem;
  Inbox &ia = inbox(), &ib = inbox(), &ic = inbox(), &id = inbox();
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  // One client connects by name and the other by IP address, which covers both subject names in
  // the certificate, and both the https and wss schemes.
  auto a = client(ka, ia, trusted, url("https", "localhost"));
  auto b = client(kb, ib, trusted, url("wss", "127.0.0.1"));
  ASSERT_TRUE(ia.wait_connected());
  ASSERT_TRUE(ib.wait_connected());
  a->send(kb.public_id(), bytes("over tls"));
  ASSERT_TRUE(ib.wait_packets(1));
  EXPECT_EQ(ib.packets()[0].payload, bytes("over tls"));

  // Without the certificate in its trust store a client refuses the relay.
  auto c = client(SecretKey::generate(), ic, fast_client(), url("https", "localhost"));
  ASSERT_TRUE(ic.wait([&] { return !ic.statuses_locked().empty(); }));
  EXPECT_FALSE(c->status().connected);
  ASSERT_TRUE(c->status().last_error);
  EXPECT_NE(c->status().last_error->find("TLS"), std::string::npos) << *c->status().last_error;

  // Plain WebSocket against the TLS port gets nowhere, and the relay carries on.
  auto d = client(SecretKey::generate(), id, fast_client(), url("http", "127.0.0.1"));
  ASSERT_TRUE(id.wait([&] { return !id.statuses_locked().empty(); }));
  EXPECT_FALSE(d->status().connected);
  // The two clients that logged in earlier can still exchange packets, so the failed connections
  // did not disturb them.
  b->send(ka.public_id(), bytes("still fine"));
  ASSERT_TRUE(ia.wait_packets(1));
}

TEST(RelayServerConfig, BadTlsFilesAreStartErrors) {
  IoThreads io(1);
  test_support::TempDir dir;
  std::ofstream(dir.file("junk.pem")) << "not a certificate";
  quillet::relay::ServerConfig cfg;
  cfg.listen = {tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  cfg.tls_cert_file = dir.file("junk.pem");
  cfg.tls_key_file = dir.file("junk.pem");
  auto s = quillet::relay::RelayServer::start(io.executor(), cfg);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find("无法读取 TLS 证书"), std::string::npos);
  // An empty key path beside a certificate must fail as well; only the failure is checked here,
  // not its text.
  cfg.tls_key_file.clear();
  EXPECT_FALSE(quillet::relay::RelayServer::start(io.executor(), cfg).ok());
}

}  // namespace
