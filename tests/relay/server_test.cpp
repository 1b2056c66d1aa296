/*
 * Starts a relay server with a chosen configuration and checks what clients see against the
 * counters in its stats. Tests drive it from two sides: the library's RelayClient, whose events
 * land in an Inbox that the test waits on, and RawClient or bare sockets, which can send frames,
 * requests and datagrams that a proper client would not. The server has to be started before a
 * client connects, because the connections use its port_. Tests built on TwoClients keep a
 * well-behaved pair connected while another client misbehaves, then send between the pair to show
 * that it was not affected.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "relay_fixture.hpp"
#include "vesk/relay/stun.hpp"

namespace {

using namespace relay_test;
namespace wire = vesk::relay;
using vesk::SecretKey;

class RelayServerTest : public RelayFixture {};

TEST_F(RelayServerTest, LogsInAndForwardsBothWays) {
  start_server();
  Inbox &ia = inbox(), &ib = inbox();
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = client(ka, ia);
  auto b = client(kb, ib);
  // Both logins must be complete before the first send, since a packet for a key that is not
  // registered is answered with "peer gone" and not kept for later.
  ASSERT_TRUE(ia.wait_connected());
  ASSERT_TRUE(ib.wait_connected());
  EXPECT_EQ(a->status().last_error, std::nullopt);
  ASSERT_TRUE(a->stun_server());
  EXPECT_EQ(a->stun_server()->to_string(), fmt::format("127.0.0.1:{}", port_));
  // The 4096 byte limit is on the whole frame, so the header comes off what a payload may use.
  EXPECT_EQ(a->max_payload(), 4096 - wire::SEND_HEADER);

  EXPECT_TRUE(a->send(kb.public_id(), bytes("to b")));
  EXPECT_TRUE(b->send(ka.public_id(), bytes("to a"), vesk::relay::Priority::High));
  ASSERT_TRUE(ib.wait_packets(1));
  ASSERT_TRUE(ia.wait_packets(1));
  EXPECT_EQ(ib.packets()[0].source, ka.public_id());
  EXPECT_EQ(ib.packets()[0].payload, bytes("to b"));
  EXPECT_EQ(ia.packets()[0].source, kb.public_id());
  EXPECT_EQ(ia.packets()[0].payload, bytes("to a"));

  // Order is kept within one lane, and the largest payload the frame limit allows goes through.
  std::vector<std::uint8_t> big(a->max_payload(), 0x5a);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(a->send(kb.public_id(), bytes(fmt::format("n{}", i))));
  ASSERT_TRUE(a->send(kb.public_id(), big));
  // send() itself refuses a payload one byte too long and an empty one, so neither adds to the
  // packets counted below.
  EXPECT_FALSE(a->send(kb.public_id(), std::vector<std::uint8_t>(a->max_payload() + 1, 1)));
  EXPECT_FALSE(a->send(kb.public_id(), {}));
  // One "to b", twenty numbered packets and the big one make 22. That puts n0 at index 1, n19 at
  // index 20 and the big payload at index 21.
  ASSERT_TRUE(ib.wait_packets(22));
  auto got = ib.packets();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[1 + i].payload, bytes(fmt::format("n{}", i)));
  EXPECT_EQ(got[21].payload, big);

  // The login measured a round trip already; pongs to the pings then refresh it.
  ASSERT_TRUE(a->rtt().has_value());
  // The value is copied first, because the wait below ends when a later measurement differs from
  // it.
  const auto first = *a->rtt();
  EXPECT_TRUE(eventually([&] { return a->rtt() != first; }));
  EXPECT_EQ(server_->stats().clients, 2u);
}

TEST_F(RelayServerTest, UrlSchemesAndPathsReachTheSameRelay) {
  start_server();
  Inbox &ia = inbox(), &ib = inbox(), &ic = inbox();
  auto kb = SecretKey::generate();
  auto b = client(kb, ib);
  // This URL has the ws scheme and no path, while the next has http, a host name and /relay. All
  // three clients must end up on one relay for b to receive both packets.
  auto a = client(SecretKey::generate(), ia, fast_client(), *vesk::RelayUrl::parse(fmt::format("ws://127.0.0.1:{}", port_)));
  auto c = client(SecretKey::generate(), ic, fast_client(),
                  *vesk::RelayUrl::parse(fmt::format("http://localhost:{}/relay", port_)));
  ASSERT_TRUE(ia.wait_connected());
  ASSERT_TRUE(ib.wait_connected());
  ASSERT_TRUE(ic.wait_connected());
  // The STUN address follows the host the client dialled.
  EXPECT_EQ(c->stun_server()->to_string(), fmt::format("localhost:{}", port_));
  a->send(kb.public_id(), bytes("x"));
  c->send(kb.public_id(), bytes("y"));
  EXPECT_TRUE(ib.wait_packets(2));
}

// Each text parses as a URL, so the refusal has to come from RelayClient::start, before any
// connection is tried. No server is needed.
TEST_F(RelayServerTest, StartRefusesUrlsThatCannotBeARelay) {
  for (const char* text : {"ftp://127.0.0.1/", "mailto:someone@example.com", "file:///tmp/x"}) {
    auto u = vesk::RelayUrl::parse(text);
    ASSERT_TRUE(u.ok()) << text;
    EXPECT_FALSE(vesk::relay::RelayClient::start(io_.executor(), SecretKey::generate(), *u).ok()) << text;
  }
}

// Upgrades and reads the challenge, then sends the auth that `build` makes from the nonce.
std::optional<wire::Message> custom_login(RawClient& raw, const std::function<wire::Auth(const wire::Nonce&)>& build) {
  // Returns nullopt when any step breaks off, and otherwise the decoded answer, whether it accepts
  // or refuses the login. The relay speaks first: its challenge carries the nonce, so the auth can
  // only be built after that read.
  if (!raw.upgrade()) return std::nullopt;
  auto frame = raw.read();
  if (!frame) return std::nullopt;
  auto ch = wire::decode(*frame);
  if (!ch.ok()) return std::nullopt;
  if (!raw.write(wire::encode(build(std::get<wire::Challenge>(*ch).nonce)))) return std::nullopt;
  auto answer = raw.read();
  if (!answer) return std::nullopt;
  auto m = wire::decode(*answer);
  if (!m.ok()) return std::nullopt;
  return *m;
}

TEST_F(RelayServerTest, RefusesLoginsThatDoNotProveTheKeyForThisRelay) {
  start_server();
  auto key = SecretKey::generate();
  // Makes an auth that is consistent in itself. The cases below mostly change one field after
  // signing, so that each refusal has a single cause.
  auto signed_for = [&](const std::string& host, const wire::Nonce& nonce) {
    wire::Auth a;
    a.id = key.public_id().bytes();
    a.host = host;
    a.signature = key.sign(wire::login_message(host, nonce));
    return a;
  };
  // `build` gets the nonce of the live connection, and `reason` must match the relay's text
  // exactly.
  struct Case {
    const char* name;
    std::function<wire::Auth(const wire::Nonce&)> build;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"corrupted signature",
       [&](const wire::Nonce& n) {
         auto a = signed_for("127.0.0.1", n);
         a.signature[5] ^= 0x40;
         return a;
       },
       "bad signature"},
      {"signature over another nonce",
       [&](const wire::Nonce& n) {
         // The signature is sound but covers a nonce that differs in one bit from the one this
         // connection was given, as a replayed login would.
         auto other = n;
         other[0] ^= 1;
         auto a = signed_for("127.0.0.1", other);
         return a;
       },
       "bad signature"},
      {"signed by another key",
       [&](const wire::Nonce& n) {
         auto a = signed_for("127.0.0.1", n);
         // The id now names a key that did not make the signature.
         a.id = SecretKey::generate().public_id().bytes();
         return a;
       },
       "bad signature"},
      {"signed for another host, claiming ours",
       [&](const wire::Nonce& n) {
         // The host is part of the signed message, so swapping in a served name afterwards breaks
         // the signature. The next case leaves the foreign name in place, with a matching
         // signature, and is refused for the host instead.
         auto a = signed_for("relay.elsewhere.example", n);
         a.host = "127.0.0.1";
         return a;
       },
       "bad signature"},
      {"host this relay does not serve", [&](const wire::Nonce& n) { return signed_for("relay.elsewhere.example", n); },
       "host not served by this relay"},
      {"id that is not a key",
       [&](const wire::Nonce& n) {
         auto a = signed_for("127.0.0.1", n);
         a.id.fill(0);
         return a;
       },
       "invalid endpoint id"},
      {"future version",
       [&](const wire::Nonce& n) {
         auto a = signed_for("127.0.0.1", n);
         // login_message takes only the host and the nonce, so the signature still holds and the
         // version alone is at fault.
         a.version = 2;
         return a;
       },
       "unsupported protocol version"},
  };
  // Every case gets its own connection, because a refused login ends it. The reason must arrive
  // before the close.
  for (const auto& c : cases) {
    RawClient raw(port_);
    ASSERT_TRUE(raw.connected());
    auto answer = custom_login(raw, c.build);
    ASSERT_TRUE(answer) << c.name;
    ASSERT_TRUE(std::holds_alternative<wire::AuthRefused>(*answer)) << c.name;
    EXPECT_EQ(std::get<wire::AuthRefused>(*answer).reason, c.reason) << c.name;
    EXPECT_TRUE(raw.closed_by_server()) << c.name;
  }
  // Each case counts as one refusal, and none of them may leave a registered client behind.
  EXPECT_EQ(server_->stats().refused_logins, cases.size());
  EXPECT_EQ(server_->stats().clients, 0u);

  // The same key, signing properly, gets in; the host is compared without regard to case.
  RawClient ok(port_);
  // The signature is made over the same spelling that is sent, LOCALHOST, so only the relay's host
  // lookup has to ignore case.
  auto answer = custom_login(ok, [&](const wire::Nonce& n) { return signed_for("LOCALHOST", n); });
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<wire::AuthOk>(*answer));
}

TEST_F(RelayServerTest, ConfiguredHostnamesReplaceTheLocalDefaults) {
  auto cfg = base_config();
  // The capitals and the trailing dot are there on purpose: the login below uses relay.example.com
  // and must still match.
  cfg.hostnames = {"Relay.Example.COM."};
  start_server(cfg);
  auto key = SecretKey::generate();
  RawClient named(port_);
  auto m = named.login(key, "relay.example.com");
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<wire::AuthOk>(*m));

  // A client that dialled the address instead is refused, and says so in its status.
  Inbox& box = inbox();
  auto c = client(SecretKey::generate(), box);
  // The refusal arrives as a status event some time after client() returns, so the test waits for
  // it. The predicate reads through statuses_locked, the accessor these tests use inside wait().
  ASSERT_TRUE(box.wait([&] {
    auto& s = box.statuses_locked();
    return !s.empty() && s.back().last_error.has_value();
  }));
  EXPECT_FALSE(c->status().connected);
  // The client puts its own words in front of the reason sent by the relay.
  EXPECT_EQ(*c->status().last_error, "中继拒绝登录: host not served by this relay");
}

TEST_F(RelayServerTest, NewerLoginDisplacesTheOlderOne) {
  start_server();
  auto key = SecretKey::generate(), kb = SecretKey::generate();
  Inbox &i1 = inbox(), &i2 = inbox(), &ib = inbox();
  auto first = client(key, i1);
  ASSERT_TRUE(i1.wait_connected());
  // Started only after the first client is connected, which settles which of the two logins is the
  // older.
  auto second = client(key, i2);
  ASSERT_TRUE(i2.wait_connected());
  ASSERT_TRUE(i1.wait([&] {
    auto& s = i1.statuses_locked();
    return !s.empty() && s.back().displaced;
  }));
  auto st = first->status();
  EXPECT_FALSE(st.connected);
  EXPECT_TRUE(st.displaced);
  EXPECT_EQ(st.last_error, "同一节点身份已在别处登录该中继");

  auto b = client(kb, ib);
  ASSERT_TRUE(ib.wait_connected());
  b->send(key.public_id(), bytes("for the newest"));
  ASSERT_TRUE(i2.wait_packets(1));
  // The displaced client waits before trying again rather than taking the registration back.
  std::this_thread::sleep_for(500ms);
  // Packets for the shared key go to the newest login alone. If the first client had taken the
  // registration back during the sleep, it would show as connected here.
  EXPECT_TRUE(i1.packets().empty());
  EXPECT_TRUE(second->status().connected);
  EXPECT_FALSE(first->status().connected);
  auto stats = server_->stats();
  EXPECT_EQ(stats.displaced, 1u);
  // The three logins are first, second and b. A retry by the displaced client would have made it
  // four.
  EXPECT_EQ(stats.logins, 3u);
  EXPECT_EQ(stats.clients, 2u);
}

TEST_F(RelayServerTest, UnknownDestinationIsReportedOncePerInterval) {
  start_server();
  Inbox &ia = inbox(), &ib = inbox();
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto a = client(ka, ia);
  auto b = client(kb, ib);
  ASSERT_TRUE(ia.wait_connected());
  ASSERT_TRUE(ib.wait_connected());
  const auto nobody = SecretKey::generate().public_id();
  for (int i = 0; i < 5; ++i) a->send(nobody, bytes("hello?"));
  // A marker to ourselves: "peer gone" goes out ahead of ordinary packets, so by the time the marker is back
  // every notice the five sends caused has arrived.
  a->send(ka.public_id(), bytes("marker"));
  ASSERT_TRUE(ia.wait_packets(1));
  // Comparing the whole list checks the count as well: five sends, one notice.
  EXPECT_EQ(ia.gone(), std::vector<vesk::EndpointId>{nobody});

  // A peer that left is gone too.
  b->stop();
  // The server must have noticed that b left before the next send, or the packet could still be
  // queued for b and bring no notice.
  ASSERT_TRUE(eventually([&] { return server_->stats().clients == 1; }));
  a->send(kb.public_id(), bytes("still there?"));
  ASSERT_TRUE(ia.wait([&] { return ia.gone_locked().size() == 2; }));
  // kb has not been reported before, so it gets a notice of its own after the one for `nobody`.
  EXPECT_EQ(ia.gone()[1], kb.public_id());
}

TEST_F(RelayServerTest, PeerGoneRepeatsAfterTheInterval) {
  auto cfg = base_config();
  cfg.peer_gone_interval = 200ms;
  start_server(cfg);
  Inbox &ia = inbox();
  auto a = client(SecretKey::generate(), ia);
  ASSERT_TRUE(ia.wait_connected());
  const auto nobody = SecretKey::generate().public_id();
  a->send(nobody, bytes("1"));
  ASSERT_TRUE(ia.wait([&] { return ia.gone_locked().size() == 1; }));
  // 300 ms is longer than the 200 ms interval set above, so the second send to the same key is
  // reported again.
  std::this_thread::sleep_for(300ms);
  a->send(nobody, bytes("2"));
  ASSERT_TRUE(ia.wait([&] { return ia.gone_locked().size() == 2; }));
}

// Holds two clients, a and b, for tests in which a third party misbehaves. Keys and inboxes exist
// from construction, but the clients stay null until connect_pair runs, which needs a started
// server.
class TwoClients : public RelayFixture {
 protected:
  // Starts nothing, so that each test can pass its own configuration to start_server before
  // calling connect_pair.
  void SetUp() override {}
  void connect_pair() {
    a = client(ka, ia);
    b = client(kb, ib);
    ASSERT_TRUE(ia.wait_connected());
    ASSERT_TRUE(ib.wait_connected());
  }
  // A packet from a to b still arrives.
  void expect_pair_works(const std::string& text) {
    // Counting first lets this work after other packets have reached b. Nothing else may be
    // sending to b meanwhile, since the last packet is taken to be this one.
    const auto before = ib.packets().size();
    ASSERT_TRUE(a->send(kb.public_id(), bytes(text)));
    ASSERT_TRUE(ib.wait_packets(before + 1));
    EXPECT_EQ(ib.packets().back().payload, bytes(text));
  }
  SecretKey ka = SecretKey::generate(), kb = SecretKey::generate();
  Inbox &ia = inbox(), &ib = inbox();
  std::shared_ptr<vesk::relay::RelayClient> a, b;
};

TEST_F(TwoClients, OversizeFrameEndsOnlyTheSender) {
  start_server();
  connect_pair();
  RawClient raw(port_);
  auto m = raw.login(SecretKey::generate());
  ASSERT_TRUE(m && std::holds_alternative<wire::AuthOk>(*m));
  // The limit is on the whole frame: exactly 4096 bytes passes, one more does not.
  ASSERT_TRUE(raw.send_to(kb.public_id(), std::vector<std::uint8_t>(4096 - wire::SEND_HEADER, 1)));
  ASSERT_TRUE(ib.wait_packets(1));
  EXPECT_EQ(ib.packets()[0].payload.size(), 4096 - wire::SEND_HEADER);
  // The result of the write is ignored, because the bytes may well leave this side before the
  // relay rejects them. What counts is the close and that b receives nothing more.
  raw.send_to(kb.public_id(), std::vector<std::uint8_t>(4096 - wire::SEND_HEADER + 1, 1));
  EXPECT_TRUE(raw.closed_by_server());
  EXPECT_EQ(ib.packets().size(), 1u);
  expect_pair_works("after oversize");
}

TEST_F(TwoClients, GarbageFramesEndOnlyTheirSender) {
  start_server();
  connect_pair();
  // Unknown message types are skipped (later versions may add some); the sender stays.
  {
    RawClient raw(port_);
    auto m = raw.login(SecretKey::generate());
    ASSERT_TRUE(m && std::holds_alternative<wire::AuthOk>(*m));
    ASSERT_TRUE(raw.write({0xee, 1, 2, 3, 4}));
    ASSERT_TRUE(raw.write({0x00}));
    ASSERT_TRUE(raw.send_to(kb.public_id(), bytes("after unknown")));
    ASSERT_TRUE(ib.wait_packets(1));
    EXPECT_EQ(ib.packets()[0].payload, bytes("after unknown"));
  }
  // `act` sends something on a connection of its own, and the relay must answer by closing that
  // connection.
  struct Case {
    const char* name;
    std::function<void(RawClient&)> act;
  };
  // These run after a successful login. The packet without payload is exactly SEND_HEADER bytes
  // long, a frame RelayClient::send would refuse to make, so it has to be written raw.
  const std::vector<Case> after_login = {
      {"short send packet", [](RawClient& r) { r.write({0x05, 0x00, 1, 2, 3}); }},
      {"send packet without payload",
       [](RawClient& r) { r.write(std::vector<std::uint8_t>(wire::SEND_HEADER, 0x05)); }},
      {"text frame", [](RawClient& r) { r.write_text("hello"); }},
      {"second auth", [](RawClient& r) { r.write(wire::encode(wire::Auth{1, {}, {}, "127.0.0.1"})); }},
      {"server-only message", [](RawClient& r) { r.write(wire::encode(wire::Displaced{})); }},
      {"ping flood",
       [](RawClient& r) {
         boost::system::error_code ec;
         // The relay may close partway through the flood. The next ping then fails, sets ec and
         // ends the loop.
         for (int i = 0; i < 50 && !ec; ++i) r.ws().ping({}, ec);
       }},
  };
  for (const auto& c : after_login) {
    RawClient raw(port_);
    auto m = raw.login(SecretKey::generate());
    ASSERT_TRUE(m && std::holds_alternative<wire::AuthOk>(*m)) << c.name;
    // Whether the writes succeed is not checked, as the close can overtake them.
    c.act(raw);
    EXPECT_TRUE(raw.closed_by_server()) << c.name;
  }
  // These run on a fresh connection with no login. The cases that upgrade first also read the
  // challenge, so that what they send stands where the auth is expected.
  const std::vector<Case> before_login = {
      {"garbage for auth",
       [](RawClient& r) {
         r.upgrade();
         r.read();
         r.write({0x02, 0xff, 0xff});
       }},
      {"packet before login",
       [&](RawClient& r) {
         r.upgrade();
         r.read();
         r.send_to(kb.public_id(), bytes("sneaky"));
       }},
      {"ping flood before login",
       [](RawClient& r) {
         r.upgrade();
         r.read();
         boost::system::error_code ec;
         for (int i = 0; i < 50 && !ec; ++i) r.ws().ping({}, ec);
       }},
      {"not http at all",
       [](RawClient& r) {
         const std::string junk = "\x16\x03\x01 not a request\r\n\r\n";
         boost::system::error_code ec;
         // Written to the socket below the WebSocket layer, so the relay meets it while expecting
         // an HTTP request.
         asio::write(r.socket(), asio::buffer(junk), ec);
       }},
  };
  for (const auto& c : before_login) {
    RawClient raw(port_);
    c.act(raw);
    EXPECT_TRUE(raw.closed_by_server()) << c.name;
  }
  // The one packet is "after unknown" from the first block; "sneaky", sent before a login, must
  // not have been forwarded.
  EXPECT_EQ(ib.packets().size(), 1u);
  expect_pair_works("after garbage");
  // Only a and b are left, so each connection that was cut off has also been given back.
  EXPECT_EQ(server_->stats().connections, 2u);
}

// Sends a raw HTTP request and returns the status line of the answer (empty if none within the limit).
std::string http_status_line(std::uint16_t port, const std::string& request) {
  // The callbacks capture locals by reference, which holds because they run only inside run_for
  // below. An error at any step ends the chain and leaves the reply empty.
  asio::io_context io;
  tcp::socket s(io);
  std::string reply;
  std::array<char, 1024> buf{};
  s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](boost::system::error_code ec) {
    if (ec) return;
    asio::async_write(s, asio::buffer(request), [&](boost::system::error_code ec2, std::size_t) {
      if (ec2) return;
      // A single read is enough for the small answers expected here, of which only the first line
      // is used.
      s.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec3, std::size_t n) {
        if (!ec3) reply.assign(buf.data(), n);
      });
    });
  });
  // Returns as soon as the chain has finished, and after five seconds at the latest.
  io.run_for(5s);
  // Keeps the text before the first line break: "HTTP/1.1 404 Not Found\r\n..." gives "HTTP/1.1
  // 404 Not Found". Without a line break, find gives npos and the whole reply is returned.
  return reply.substr(0, reply.find("\r\n"));
}

TEST_F(RelayServerTest, PlainHttpGetsSmallErrors) {
  start_server();
  // The right path without an upgrade gets 426, any other path 404. The path is compared as sent:
  // "/relay/../etc" is not taken for /relay.
  EXPECT_EQ(http_status_line(port_, "GET /relay HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 426 Upgrade Required");
  EXPECT_EQ(http_status_line(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(http_status_line(port_, "GET /relay/../etc HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 404 Not Found");
  RawClient wrong_path(port_);
  EXPECT_FALSE(wrong_path.upgrade("/other"));
  // A header block beyond the limit is not read to its end.
  const std::string huge = "GET /relay HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n";
  // An empty result means that no status line came back at all, not even an error.
  EXPECT_EQ(http_status_line(port_, huge), "");
}

TEST_F(TwoClients, FloodingClientIsThrottledWhileOthersKeepFlowing) {
  auto cfg = base_config();
  // A rate of 256 KiB per second with a burst of 32 KiB. The short messages between a and b stay
  // far below both.
  cfg.client_rate = 256 * 1024;
  cfg.client_burst = 32 * 1024;
  start_server(cfg);
  connect_pair();
  Inbox &ic = inbox();
  auto kc = SecretKey::generate();
  auto c = client(kc, ic);
  ASSERT_TRUE(ic.wait_connected());

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> flood_sent{0};
  const auto started = std::chrono::steady_clock::now();
  // The flood needs its own thread because RawClient writes block, and a throttled client's writes
  // are meant to stall. `stop` is atomic since both threads use it.
  std::thread flooder([&] {
    RawClient raw(port_, 2s);
    auto m = raw.login(SecretKey::generate());
    if (!m) return;
    const auto frame = wire::encode(wire::SendPacket{kc.public_id().bytes(), false, std::vector<std::uint8_t>(4000, 7)});
    while (!stop && raw.write(frame)) flood_sent += frame.size();
  });

  // Meanwhile a and b talk at a modest pace and lose nothing.
  constexpr int N = 100;
  for (int i = 0; i < N; ++i) {
    ASSERT_TRUE(a->send(kb.public_id(), bytes(fmt::format("m{}", i))));
    std::this_thread::sleep_for(5ms);
  }
  // The result is kept and asserted only after the join: returning from the test while the thread
  // is still joinable would terminate the process.
  const bool all = ib.wait_packets(N);
  stop = true;
  flooder.join();
  // Taken after the join, so it covers the whole flood, including a last write that was slow to
  // return.
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(all);
  auto got = ib.packets();
  for (int i = 0; i < N; ++i) EXPECT_EQ(got[i].payload, bytes(fmt::format("m{}", i)));

  // What reached c is bounded by the flooder's burst plus its rate over the time it flooded (with slack for
  // frames in flight), however much it tried to push.
  std::size_t to_c = 0;
  // The header is added back so that the sum counts whole frames, as the flooder sent them.
  for (const auto& p : ic.packets()) to_c += p.payload.size() + wire::SEND_HEADER;
  EXPECT_GT(server_->stats().throttled, 0u);
  // If the flood lasted one second, the bound is 32768 + 262144 * 2 = 557056 bytes; the extra
  // second is the slack.
  EXPECT_LE(static_cast<double>(to_c), 32 * 1024 + 256 * 1024 * (elapsed + 1.0));
  // Without a lower bound the test would also pass if the flooder had never logged in.
  EXPECT_GT(to_c, 0u);
}

TEST_F(TwoClients, FullDestinationQueueDropsInsteadOfGrowing) {
  auto cfg = base_config();
  // Both limits are set high enough to keep throttling out of this test. At most 5000 frames of no
  // more than 4096 bytes are sent, about 20 MB, which fits in the 64 MiB burst.
  cfg.client_rate = 512.0 * 1024 * 1024;
  cfg.client_burst = 64.0 * 1024 * 1024;
  cfg.queue_packets = 16;
  start_server(cfg);
  connect_pair();
  // A destination that logs in and never reads again.
  RawClient sink(port_);
  auto ks = SecretKey::generate();
  auto m = sink.login(ks);
  ASSERT_TRUE(m && std::holds_alternative<wire::AuthOk>(*m));
  RawClient sender(port_);
  ASSERT_TRUE(sender.login(SecretKey::generate()));
  const auto frame = wire::encode(wire::SendPacket{ks.public_id().bytes(), false, std::vector<std::uint8_t>(4000, 1)});
  // Far more than 16 frames may be needed, because the socket buffers on the way to the sink fill
  // up before the relay's queue does. The loop stops at the first drop.
  for (int i = 0; i < 5000 && server_->stats().dropped_queue_full == 0; ++i) ASSERT_TRUE(sender.write(frame));
  EXPECT_GT(server_->stats().dropped_queue_full, 0u);
  expect_pair_works("unaffected");
}

TEST_F(TwoClients, SilentClientsAreDroppedAtTheIdleTime) {
  auto cfg = base_config();
  cfg.idle_timeout = 500ms;
  start_server(cfg);
  connect_pair();
  RawClient silent(port_);
  auto m = silent.login(SecretKey::generate());
  ASSERT_TRUE(m && std::holds_alternative<wire::AuthOk>(*m));
  // The login alone does not keep a connection alive; with nothing sent after it, the idle timeout
  // ends it.
  EXPECT_TRUE(silent.closed_by_server());
  // Clients that ping every 200 ms outlive several idle periods without a single reconnect.
  std::this_thread::sleep_for(1500ms);
  // An inbox gets a status for each change, so a single entry means the client connected once and
  // never dropped. The 1500 ms sleep spans three idle periods.
  EXPECT_EQ(ia.statuses().size(), 1u);
  EXPECT_EQ(ib.statuses().size(), 1u);
  expect_pair_works("still here");
}

TEST_F(RelayServerTest, LoginMustFinishInTime) {
  auto cfg = base_config();
  cfg.login_timeout = 300ms;
  start_server(cfg);
  // Opens the TCP connection and never sends a request, so the time limit has to cover the upgrade
  // as well. The next client stalls one stage later, after the challenge.
  RawClient mute(port_);
  EXPECT_TRUE(mute.closed_by_server());
  RawClient no_answer(port_);
  ASSERT_TRUE(no_answer.upgrade());
  ASSERT_TRUE(no_answer.read());  // the challenge
  EXPECT_TRUE(no_answer.closed_by_server());
  // The relay must also give the connections up, or stalled logins would use up its client limit.
  EXPECT_TRUE(eventually([&] { return server_->stats().connections == 0; }));
}

TEST_F(RelayServerTest, ConnectionsBeyondTheLimitAreTurnedAway) {
  auto cfg = base_config();
  cfg.max_clients = 3;
  start_server(cfg);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(port_));
    auto m = held.back()->login(SecretKey::generate());
    ASSERT_TRUE(m && std::holds_alternative<wire::AuthOk>(*m));
  }
  RawClient extra(port_);
  // With three connections held, the fourth does not get as far as the challenge: the upgrade
  // itself fails.
  EXPECT_FALSE(extra.upgrade());
  EXPECT_GE(server_->stats().rejected_connections, 1u);
  held.pop_back();
  // Destroying the client closes its socket, but the relay notices that a little later. Connecting
  // before the count falls to 2 could be turned away again.
  ASSERT_TRUE(eventually([&] { return server_->stats().connections == 2; }));
  RawClient later(port_);
  auto m = later.login(SecretKey::generate());
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::holds_alternative<wire::AuthOk>(*m));
}

// Sends each datagram to the relay's UDP port and collects what comes back within the limit.
std::vector<std::vector<std::uint8_t>> udp_exchange(std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& sends,
                                                    asio::ip::udp::endpoint* local,
                                                    std::chrono::milliseconds limit = 1s) {
  // All datagrams leave from one socket on a port picked by the system. Its address is handed back
  // through `local`, so that the caller can compare it with the one the relay reports.
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  *local = s.local_endpoint();
  const asio::ip::udp::endpoint relay(asio::ip::make_address("127.0.0.1"), port);
  // Sending before the first receive is posted loses nothing, since the socket is already bound
  // and the system holds early answers for it.
  for (const auto& d : sends) s.send_to(asio::buffer(d), relay);
  std::vector<std::vector<std::uint8_t>> got;
  std::array<std::uint8_t, 1500> buf{};
  asio::ip::udp::endpoint from;
  // A std::function so that the handler can call it again for the next datagram. Each one is
  // copied out of `buf` before the buffer is reused.
  std::function<void()> next = [&] {
    s.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      got.emplace_back(buf.begin(), buf.begin() + static_cast<long>(n));
      next();
    });
  };
  next();
  // A receive is always pending, so this lasts for the full limit even when every answer is
  // already in.
  io.run_for(limit);
  return got;
}

TEST_F(RelayServerTest, StunAnswersPaddedBindingRequestsOnTheSamePort) {
  start_server();
  ASSERT_EQ(server_->udp_endpoints().size(), 1u);
  EXPECT_EQ(server_->udp_endpoints()[0].port(), port_);
  auto req = vesk::stun::make_binding_request();
  // Only the header of a valid request, without what pads it. Bytes 2 and 3 are the STUN message
  // length, set to zero so that the header agrees with its missing body.
  std::vector<std::uint8_t> bare(req.bytes.begin(), req.bytes.begin() + vesk::stun::HEADER_SIZE);
  bare[2] = bare[3] = 0;
  asio::ip::udp::endpoint local;
  auto got = udp_exchange(port_, {{1, 2, 3}, std::vector<std::uint8_t>(1400, 0xff), bare, req.bytes}, &local);
  // Of four datagrams (three bytes, 1400 bytes of 0xff, the bare header and the full request) only
  // the last may be answered.
  ASSERT_EQ(got.size(), 1u);
  // An answer no larger than the request keeps the relay from multiplying traffic towards a forged
  // source address.
  EXPECT_LE(got[0].size(), req.bytes.size());
  auto parsed = vesk::stun::parse_binding_success(got[0]);
  ASSERT_TRUE(parsed.ok());
  // The transaction id ties the answer to this request, and the mapped address must be the
  // socket's own, as there is no NAT on loopback.
  EXPECT_EQ(parsed->transaction, req.transaction);
  EXPECT_EQ(parsed->mapped, local);
  EXPECT_EQ(server_->stats().stun_answered, 1u);
}

TEST_F(RelayServerTest, StunCanBeOffOrAdvertisedElsewhere) {
  auto cfg = base_config();
  cfg.stun = false;
  start_server(cfg);
  EXPECT_TRUE(server_->udp_endpoints().empty());
  Inbox &i1 = inbox();
  auto c1 = client(SecretKey::generate(), i1);
  ASSERT_TRUE(i1.wait_connected());
  EXPECT_FALSE(c1->stun_server());
  // Called by hand to take the first server down before another is started within the same test.
  // GoogleTest calls it again at the end, so it has to bear being run twice.
  TearDown();

  cfg.stun = true;
  // Clients are told this address in place of the relay's own. The brackets only separate an IPv6
  // host from its port, so the host reads back without them.
  cfg.stun_advertise = "[2001:db8::1]:3478";
  start_server(cfg);
  Inbox &i2 = inbox();
  auto c2 = client(SecretKey::generate(), i2);
  ASSERT_TRUE(i2.wait_connected());
  ASSERT_TRUE(c2->stun_server());
  EXPECT_EQ(c2->stun_server()->host, "2001:db8::1");
  EXPECT_EQ(c2->stun_server()->port, 3478);
}

}  // namespace
