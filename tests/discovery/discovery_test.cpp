// The state machine message by message: one real instance, its peer played by hand with the peer's own key.
#include "vesk/discovery/discovery.hpp"

#include <gtest/gtest.h>

#include <map>

#include "sim.hpp"

namespace vesk::discovery {
namespace {

UdpAddr addr(const char* ip, std::uint16_t port) { return UdpAddr(boost::asio::ip::make_address(ip), port); }

std::vector<SendUdp> udp_of(const Actions& actions) {
  std::vector<SendUdp> r;
  for (const auto& a : actions)
    if (const auto* u = std::get_if<SendUdp>(&a)) r.push_back(*u);
  return r;
}
std::vector<SendRelay> relay_of(const Actions& actions) {
  std::vector<SendRelay> r;
  for (const auto& a : actions)
    if (const auto* u = std::get_if<SendRelay>(&a)) r.push_back(*u);
  return r;
}
std::vector<PathsChanged> changes_of(const Actions& actions) {
  std::vector<PathsChanged> r;
  for (const auto& a : actions)
    if (const auto* u = std::get_if<PathsChanged>(&a)) r.push_back(*u);
  return r;
}

// Most cases look at other things than packet sizes: their Pings stay as few as before such probes.
Config without_size_probes(Config c = {}) {
  c.timing.packet_sizes.clear();
  c.timing.jumbo_packet_size = 0;
  return c;
}

// `us` is the Discovery under test; `peer` is played through a Sealer with the peer's key.
struct Fixture {
  TimePoint now = TimePoint{} + std::chrono::hours(100);
  SecretKey our_key = sim::key_from_seed(1);
  SecretKey peer_key = sim::key_from_seed(2);
  EndpointId peer_id = peer_key.public_id();
  sim::SeededRandom peer_random{3};
  Sealer peer{peer_key, peer_random};
  Discovery us;
  const UdpAddr peer_addr = addr("198.51.100.2", 2000);
  const UdpAddr our_addr = addr("198.51.100.1", 1000);
  std::uint64_t peer_clock_ms = 1'000'000;

  explicit Fixture(Config config = without_size_probes())
      : us(our_key, config, std::make_unique<sim::SeededRandom>(4)) {
    (void)us.relay_up(now);
    (void)us.set_local_candidates({our_addr}, now);
  }
  TxId fresh_tx() {
    TxId t{};
    peer_random.fill(t);
    return t;
  }
  std::vector<std::uint8_t> ping(bool nominate, std::optional<std::uint64_t> ms = std::nullopt) {
    peer_clock_ms += 10;
    return peer.seal(us.id(), Message{fresh_tx(), Ping{nominate, ms.value_or(peer_clock_ms)}});
  }
  std::vector<std::uint8_t> candidates(std::vector<UdpAddr> addrs) {
    return peer.seal(us.id(), Message{fresh_tx(), Candidates{std::move(addrs)}});
  }
  // What the peer learns from one of our datagrams.
  std::optional<Message> open(const SendUdp& s) {
    auto o = peer.open(std::span<const std::uint8_t>(s.bytes));
    if (!o) return std::nullopt;
    return o->message;
  }
  std::vector<std::uint8_t> pong_for(const SendUdp& s) {
    auto m = open(s);
    EXPECT_TRUE(m && m->type() == MessageType::Ping);
    return peer.seal(us.id(), Message{m->tx, Pong{our_addr}});
  }
  // Pings we sent, by destination.
  std::vector<SendUdp> pings(const Actions& actions) {
    std::vector<SendUdp> r;
    for (auto& u : udp_of(actions)) {
      auto m = open(u);
      if (m && m->type() == MessageType::Ping) r.push_back(u);
    }
    return r;
  }
  std::optional<PathId> selected() {
    auto p = us.peer_paths(peer_id);
    return p ? p->selected : std::nullopt;
  }
  std::size_t direct_paths() {
    auto p = us.peer_paths(peer_id);
    if (!p) return 0;
    return static_cast<std::size_t>(
        std::count_if(p->paths.begin(), p->paths.end(), [](const Path& x) { return x.direct; }));
  }
  // Brings up a validated direct path to peer_addr with us in `role`.
  void direct_path(Role role) {
    auto start = us.connection_started(1, peer_id, role, peer_addr, now);
    now += 600ms;
    auto follow = us.tick(now);
    auto p = pings(follow);
    ASSERT_EQ(p.size(), 1u);
    now += 20ms;
    (void)us.on_udp(peer_addr, pong_for(p[0]), now);
    ASSERT_EQ(direct_paths(), 1u);
  }
};

TEST(Discovery, APongValidatesOnlyTheAddressPingedWithinItsLifetime) {
  const struct {
    const char* what;
    Duration delay;
    bool other_address;
    bool validates;
  } cases[] = {
      {"from the address pinged, in time", 50ms, false, true},
      {"just within the lifetime", 5s, false, true},
      {"too late", 5001ms, false, false},
      {"from another address", 50ms, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto start = f.us.connection_started(1, f.peer_id, Role::Client, f.peer_addr, f.now);
    // The first Ping to a new candidate has a low TTL; the normal one follows.
    auto first = f.pings(start);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].ttl, std::optional<std::uint8_t>(3));
    EXPECT_EQ(first[0].to, f.peer_addr);
    ASSERT_TRUE(f.us.next_deadline().has_value());
    EXPECT_EQ(*f.us.next_deadline(), f.now + 500ms);
    f.now += 500ms;
    auto normal = f.pings(f.us.tick(f.now));
    ASSERT_EQ(normal.size(), 1u);
    EXPECT_FALSE(normal[0].ttl.has_value());
    f.now += c.delay;
    (void)f.us.tick(f.now);
    auto got = f.us.on_udp(c.other_address ? addr("198.51.100.2", 2001) : f.peer_addr, f.pong_for(normal[0]), f.now);
    EXPECT_EQ(f.direct_paths(), c.validates ? 1u : 0u);
    if (!c.validates) continue;
    // The client selects its first valid path at once and tells the server with a nominating Ping.
    auto paths = f.us.peer_paths(f.peer_id);
    ASSERT_EQ(paths->paths.size(), 2u);
    EXPECT_EQ(paths->paths[0].id, RELAY_PATH_ID);
    EXPECT_EQ(paths->paths[1].id, 1u);
    EXPECT_EQ(paths->selected, std::optional<PathId>(1));
    EXPECT_EQ(paths->paths[1].rtt, std::chrono::duration_cast<std::chrono::microseconds>(c.delay));
    auto nominating = f.pings(got);
    ASSERT_EQ(nominating.size(), 1u);
    EXPECT_TRUE(std::get<Ping>(f.open(nominating[0])->body).nominate);
    // The tx id was used up: the same Pong again is nothing.
    const auto version = paths->version;
    EXPECT_TRUE(changes_of(f.us.on_udp(f.peer_addr, f.pong_for(normal[0]), f.now)).empty());
    EXPECT_EQ(f.us.peer_paths(f.peer_id)->version, version);
  }
}

TEST(Discovery, AnswersAnyPingStatelesslyWithinAPerAddressBudget) {
  Fixture f;
  auto stranger_key = sim::key_from_seed(77);
  sim::SeededRandom r(8);
  Sealer stranger(stranger_key, r);
  auto stranger_ping = [&] {
    TxId t{};
    r.fill(t);
    return stranger.seal(f.us.id(), Message{t, Ping{true, 5}});
  };
  const UdpAddr x = addr("203.0.113.5", 7000), y = addr("203.0.113.6", 7000);
  int answered = 0;
  for (int i = 0; i < 500; ++i) {
    auto out = f.us.on_udp(x, stranger_ping(), f.now, addr("198.51.100.1", 0).address());
    for (const auto& u : udp_of(out)) {
      EXPECT_EQ(u.to, x);
      // Answered from the address the Ping came to.
      EXPECT_EQ(u.source, std::optional<IpAddr>(addr("198.51.100.1", 0).address()));
      auto o = stranger.open(std::span<const std::uint8_t>(u.bytes));
      ASSERT_TRUE(o.has_value());
      EXPECT_EQ(std::get<Pong>(o->message.body).observed, x);
      ++answered;
    }
  }
  // The first Ping also paid for the key agreement.
  EXPECT_EQ(answered, 99);
  EXPECT_EQ(udp_of(f.us.on_udp(y, stranger_ping(), f.now)).size(), 1u);
  f.now += 1s;
  answered = 0;
  for (int i = 0; i < 100; ++i) answered += static_cast<int>(udp_of(f.us.on_udp(x, stranger_ping(), f.now)).size());
  EXPECT_EQ(answered, 50);
  // A stranger leaves no state behind and is never pinged.
  EXPECT_FALSE(f.us.peer_paths(stranger_key.public_id()).has_value());
  EXPECT_FALSE(f.us.next_deadline().has_value());
  // The address's budget is spent, but a peer we share a connection with (one of many behind the same NAT) is
  // still answered.
  (void)f.us.connection_started(1, f.peer_id, Role::Server, std::nullopt, f.now);
  answered = 0;
  for (int i = 0; i < 100; ++i) {
    for (const auto& u : udp_of(f.us.on_udp(x, f.ping(false), f.now))) {
      auto o = f.peer.open(std::span<const std::uint8_t>(u.bytes));
      if (o && o->message.type() == MessageType::Pong) ++answered;
    }
  }
  EXPECT_EQ(answered, 100);
  EXPECT_TRUE(udp_of(f.us.on_udp(x, stranger_ping(), f.now)).empty());
}

// A sender we share nothing with: every Ping it sends costs us a stateless answer, its first a key agreement too.
struct Stranger {
  SecretKey key = sim::key_from_seed(77);
  sim::SeededRandom random{8};
  Sealer sealer{key, random};
  // How many of `count` Pings from `source(i)` are answered with a Pong.
  template <class Source>
  int pings(Discovery& us, TimePoint now, int count, Source source) {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      TxId t{};
      random.fill(t);
      for (const auto& u : udp_of(us.on_udp(source(i), sealer.seal(us.id(), Message{t, Ping{false, 5}}), now))) {
        auto o = sealer.open(std::span<const std::uint8_t>(u.bytes));
        if (o && o->message.type() == MessageType::Pong) ++answered;
      }
    }
    return answered;
  }
  int ping(Discovery& us, TimePoint now, const char* from) {
    return pings(us, now, 1, [&](int) { return addr(from, 7000); });
  }
};

UdpAddr v6_in(const char* prefix, int i) {
  // Host parts spread over all 64 bits, as a host rotating its own /64 would pick them.
  char text[80];
  std::snprintf(text, sizeof text, "%s%x:%x:%x:%x", prefix, (i * 7919) & 0xffff, (i * 104729) & 0xffff, i >> 4, i);
  return addr(text, 7000);
}

TEST(Discovery, TheBudgetIsPerIPv4AddressAndPerIPv6Slash64) {
  const struct {
    const char* what;
    UdpAddr (*source)(int);  // where the i-th of 500 Pings comes from
    int answered;            // the burst is 100; the first Ping also paid for the key agreement
    const char* same_source;   // now out of budget too
    const char* other_source;  // still answered
  } cases[] = {
      {"one IPv4 address", [](int) { return addr("203.0.113.5", 7000); }, 99, "203.0.113.5", "203.0.113.6"},
      {"IPv4 addresses each have their own",
       [](int i) { return addr(("203.0.113." + std::to_string(i % 250)).c_str(), 7000); }, 500, nullptr,
       "203.0.113.251"},
      {"addresses of one IPv6 /64", [](int i) { return v6_in("2001:db8:1:2:", i); }, 99, "2001:db8:1:2::1",
       "2001:db8:1:3::1"},
      {"one IPv6 address", [](int) { return addr("2001:db8:1:2::7", 7000); }, 99, "2001:db8:1:2:ffff::1",
       "2001:db8:1:1:ffff:ffff:ffff:ffff"},
      {"IPv6 /64s each have their own",
       [](int i) { return v6_in(("2001:db8:" + std::to_string(i % 250) + ":0:").c_str(), i); }, 500, nullptr,
       "2001:db8:251::1"},
      {"an IPv4-mapped source counts as its IPv4 address", [](int) { return addr("::ffff:203.0.113.5", 7000); }, 99,
       "203.0.113.5", "::ffff:203.0.113.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    Stranger s;
    EXPECT_EQ(s.pings(f.us, f.now, 500, c.source), c.answered);
    if (c.same_source) {
      EXPECT_EQ(s.ping(f.us, f.now, c.same_source), 0);
    }
    EXPECT_EQ(s.ping(f.us, f.now, c.other_source), 1);
  }
}

TEST(Discovery, SourcesBeyondTheTableShareOneAllowanceAndDisplaceNoOne) {
  Config config = without_size_probes();
  config.timing.rate_sources_tracked = 4;
  Fixture f(config);
  Stranger s;
  // Four tracked sources: the first spends its whole budget, the others one answer each.
  EXPECT_EQ(s.pings(f.us, f.now, 200, [](int) { return addr("203.0.113.1", 7000); }), 99);
  for (const char* other : {"203.0.113.2", "2001:db8:1:2::1", "2001:db8:1:3::1"})
    EXPECT_EQ(s.ping(f.us, f.now, other), 1);
  // A stream of new sources, each a different address and /64, shares one allowance of four sources' burst.
  const auto newcomer = [](int i) { return v6_in(("2001:db8:" + std::to_string(i) + ":0:").c_str(), i); };
  EXPECT_EQ(s.pings(f.us, f.now, 1000, newcomer), 400);
  EXPECT_EQ(s.ping(f.us, f.now, "198.51.100.77"), 0);
  // The churn reset no tracked source's budget and displaced none of them.
  EXPECT_EQ(s.ping(f.us, f.now, "203.0.113.1"), 0);
  EXPECT_EQ(s.pings(f.us, f.now, 200, [](int) { return addr("2001:db8:1:2::99", 7000); }), 99);
  // Sources quiet long enough to be full again give their places to newcomers, which get a budget of their own.
  f.now += 3s;
  EXPECT_EQ(s.pings(f.us, f.now, 200, [](int) { return addr("198.51.100.77", 7000); }), 100);
  EXPECT_EQ(s.pings(f.us, f.now, 200, [](int) { return addr("198.51.100.78", 7000); }), 100);
}

TEST(Discovery, CandidatesCountOnlyOnceThePeerIsVerified) {
  for (const Duration wait : {2s, 11s}) {
    SCOPED_TRACE(wait == 2s ? "verified soon after" : "verified too late");
    Fixture f;
    const UdpAddr c1 = addr("192.0.2.10", 1111);
    // Through the relay and directly: nothing happens before the connection starts.
    EXPECT_TRUE(f.us.on_relay(f.peer_id, f.candidates({c1}), f.now).empty());
    EXPECT_TRUE(udp_of(f.us.on_udp(f.peer_addr, f.candidates({c1}), f.now)).empty());
    EXPECT_FALSE(f.us.next_deadline().has_value());
    f.now += wait;
    auto start = f.us.connection_started(1, f.peer_id, Role::Server, std::nullopt, f.now);
    EXPECT_EQ(relay_of(start).size(), 1u);  // our own candidates
    EXPECT_EQ(f.pings(start).size(), wait == 2s ? 1u : 0u);
  }
}

TEST(Discovery, RelayMessagesMustComeFromTheirSealer) {
  Fixture f;
  (void)f.us.connection_started(1, f.peer_id, Role::Server, std::nullopt, f.now);
  const EndpointId other = sim::key_from_seed(55).public_id();
  EXPECT_TRUE(f.pings(f.us.on_relay(other, f.candidates({addr("192.0.2.10", 1111)}), f.now)).empty());
  EXPECT_EQ(f.pings(f.us.on_relay(f.peer_id, f.candidates({addr("192.0.2.10", 1111)}), f.now)).size(), 1u);
  // A box that names a sender other than the one the relay vouches for is refused unopened: opening it would cost
  // a key agreement for whatever sender a client of the relay cares to name.
  const SecretKey stranger_key = sim::key_from_seed(77);
  sim::SeededRandom stranger_random{78};
  Sealer stranger{stranger_key, stranger_random};
  auto forged = stranger.seal(f.us.id(), Message{f.fresh_tx(), Candidates{{addr("192.0.2.11", 1111)}}});
  EXPECT_TRUE(f.us.on_relay(other, forged, f.now).empty());
  EXPECT_FALSE(f.us.has_key_for(stranger_key.public_id()));
}

TEST(Discovery, CandidateFilter) {
  const struct {
    const char* a;
    std::uint16_t port;
    bool ok, ok_with_loopback;
  } cases[] = {
      {"192.0.2.1", 4000, true, true},
      {"10.0.0.5", 4000, true, true},
      {"2001:db8::5", 4000, true, true},
      {"::ffff:192.0.2.1", 4000, true, true},
      {"192.0.2.1", 0, false, false},
      {"0.0.0.0", 4000, false, false},
      {"::", 4000, false, false},
      {"224.0.0.251", 5353, false, false},
      {"239.255.255.250", 1900, false, false},
      {"ff02::1", 4000, false, false},
      {"255.255.255.255", 4000, false, false},
      {"169.254.10.1", 4000, false, false},
      {"fe80::1", 4000, false, false},
      {"127.0.0.1", 4000, false, true},
      {"127.9.9.9", 4000, false, true},
      {"::1", 4000, false, true},
      {"::ffff:127.0.0.1", 4000, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acceptable_candidate(addr(c.a, c.port), false), c.ok) << c.a;
    EXPECT_EQ(acceptable_candidate(addr(c.a, c.port), true), c.ok_with_loopback) << c.a;
  }
  EXPECT_EQ(normalize_addr(addr("::ffff:192.0.2.1", 9)), addr("192.0.2.1", 9));
}

TEST(Discovery, PingsOnlyAcceptableCandidatesAndAtMostSixteen) {
  for (const bool loopback : {false, true}) {
    Config config = without_size_probes();
    config.allow_loopback_candidates = loopback;
    Fixture f(config);
    (void)f.us.connection_started(1, f.peer_id, Role::Server, std::nullopt, f.now);
    std::vector<UdpAddr> offered{addr("224.0.0.1", 5), addr("127.0.0.1", 5), addr("169.254.1.1", 5),
                                 addr("192.0.2.1", 0), addr("fe80::2", 5)};
    for (int i = 0; i < 11; ++i) offered.push_back(addr("192.0.2.1", static_cast<std::uint16_t>(100 + i)));
    std::set<UdpAddr> pinged;
    for (const auto& p : f.pings(f.us.on_relay(f.peer_id, f.candidates(offered), f.now))) pinged.insert(p.to);
    EXPECT_EQ(pinged.size(), loopback ? 12u : 11u);
    EXPECT_EQ(pinged.contains(addr("127.0.0.1", 5)), loopback);
    for (const auto& a : pinged) EXPECT_TRUE(acceptable_candidate(a, loopback)) << a.address().to_string();
    // More in a second message: the peer's table keeps the newest sixteen.
    std::vector<UdpAddr> more;
    for (int i = 0; i < 10; ++i) more.push_back(addr("192.0.2.2", static_cast<std::uint16_t>(100 + i)));
    (void)f.us.on_relay(f.peer_id, f.candidates(more), f.now);
    f.now += 5s;
    std::set<UdpAddr> round;
    for (const auto& p : f.pings(f.us.tick(f.now))) round.insert(p.to);
    EXPECT_EQ(round.size(), 16u);
    for (const auto& a : more) EXPECT_TRUE(round.contains(a));
  }
}

TEST(Discovery, RelayPathIsListedWhileTheRelayServesThePeer) {
  Fixture f;
  (void)f.us.relay_down(f.now);
  (void)f.us.connection_started(1, f.peer_id, Role::Client, std::nullopt, f.now);
  auto expect = [&](const Actions& out, std::optional<PathId> selected, std::size_t listed) {
    auto c = changes_of(out);
    ASSERT_EQ(c.size(), 1u);  // exactly one version per change
    auto p = f.us.connection_paths(1);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->version, c[0].version);
    EXPECT_EQ(p->selected, selected);
    EXPECT_EQ(p->paths.size(), listed);
  };
  EXPECT_FALSE(f.selected().has_value());
  expect(f.us.relay_up(f.now), RELAY_PATH_ID, 1);
  expect(f.us.relay_peer_gone(f.peer_id, f.now), std::nullopt, 0);
  // Anything the relay brings from the peer shows it is back.
  expect(f.us.on_quic_authenticated(f.peer_id, std::nullopt, f.now), RELAY_PATH_ID, 1);
  expect(f.us.relay_peer_gone(f.peer_id, f.now), std::nullopt, 0);
  expect(f.us.on_relay(f.peer_id, f.candidates({}), f.now), RELAY_PATH_ID, 1);
  expect(f.us.relay_down(f.now), std::nullopt, 0);
  EXPECT_TRUE(changes_of(f.us.relay_down(f.now)).empty());
}

TEST(Discovery, DirectPathSurvivesTheRelayAndRoundTripsBumpNoVersion) {
  Fixture f;
  f.direct_path(Role::Client);
  const auto v = f.us.peer_paths(f.peer_id)->version;
  // Keep-alive Pongs update the round trip only.
  for (int i = 0; i < 5; ++i) {
    f.now += 2s;
    auto out = f.us.tick(f.now);
    auto p = f.pings(out);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_TRUE(std::get<Ping>(f.open(p[0])->body).nominate);
    f.now += std::chrono::milliseconds(10 + 10 * i);
    EXPECT_TRUE(changes_of(f.us.on_udp(f.peer_addr, f.pong_for(p[0]), f.now)).empty());
  }
  EXPECT_EQ(f.us.peer_paths(f.peer_id)->version, v);
  EXPECT_EQ(f.us.rtt(f.peer_id), std::optional<std::chrono::microseconds>(30ms));
  auto out = f.us.relay_down(f.now);
  ASSERT_EQ(changes_of(out).size(), 1u);
  auto p = f.us.peer_paths(f.peer_id);
  EXPECT_EQ(p->selected, std::optional<PathId>(1));
  ASSERT_EQ(p->paths.size(), 1u);
  EXPECT_EQ(p->paths[0].direct, f.peer_addr);
}

std::size_t direct_packet_size(Fixture& f) {
  const auto paths = f.us.peer_paths(f.peer_id);
  for (const auto& path : paths->paths)
    if (path.direct) return path.packet_size;
  return 0;
}

TEST(Discovery, ALargerPacketSizeCountsOnlyWhileAPingOfThatSizeIsAnswered) {
  // The 1500-byte link's sizes alone; the jumbo size, tried beside them, has a case of its own.
  Config config;
  config.timing.jumbo_packet_size = 0;
  Fixture f{config};
  (void)f.us.connection_started(1, f.peer_id, Role::Client, f.peer_addr, f.now);
  f.now += 600ms;
  auto first = f.pings(f.us.tick(f.now));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_LT(first[0].bytes.size(), BASE_PACKET_SIZE);  // finding a path takes no large packet
  f.now += 20ms;
  // The Pong that makes the path valid draws the first try at once, a Ping padded to the largest size, beside
  // the plain Ping that nominates the path.
  auto tried = f.pings(f.us.on_udp(f.peer_addr, f.pong_for(first[0]), f.now));
  ASSERT_EQ(tried.size(), 2u);
  std::sort(tried.begin(), tried.end(), [](const auto& a, const auto& b) { return a.bytes.size() > b.bytes.size(); });
  EXPECT_EQ(tried[0].bytes.size(), MAX_PACKET_SIZE);
  EXPECT_LT(tried[1].bytes.size(), BASE_PACKET_SIZE);
  EXPECT_TRUE(std::get<Ping>(f.open(tried[1])->body).nominate);
  ASSERT_TRUE(f.selected().has_value());
  EXPECT_EQ(direct_packet_size(f), BASE_PACKET_SIZE);

  // Each keep-alive carries one more try: three of the largest size, then three of the next. Only the plain
  // keep-alives are answered, until the second size's first try is.
  std::vector<std::size_t> sizes_tried{tried[0].bytes.size()};
  for (int round = 0; round < 4; ++round) {
    f.now += 2s;
    auto out = f.pings(f.us.tick(f.now));
    ASSERT_EQ(out.size(), 2u) << "round " << round;
    EXPECT_LT(out[0].bytes.size(), BASE_PACKET_SIZE);
    sizes_tried.push_back(out[1].bytes.size());
    f.now += 20ms;
    (void)f.us.on_udp(f.peer_addr, f.pong_for(out[0]), f.now);
    if (out[1].bytes.size() == 1400) {
      const auto v = f.us.peer_paths(f.peer_id)->version;
      EXPECT_FALSE(changes_of(f.us.on_udp(f.peer_addr, f.pong_for(out[1]), f.now)).empty());
      EXPECT_GT(f.us.peer_paths(f.peer_id)->version, v);
      break;
    }
    EXPECT_EQ(direct_packet_size(f), BASE_PACKET_SIZE);
  }
  EXPECT_EQ(sizes_tried, (std::vector<std::size_t>{MAX_PACKET_SIZE, MAX_PACKET_SIZE, MAX_PACKET_SIZE, 1400}));
  EXPECT_EQ(direct_packet_size(f), 1400u);

  // From now on the keep-alive itself is padded to the size, and nothing else is tried. QUIC packets keep the path
  // alive, but once the padded keep-alives go unanswered for the size's timeout the size falls back, the path
  // stays, and the search starts over from the largest size.
  const TimePoint answered_last = f.now;
  bool fell_back = false;
  for (int round = 0; round < 10 && !fell_back; ++round) {
    f.now += 2s;
    auto out = f.pings(f.us.tick(f.now));
    (void)f.us.on_quic_authenticated(f.peer_id, f.peer_addr, f.now);
    ASSERT_FALSE(out.empty());
    if (direct_packet_size(f) == BASE_PACKET_SIZE) {
      fell_back = true;
      EXPECT_GE(f.now - answered_last, Config{}.timing.size_timeout);
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[1].bytes.size(), MAX_PACKET_SIZE);
    } else {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].bytes.size(), 1400u);
    }
  }
  EXPECT_TRUE(fell_back);
  EXPECT_TRUE(f.selected().has_value());
  EXPECT_NE(*f.selected(), RELAY_PATH_ID);
}

TEST(Discovery, AJumboSizeIsTriedBesideTheOthersAndWinsWhenAnswered) {
  // Each case answers the Pings of the sizes given, and no others.
  struct Case {
    const char* name;
    std::vector<std::size_t> answered;
    std::size_t carried;
  } cases[] = {
      {"a jumbo-frame path", {JUMBO_PACKET_SIZE, MAX_PACKET_SIZE, 1400}, JUMBO_PACKET_SIZE},
      {"the jumbo size only", {JUMBO_PACKET_SIZE}, JUMBO_PACKET_SIZE},
      {"a 1500-byte link", {MAX_PACKET_SIZE, 1400}, MAX_PACKET_SIZE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f{Config{}};
    (void)f.us.connection_started(1, f.peer_id, Role::Client, f.peer_addr, f.now);
    f.now += 600ms;
    auto first = f.pings(f.us.tick(f.now));
    ASSERT_EQ(first.size(), 1u);
    f.now += 20ms;
    std::map<std::size_t, int> tries;
    auto answer = [&](const Actions& out) {
      for (const auto& ping : f.pings(out)) {
        const std::size_t size = ping.bytes.size();
        if (size < BASE_PACKET_SIZE) {
          (void)f.us.on_udp(f.peer_addr, f.pong_for(ping), f.now);
          continue;
        }
        ++tries[size];
        if (std::find(c.answered.begin(), c.answered.end(), size) != c.answered.end())
          (void)f.us.on_udp(f.peer_addr, f.pong_for(ping), f.now);
      }
    };
    answer(f.us.on_udp(f.peer_addr, f.pong_for(first[0]), f.now));
    // The jumbo size goes out with the first try, not after the others have had theirs.
    EXPECT_EQ(tries[JUMBO_PACKET_SIZE], 1);
    for (int round = 0; round < 8; ++round) {
      f.now += 2s;
      answer(f.us.tick(f.now));
    }
    EXPECT_EQ(direct_packet_size(f), c.carried);
    // Never more than its three tries, and none once answered.
    const bool jumbo = c.carried == JUMBO_PACKET_SIZE;
    if (!jumbo) EXPECT_EQ(tries[JUMBO_PACKET_SIZE], Config{}.timing.packet_size_tries);
    // The keep-alives are padded to what the path carries, and keep its size while they are answered.
    f.now += 2s;
    auto keep_alive = f.pings(f.us.tick(f.now));
    ASSERT_EQ(keep_alive.size(), 1u);
    EXPECT_EQ(keep_alive[0].bytes.size(), c.carried);
  }
}

TEST(Discovery, SelectedPathIsLostAfterSixQuietSecondsUnlessQuicShowsLife) {
  for (const bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "QUIC packets keep arriving" : "nothing arrives");
    Fixture f;
    f.direct_path(Role::Client);
    const TimePoint t0 = f.now;
    std::optional<TimePoint> lost;
    for (int i = 0; i < 200 && !lost; ++i) {
      f.now += 100ms;
      if (quic) (void)f.us.on_quic_authenticated(f.peer_id, f.peer_addr, f.now);
      auto out = f.us.tick(f.now);
      if (!changes_of(out).empty()) lost = f.now;
    }
    if (quic) {
      EXPECT_FALSE(lost.has_value());
      EXPECT_EQ(f.selected(), std::optional<PathId>(1));
    } else {
      ASSERT_TRUE(lost.has_value());
      EXPECT_EQ(*lost - t0, 6s);
      EXPECT_EQ(f.selected(), std::optional<PathId>(RELAY_PATH_ID));
      EXPECT_EQ(f.direct_paths(), 0u);
    }
  }
}

TEST(Discovery, AuthenticQuicFromANewAddressDrawsAPing) {
  Fixture f;
  f.direct_path(Role::Server);
  const UdpAddr moved = addr("198.51.100.2", 2999);
  auto out = f.us.on_quic_authenticated(f.peer_id, moved, f.now);
  auto p = f.pings(out);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].to, moved);
  EXPECT_FALSE(p[0].ttl.has_value());
  // Not again for every packet.
  EXPECT_TRUE(f.pings(f.us.on_quic_authenticated(f.peer_id, moved, f.now + 10ms)).empty());
  // Unknown peers and unacceptable addresses draw nothing.
  EXPECT_TRUE(f.us.on_quic_authenticated(sim::key_from_seed(9).public_id(), moved, f.now).empty());
  EXPECT_TRUE(f.pings(f.us.on_quic_authenticated(f.peer_id, addr("224.0.0.1", 5), f.now)).empty());
}

TEST(Discovery, ServerSelectsExactlyTheNominatedValidatedPath) {
  Fixture f;
  f.direct_path(Role::Server);
  // Validated by our own Pong, but not nominated: the server stays on the relay.
  EXPECT_EQ(f.selected(), std::optional<PathId>(RELAY_PATH_ID));
  (void)f.us.on_udp(f.peer_addr, f.ping(false), f.now);
  EXPECT_EQ(f.selected(), std::optional<PathId>(RELAY_PATH_ID));

  const std::uint64_t nominated_at = f.peer_clock_ms + 10;
  auto out = f.us.on_udp(f.peer_addr, f.ping(true, nominated_at), f.now);
  EXPECT_EQ(changes_of(out).size(), 1u);
  EXPECT_EQ(f.selected(), std::optional<PathId>(1));
  f.peer_clock_ms = nominated_at;

  // A nomination of an address not validated yet: keep the current path, ping the new one.
  const UdpAddr other = addr("198.51.100.2", 2500);
  out = f.us.on_udp(other, f.ping(true), f.now);
  EXPECT_EQ(f.selected(), std::optional<PathId>(1));
  auto p = f.pings(out);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].to, other);
  // Its Pong arrives: now that one is the nominated path.
  f.now += 30ms;
  out = f.us.on_udp(other, f.pong_for(p[0]), f.now);
  ASSERT_EQ(changes_of(out).size(), 1u);  // path added and selected: one version
  auto paths = f.us.peer_paths(f.peer_id);
  EXPECT_EQ(paths->selected, std::optional<PathId>(2));
  EXPECT_EQ(paths->paths.size(), 3u);

  // An old nominating Ping for the first path, replayed: ignored (older than the current nomination).
  EXPECT_TRUE(changes_of(f.us.on_udp(f.peer_addr, f.ping(true, nominated_at), f.now)).empty());
  EXPECT_EQ(f.selected(), std::optional<PathId>(2));
  // The client pings the path without nominating it: it has moved to the relay.
  out = f.us.on_udp(other, f.ping(false), f.now);
  EXPECT_EQ(changes_of(out).size(), 1u);
  EXPECT_EQ(f.selected(), std::optional<PathId>(RELAY_PATH_ID));
}

TEST(Discovery, ReplayedPingsTeachNothing) {
  Fixture f;
  f.direct_path(Role::Server);
  auto old_ping = f.ping(true);
  (void)f.us.on_udp(f.peer_addr, old_ping, f.now);
  ASSERT_EQ(f.selected(), std::optional<PathId>(1));
  const UdpAddr attacker = addr("203.0.113.66", 6666);
  // The same datagram again (its tx id was seen), and an old one once the peer's clock moved on.
  auto replay = f.us.on_udp(attacker, old_ping, f.now);
  EXPECT_EQ(udp_of(replay).size(), 1u);  // answered, statelessly
  EXPECT_TRUE(f.pings(replay).empty());  // but not learnt from
  // A Ping the peer sent but that only the attacker saw, replayed once the peer's clock has moved on.
  auto stale = f.ping(true);
  f.peer_clock_ms += 6000;
  (void)f.us.on_udp(f.peer_addr, f.ping(true), f.now);
  replay = f.us.on_udp(attacker, stale, f.now);
  EXPECT_TRUE(f.pings(replay).empty());
  EXPECT_EQ(f.selected(), std::optional<PathId>(1));
  EXPECT_EQ(f.us.peer_paths(f.peer_id)->paths.size(), 2u);
}

TEST(Discovery, PeerStateOutlivesItsConnectionsByAMinute) {
  Fixture f;
  f.direct_path(Role::Client);
  (void)f.us.connection_started(2, f.peer_id, Role::Client, std::nullopt, f.now);
  auto one = f.us.connection_paths(1);
  auto two = f.us.connection_paths(2);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->selected, two->selected);
  EXPECT_EQ(one->version, two->version);

  auto out = f.us.connection_ended(1, f.now);
  auto c = changes_of(out);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].connection, std::optional<ConnId>(1));
  auto closed = f.us.connection_paths(1);
  EXPECT_TRUE(closed->closed);
  EXPECT_GT(closed->version, one->version);
  EXPECT_EQ(closed->selected, one->selected);
  EXPECT_FALSE(f.us.connection_paths(2)->closed);
  EXPECT_TRUE(changes_of(f.us.connection_ended(1, f.now)).empty());

  (void)f.us.connection_ended(2, f.now);
  // Keep-alives go on while the state lingers, so a reconnect finds the path at once.
  for (int i = 0; i < 20; ++i) {
    f.now += 2s;
    for (const auto& p : f.pings(f.us.tick(f.now))) (void)f.us.on_udp(f.peer_addr, f.pong_for(p), f.now + 10ms);
  }
  (void)f.us.connection_started(3, f.peer_id, Role::Client, std::nullopt, f.now);
  EXPECT_EQ(f.us.connection_paths(3)->selected, std::optional<PathId>(1));
  (void)f.us.connection_ended(3, f.now);
  const TimePoint ended = f.now;
  while (f.us.next_deadline() && *f.us.next_deadline() < ended + 61s) {
    f.now = std::max(f.now, *f.us.next_deadline());
    for (const auto& p : f.pings(f.us.tick(f.now))) (void)f.us.on_udp(f.peer_addr, f.pong_for(p), f.now);
    ASSERT_LT(f.now, ended + 61s);
  }
  EXPECT_GE(f.now, ended + 60s);
  EXPECT_FALSE(f.us.peer_paths(f.peer_id).has_value());
  EXPECT_FALSE(f.us.connection_paths(1).has_value());
  EXPECT_FALSE(f.us.next_deadline().has_value());
}

TEST(Discovery, PathIdsAreStablePerAddressAndNeverReused) {
  Fixture f;
  f.direct_path(Role::Server);
  // Lose it, then validate another address and the first again.
  for (int i = 0; i < 20 && f.direct_paths() > 0; ++i) {
    f.now += 1s;
    (void)f.us.tick(f.now);
  }
  ASSERT_EQ(f.direct_paths(), 0u);
  std::map<UdpAddr, PathId> ids;
  for (const UdpAddr& a : {addr("198.51.100.2", 2100), f.peer_addr}) {
    auto out = f.us.on_udp(a, f.ping(false), f.now);
    auto p = f.pings(out);
    ASSERT_FALSE(p.empty());
    (void)f.us.on_udp(a, f.pong_for(p.back()), f.now);
    const auto paths = f.us.peer_paths(f.peer_id);
    ASSERT_TRUE(paths.has_value());
    for (const auto& path : paths->paths)
      if (path.direct) ids[*path.direct] = path.id;
  }
  EXPECT_EQ(ids.at(f.peer_addr), 1u);
  EXPECT_EQ(ids.at(addr("198.51.100.2", 2100)), 2u);
}

TEST(Discovery, LocalCandidateChangeResendsCandidates) {
  Fixture f;
  (void)f.us.connection_started(1, f.peer_id, Role::Client, std::nullopt, f.now);
  auto out = f.us.set_local_candidates({f.our_addr, addr("192.0.2.77", 1000), addr("224.0.0.1", 9)}, f.now);
  auto r = relay_of(out);
  ASSERT_EQ(r.size(), 1u);
  auto o = f.peer.open(std::span<const std::uint8_t>(r[0].bytes));
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(std::get<Candidates>(o->message.body).addrs, (std::vector<UdpAddr>{f.our_addr, addr("192.0.2.77", 1000)}));
  // The same set again, in another order, is no change.
  EXPECT_TRUE(f.us.set_local_candidates({addr("192.0.2.77", 1000), f.our_addr}, f.now).empty());
}

// Drives the instance from deadline to deadline for `span`, calling `on` with each tick's actions.
template <class F>
void run_deadlines(Fixture& f, Duration span, F on) {
  const TimePoint end = f.now + span;
  for (int i = 0; i < 10000; ++i) {
    auto d = f.us.next_deadline();
    if (!d || *d > end) break;
    ASSERT_GE(*d, f.now - 1ms) << "a deadline in the past";
    f.now = std::max(f.now, *d);
    on(f.us.tick(f.now));
  }
  f.now = end;
}

TEST(Discovery, CandidatesEveryFiveSecondsThenEveryThirtyWhileNoDirectPath) {
  Fixture f;
  const TimePoint t0 = f.now;
  std::vector<long long> sent;
  auto record = [&](const Actions& out) {
    for (std::size_t i = 0; i < relay_of(out).size(); ++i)
      sent.push_back(std::chrono::duration_cast<std::chrono::seconds>(f.now - t0).count());
  };
  record(f.us.connection_started(1, f.peer_id, Role::Client, std::nullopt, f.now));
  run_deadlines(f, 130s, record);
  EXPECT_EQ(sent, (std::vector<long long>{0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 90, 120}));
}

TEST(Discovery, ACandidateThatNeverAnswersRestsAfterThreeRounds) {
  std::set<long long> resumed_at;
  for (std::uint64_t seed : {4, 5, 6, 7}) {
    Fixture f;
    Discovery quiet(f.our_key, Config{}, std::make_unique<sim::SeededRandom>(seed));
    (void)quiet.relay_up(f.now);
    const TimePoint t0 = f.now;
    std::vector<std::pair<long long, std::optional<std::uint8_t>>> pings;  // ms, ttl
    auto record = [&](const Actions& out) {
      for (const auto& u : udp_of(out))
        if (u.to == f.peer_addr)
          pings.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(f.now - t0).count(), u.ttl);
    };
    record(quiet.connection_started(1, f.peer_id, Role::Client, f.peer_addr, f.now));
    const TimePoint end = f.now + 200s;
    for (int i = 0; i < 10000; ++i) {
      auto d = quiet.next_deadline();
      if (!d || *d > end) break;
      f.now = std::max(f.now, *d);
      record(quiet.tick(f.now));
    }
    // Low-TTL probe and its follow-up, then two more rounds, then quiet for at least 40 s.
    ASSERT_GE(pings.size(), 6u);
    EXPECT_EQ(pings[0], std::pair(0ll, std::optional<std::uint8_t>(3)));
    EXPECT_EQ(pings[1], std::pair(500ll, std::optional<std::uint8_t>()));
    EXPECT_EQ(pings[2].first, 5000);
    EXPECT_EQ(pings[3].first, 10000);
    EXPECT_GE(pings[4].first - pings[3].first, 40000);
    // Back from its rest it is a new candidate again.
    EXPECT_EQ(pings[4].second, std::optional<std::uint8_t>(3));
    resumed_at.insert(pings[4].first);
  }
  EXPECT_GT(resumed_at.size(), 1u) << "the rest has no jitter";
}

TEST(Discovery, BackupPathsArePingedEveryTenSecondsAndTakeOverBeforeTheRelay) {
  Fixture f;
  f.direct_path(Role::Client);
  const UdpAddr second = addr("198.51.100.3", 3000);
  auto out = f.us.on_relay(f.peer_id, f.candidates({second}), f.now);
  auto p = f.pings(out);
  ASSERT_EQ(p.size(), 1u);  // the low-TTL probe
  f.now += 500ms;
  p = f.pings(f.us.tick(f.now));
  ASSERT_EQ(p.size(), 1u);
  (void)f.us.on_udp(second, f.pong_for(p[0]), f.now + 30ms);
  ASSERT_EQ(f.direct_paths(), 2u);
  EXPECT_EQ(f.selected(), std::optional<PathId>(1));

  // Both answer for a while: the selected path every 2 s, the backup every 10 s.
  std::map<UdpAddr, std::vector<TimePoint>> pinged;
  const TimePoint first_stops = f.now + 30s;
  std::vector<std::optional<PathId>> selections;
  run_deadlines(f, 60s, [&](const Actions& o) {
    if (!changes_of(o).empty()) selections.push_back(f.us.peer_paths(f.peer_id)->selected);
    for (const auto& ping : f.pings(o)) {
      pinged[ping.to].push_back(f.now);
      if (ping.to == f.peer_addr && f.now >= first_stops) continue;
      (void)f.us.on_udp(ping.to, f.pong_for(ping), f.now + 20ms);
    }
  });
  auto gaps = [](const std::vector<TimePoint>& v, Duration from, Duration to) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (v[i] - v[i - 1] < from || v[i] - v[i - 1] > to) return false;
    }
    return true;
  };
  ASSERT_GE(pinged[second].size(), 3u);
  EXPECT_TRUE(gaps(std::vector<TimePoint>(pinged[second].begin(), pinged[second].begin() + 3), 10s, 10s));
  // The first path stopped answering at 30 s: lost, and the live backup is selected in one step.
  ASSERT_EQ(selections.size(), 1u);
  EXPECT_EQ(selections[0], std::optional<PathId>(2));
  EXPECT_EQ(f.direct_paths(), 1u);
}

TEST(Discovery, APeerThatRestartedIsHeardAgainOnItsNextSession) {
  Fixture f;
  f.direct_path(Role::Server);
  (void)f.us.on_udp(f.peer_addr, f.ping(true), f.now);
  ASSERT_EQ(f.selected(), std::optional<PathId>(1));
  // The peer's clock starts over (a reboot). While the old session lives, its Pings look like old replays.
  f.peer_clock_ms = 500;
  const UdpAddr moved = addr("198.51.100.2", 2600);
  EXPECT_TRUE(f.pings(f.us.on_udp(moved, f.ping(true), f.now)).empty());
  (void)f.us.connection_ended(1, f.now);
  (void)f.us.connection_started(2, f.peer_id, Role::Server, std::nullopt, f.now);
  auto p = f.pings(f.us.on_udp(moved, f.ping(true), f.now));
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].to, moved);
  (void)f.us.on_udp(moved, f.pong_for(p[0]), f.now + 10ms);
  EXPECT_EQ(f.selected(), std::optional<PathId>(2));
}

TEST(Discovery, ANewConnectionUsesAnEarlierPathOnlyOnceThePeerAnswersOnIt) {
  // The peer may have restarted elsewhere under the same identity: a path from before the connection counts for
  // it only after a sign of life since it started, and is given up when none comes.
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the peer answers" : "the peer is gone");
    Fixture f;
    f.direct_path(Role::Client);
    ASSERT_EQ(f.selected(), std::optional<PathId>(1));
    (void)f.us.connection_ended(1, f.now);
    f.now += 1s;
    auto asked = f.pings(f.us.connection_started(2, f.peer_id, Role::Client, std::nullopt, f.now));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].to, f.peer_addr);
    // Meanwhile the new connection's packets go through the relay.
    EXPECT_EQ(f.us.connection_paths(2)->selected, std::optional<PathId>(RELAY_PATH_ID));
    EXPECT_EQ(f.selected(), std::optional<PathId>(1));
    if (answers) {
      f.now += 20ms;
      auto out = f.us.on_udp(f.peer_addr, f.pong_for(asked[0]), f.now);
      EXPECT_FALSE(changes_of(out).empty());
      EXPECT_EQ(f.us.connection_paths(2)->selected, std::optional<PathId>(1));
    }
    run_deadlines(f, 3s, [](const Actions&) {});
    if (answers) {
      EXPECT_EQ(f.us.connection_paths(2)->selected, std::optional<PathId>(1));
      EXPECT_EQ(f.direct_paths(), 1u);
    } else {
      EXPECT_EQ(f.direct_paths(), 0u);
      EXPECT_EQ(f.selected(), std::optional<PathId>(RELAY_PATH_ID));
      EXPECT_EQ(f.us.connection_paths(2)->selected, std::optional<PathId>(RELAY_PATH_ID));
    }
  }
}

TEST(Discovery, AClosedConnectionsSnapshotExpiresWhileItsPeerStaysConnected) {
  Fixture f;
  (void)f.us.connection_started(1, f.peer_id, Role::Client, std::nullopt, f.now);
  (void)f.us.connection_started(2, f.peer_id, Role::Client, std::nullopt, f.now);
  (void)f.us.connection_ended(1, f.now);
  run_deadlines(f, 59s, [](const Actions&) {});
  EXPECT_TRUE(f.us.connection_paths(1).has_value());
  run_deadlines(f, 2s, [](const Actions&) {});
  EXPECT_FALSE(f.us.connection_paths(1).has_value());
  EXPECT_TRUE(f.us.connection_paths(2).has_value());
}

}  // namespace
}  // namespace vesk::discovery
