// Hole punching end to end in the simulator: NATs, relay, loss and a fake clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "sim.hpp"

namespace vesk::discovery::sim {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

long long ms(Duration d) { return duration_cast<milliseconds>(d).count(); }

// Every published version must show a change: path list or selected id.
void expect_versions_show_changes(const World& w, int node) {
  std::map<EndpointId, const Paths*> last;
  for (const auto& r : w.history(node)) {
    auto it = last.find(r.peer);
    if (it != last.end() && !r.paths.closed) {
      const Paths& a = *it->second;
      const Paths& b = r.paths;
      bool same = a.selected == b.selected && a.paths.size() == b.paths.size();
      for (std::size_t i = 0; same && i < a.paths.size(); ++i)
        same = a.paths[i].id == b.paths[i].id && a.paths[i].direct == b.paths[i].direct &&
               a.paths[i].packet_size == b.paths[i].packet_size;
      EXPECT_FALSE(same) << "version " << b.version << " changed nothing";
      EXPECT_GT(b.version, a.version);
    }
    last[r.peer] = &r.paths;
  }
}

struct Pairing {
  World w;
  int client = -1, server = -1;
  int client_nat = -1, server_nat = -1;
  ConnId client_conn = 0, server_conn = 0;

  Pairing(std::uint64_t seed, std::optional<NatConfig> cnat, std::optional<NatConfig> snat, LinkConfig link = {})
      : w(seed) {
    if (cnat) client_nat = w.add_nat(*cnat, link);
    if (snat) server_nat = w.add_nat(*snat, link);
    client = w.add_node("visitor", client_nat, link);
    server = w.add_node("host", server_nat, link);
    w.watch_agreement(client, server);
    w.run_for(1s);  // STUN answers arrive
  }
  void connect() { std::tie(client_conn, server_conn) = w.connect(client, server); }
  bool both_direct() const { return w.direct(client, server) && w.direct(server, client); }
  // Runs until both sides use one direct path; returns how long that took, or nothing.
  std::optional<Duration> until_direct(Duration limit) {
    const TimePoint t0 = w.now();
    w.run_for(limit, [&] { return both_direct() && w.agree(client, server); });
    if (!both_direct()) return std::nullopt;
    return w.now() - t0;
  }
};

struct NatCase {
  const char* name;
  NatConfig client, server;
};

TEST(DiscoveryScenario, DirectPathThroughTwoConeNats) {
  const NatCase cases[] = {
      {"port-restricted cone, dropping", cone_nat(), cone_nat()},
      {"Linux conntrack, accepting strays", linux_nat(), linux_nat()},
      {"address-restricted",
       {Mapping::EndpointIndependent, Filtering::AddressDependent, Unsolicited::Drop},
       {Mapping::EndpointIndependent, Filtering::AddressDependent, Unsolicited::Drop}},
      {"full cone and Linux",
       {Mapping::EndpointIndependent, Filtering::EndpointIndependent, Unsolicited::Drop},
       linux_nat()},
      {"symmetric visitor, full-cone host",
       symmetric_nat(),
       {Mapping::EndpointIndependent, Filtering::EndpointIndependent, Unsolicited::Drop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pairing p(11, c.client, c.server);
    const TimePoint t0 = p.w.now();
    p.connect();
    auto took = p.until_direct(30s);
    ASSERT_TRUE(took.has_value());
    std::printf("[ measure  ] %s: both direct %lld ms after connect\n", c.name, ms(*took));
    // The client uses the server's public mapping, the server the client's: one path seen from both ends.
    auto cs = p.w.selected(p.client, p.server);
    auto sc = p.w.selected(p.server, p.client);
    ASSERT_TRUE(cs && sc);
    EXPECT_TRUE(p.w.agree(p.client, p.server));
    EXPECT_NE(cs->id, RELAY_PATH_ID);
    EXPECT_TRUE(cs->rtt.has_value());
    // And it stays: keep-alives hold the mappings open for a few minutes.
    p.w.run_for(180s);
    EXPECT_TRUE(p.both_direct());
    EXPECT_TRUE(p.w.agree(p.client, p.server));
    EXPECT_EQ(p.w.selected(p.client, p.server)->id, cs->id);
    EXPECT_LT(p.w.longest_disagreement(p.client, p.server), 3s);
    expect_versions_show_changes(p.w, p.client);
    expect_versions_show_changes(p.w, p.server);
    (void)t0;
  }
}

TEST(DiscoveryScenario, TwoSymmetricNatsStayOnTheRelay) {
  Pairing p(12, symmetric_nat(), symmetric_nat());
  p.connect();
  p.w.run_for(5s);
  const std::uint64_t early = p.w.udp_sent(p.client) + p.w.udp_sent(p.server);
  p.w.run_for(300s);
  for (int side : {p.client, p.server}) {
    auto sel = p.w.selected(side, side == p.client ? p.server : p.client);
    ASSERT_TRUE(sel.has_value());
    EXPECT_TRUE(sel->is_relay());
    auto paths = p.w.paths(side, side == p.client ? p.server : p.client);
    ASSERT_EQ(paths->paths.size(), 1u);  // the relay path only
    EXPECT_EQ(paths->paths[0].id, RELAY_PATH_ID);
  }
  EXPECT_LT(p.w.longest_disagreement(p.client, p.server), 1s);
  // Candidates that never answer go quiet: after the first minute, a couple of rounds per minute at most.
  const std::uint64_t later = p.w.udp_sent(p.client) + p.w.udp_sent(p.server) - early;
  std::printf("[ measure  ] symmetric NATs: %llu datagrams in 300 s after the first 5 s\n",
              static_cast<unsigned long long>(later));
  EXPECT_LT(later, 300u);
}

TEST(DiscoveryScenario, CutPathFallsToTheRelayAndComesBack) {
  Pairing p(13, cone_nat(), cone_nat());
  p.w.set_app_traffic(100ms);
  p.connect();
  ASSERT_TRUE(p.until_direct(10s));
  p.w.run_for(20s);
  const PathId first = p.w.selected(p.client, p.server)->id;

  p.w.set_blocked(p.client, p.server, true);
  const TimePoint cut = p.w.now();
  p.w.run_for(20s, [&] { return !p.w.direct(p.client, p.server) && !p.w.direct(p.server, p.client); });
  const Duration lost = p.w.now() - cut;
  std::printf("[ measure  ] cut: both on the relay %lld ms after the cut\n", ms(lost));
  EXPECT_GE(lost, 5s);
  EXPECT_LE(lost, 7s);
  EXPECT_TRUE(p.w.selected(p.client, p.server)->is_relay());
  EXPECT_TRUE(p.w.selected(p.server, p.client)->is_relay());
  // The lost path leaves the list; only the relay path remains.
  EXPECT_EQ(p.w.paths(p.client, p.server)->paths.size(), 1u);

  p.w.run_for(30s);
  EXPECT_FALSE(p.w.direct(p.client, p.server));
  p.w.set_blocked(p.client, p.server, false);
  auto back = p.until_direct(120s);
  ASSERT_TRUE(back.has_value());
  std::printf("[ measure  ] restore after 30 s cut: both direct again %lld ms later\n", ms(*back));
  // The same address keeps its id.
  EXPECT_EQ(p.w.selected(p.client, p.server)->id, first);
  EXPECT_LT(p.w.longest_disagreement(p.client, p.server), 3s);
  expect_versions_show_changes(p.w, p.client);
  expect_versions_show_changes(p.w, p.server);
}

TEST(DiscoveryScenario, ShortCutIsBridgedWithoutLosingThePath) {
  Pairing p(14, cone_nat(), cone_nat());
  p.w.set_app_traffic(100ms);
  p.connect();
  ASSERT_TRUE(p.until_direct(10s));
  p.w.run_for(2s);  // the path's larger packet size is proven
  const std::size_t versions = p.w.history(p.client).size();
  p.w.set_blocked(p.client, p.server, true);
  p.w.run_for(4s);
  p.w.set_blocked(p.client, p.server, false);
  p.w.run_for(30s);
  EXPECT_TRUE(p.both_direct());
  EXPECT_EQ(p.w.history(p.client).size(), versions);
}

TEST(DiscoveryScenario, DirectPathsCarryTheLargestPacketSizeTheirLinksTake) {
  const struct {
    std::size_t mtu;
    std::size_t packet_size;
  } cases[] = {{1500, MAX_PACKET_SIZE}, {1440, 1400}, {1300, BASE_PACKET_SIZE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mtu);
    Pairing p(19, cone_nat(), cone_nat(), LinkConfig{20ms, 0ms, 0, c.mtu});
    p.w.set_app_traffic(100ms);
    p.connect();
    ASSERT_TRUE(p.until_direct(10s));
    p.w.run_for(30s);
    ASSERT_TRUE(p.both_direct());
    EXPECT_EQ(p.w.selected(p.client, p.server)->packet_size, c.packet_size);
    EXPECT_EQ(p.w.selected(p.server, p.client)->packet_size, c.packet_size);
    if (c.packet_size != MAX_PACKET_SIZE) continue;

    // The route changes under a running connection and takes smaller packets only (small ones, like QUIC's
    // acknowledgements, still pass): both sides fall back to the base size and keep the path.
    p.w.link(p.client).mtu = 1300;
    p.w.run_for(60s);
    EXPECT_TRUE(p.both_direct());
    EXPECT_EQ(p.w.selected(p.client, p.server)->packet_size, BASE_PACKET_SIZE);
    EXPECT_EQ(p.w.selected(p.server, p.client)->packet_size, BASE_PACKET_SIZE);
    EXPECT_TRUE(p.w.agree(p.client, p.server));
  }
}

TEST(DiscoveryScenario, NatRebindingMovesThePath) {
  // A visitor behind a NAT that forgets its mappings (a router reboot); the host is reachable directly.
  Pairing p(15, cone_nat(), std::nullopt);
  p.w.set_app_traffic(100ms);
  p.connect();
  ASSERT_TRUE(p.until_direct(10s));
  const auto before = p.w.selected(p.server, p.client);
  ASSERT_TRUE(before && before->direct);

  p.w.rebind_nat(p.client_nat);
  const TimePoint t0 = p.w.now();
  p.w.run_for(20s, [&] {
    auto s = p.w.selected(p.server, p.client);
    return s && s->direct && *s->direct != *before->direct && p.w.agree(p.client, p.server);
  });
  auto after = p.w.selected(p.server, p.client);
  ASSERT_TRUE(after && after->direct);
  EXPECT_NE(*after->direct, *before->direct);
  EXPECT_NE(after->id, before->id);
  std::printf("[ measure  ] rebinding: host on the new mapping %lld ms later\n", ms(p.w.now() - t0));
  EXPECT_LT(p.w.now() - t0, 3s);
  // The old mapping times out of the host's list.
  p.w.run_for(30s);
  const auto host_paths = p.w.paths(p.server, p.client);
  ASSERT_TRUE(host_paths.has_value());
  for (const auto& path : host_paths->paths) EXPECT_NE(path.direct, before->direct);
  EXPECT_TRUE(p.w.agree(p.client, p.server));
  EXPECT_TRUE(p.w.direct(p.client, p.server));
}

TEST(DiscoveryScenario, NatRebindingBehindTwoRestrictedNats) {
  // Neither side accepts the visitor's new mapping until the visitor's periodic STUN run announces it.
  Pairing p(19, cone_nat(), cone_nat());
  p.w.set_app_traffic(100ms);
  p.connect();
  ASSERT_TRUE(p.until_direct(10s));
  const auto before = p.w.selected(p.server, p.client);
  p.w.rebind_nat(p.client_nat);
  const TimePoint t0 = p.w.now();
  p.w.run_for(60s, [&] {
    auto s = p.w.selected(p.server, p.client);
    return s && s->direct && *s->direct != *before->direct && p.w.agree(p.client, p.server);
  });
  auto after = p.w.selected(p.server, p.client);
  ASSERT_TRUE(after && after->direct);
  EXPECT_NE(*after->direct, *before->direct);
  EXPECT_TRUE(p.w.agree(p.client, p.server));
  std::printf("[ measure  ] rebinding behind two restricted NATs: direct again %lld ms later\n", ms(p.w.now() - t0));
  EXPECT_LT(p.w.now() - t0, 35s);  // at most one STUN interval (25 s) and a round
  EXPECT_LT(p.w.longest_disagreement(p.client, p.server), 7s);
}

// Linux NATs that confirm a conntrack entry for a stray inbound packet: when the host's first packet reaches the
// visitor's router before the visitor's own packet left, the visitor's mapping towards the host moves to another
// port and the two sides miss each other, every time they start over.
TEST(DiscoveryScenario, LowTtlProbeAvoidsTheConntrackRace) {
  for (bool probe : {true, false}) {
    SCOPED_TRACE(probe ? "with the low-TTL probe" : "without it");
    World w(16);
    Config config;
    if (!probe) config.timing.probe_ttl = 0;
    const int cn = w.add_nat(linux_nat());
    const int sn = w.add_nat(linux_nat());
    const int client = w.add_node("visitor", cn, {}, config);
    const int server = w.add_node("host", sn, {}, config);
    w.set_relay_delay(60ms);
    w.run_for(1s);
    w.connect(client, server);
    const TimePoint t0 = w.now();
    w.run_for(200s, [&] { return w.direct(client, server) && w.direct(server, client); });
    const bool direct = w.direct(client, server) && w.direct(server, client);
    EXPECT_EQ(direct, probe);
    if (probe) {
      std::printf("[ measure  ] conntrack race with the probe: direct after %lld ms\n", ms(w.now() - t0));
      EXPECT_LT(w.now() - t0, 2s);
    }
  }
}

TEST(DiscoveryScenario, SpoofedReplayedAndReflectedMessagesChangeNothing) {
  Pairing p(17, cone_nat(), cone_nat());
  p.w.set_app_traffic(100ms);
  p.connect();
  ASSERT_TRUE(p.until_direct(10s));
  p.w.run_for(10s);
  const std::size_t client_versions = p.w.history(p.client).size();
  const std::size_t server_versions = p.w.history(p.server).size();
  const auto client_paths = p.w.paths(p.client, p.server);
  const auto server_paths = p.w.paths(p.server, p.client);

  const UdpAddr attacker(boost::asio::ip::make_address("203.0.113.200"), 666);
  const std::vector<EndpointId> ids{p.w.id(p.client), p.w.id(p.server)};
  auto with_sender = [](std::vector<std::uint8_t> b, const EndpointId& id) {
    std::copy(id.bytes().begin(), id.bytes().end(), b.begin() + MAGIC.size() + 1);
    return b;
  };
  // An on-path observer copies every discovery packet it sees: from its own address, straight back to the
  // sender, and back to the sender under either id.
  p.w.set_observer([&](const Packet& pk) {
    if (classify_datagram(pk.bytes) != DatagramKind::Discovery) return;
    p.w.inject(Packet{attacker, pk.dst, pk.bytes});
    p.w.inject(Packet{pk.dst, pk.src, pk.bytes});
    for (const auto& id : ids) p.w.inject(Packet{pk.dst, pk.src, with_sender(pk.bytes, id)});
  });
  // A stranger with a key of its own, claiming the peers' addresses.
  const SecretKey stranger_key = key_from_seed(4242);
  SeededRandom stranger_random(1);
  Sealer stranger(stranger_key, stranger_random);
  const UdpAddr client_pub = *p.w.selected(p.server, p.client)->direct;
  const UdpAddr server_pub = *p.w.selected(p.client, p.server)->direct;
  for (int i = 0; i < 50; ++i) {
    const Duration at = i * 400ms;
    TxId tx{};
    stranger_random.fill(tx);
    for (const auto& [to_id, to, from] :
         {std::tuple{ids[1], server_pub, client_pub}, {ids[0], client_pub, server_pub}}) {
      p.w.inject(Packet{from, to, stranger.seal(to_id, Message{tx, Ping{true, 1}})}, at);
      p.w.inject(Packet{from, to, stranger.seal(to_id, Message{tx, Pong{from}})}, at);
      p.w.inject(Packet{from, to, stranger.seal(to_id, Message{tx, Candidates{{attacker}}})}, at);
      // Sealed by the stranger, claiming to be the peer: does not open.
      p.w.inject(Packet{from, to, with_sender(stranger.seal(to_id, Message{tx, Ping{true, 1}}), ids[to_id == ids[0]])},
                 at);
      std::vector<std::uint8_t> junk(150);
      stranger_random.fill(junk);
      std::copy(MAGIC.begin(), MAGIC.end(), junk.begin());
      junk[MAGIC.size()] = WIRE_VERSION;
      p.w.inject(Packet{from, to, junk}, at);
    }
  }
  p.w.run_for(10s);
  p.w.set_observer({});
  // Later replays of everything seen so far, from the original sources and from the attacker.
  const std::vector<Packet> seen = p.w.tap();
  for (const Duration later : {1s, 6s, 30s}) {
    for (const auto& pk : seen) {
      if (classify_datagram(pk.bytes) != DatagramKind::Discovery) continue;
      p.w.inject(Packet{pk.src, pk.dst, pk.bytes}, later);
      p.w.inject(Packet{attacker, pk.dst, pk.bytes}, later);
    }
  }
  p.w.run_for(40s);

  EXPECT_EQ(p.w.history(p.client).size(), client_versions);
  EXPECT_EQ(p.w.history(p.server).size(), server_versions);
  EXPECT_EQ(p.w.paths(p.client, p.server)->version, client_paths->version);
  EXPECT_EQ(p.w.paths(p.server, p.client)->version, server_paths->version);
  EXPECT_TRUE(p.both_direct());
  EXPECT_TRUE(p.w.agree(p.client, p.server));
}

// Random networks: lossy, jittery links, assorted NATs, slow or fast relays. Each run must end with both sides on
// one path (direct or relay) and never disagree for long on the way.
TEST(DiscoveryScenario, RandomLossyNetworksConvergeAndAgree) {
  const std::vector<std::pair<const char*, std::optional<NatConfig>>> kinds{
      {"public", std::nullopt},
      {"cone", cone_nat()},
      {"linux", linux_nat()},
      {"address", NatConfig{Mapping::EndpointIndependent, Filtering::AddressDependent, Unsolicited::Drop}},
      {"full", NatConfig{Mapping::EndpointIndependent, Filtering::EndpointIndependent, Unsolicited::Claim}},
      {"symmetric", symmetric_nat()},
  };
  constexpr Duration BOUND = 10s;
  Duration worst{};
  Duration worst_total{};
  int direct_runs = 0;
  std::vector<long long> times;
  const char* only = std::getenv("SIM_SEED");
  for (std::uint64_t seed = 0; seed < 100; ++seed) {
    if (only && std::to_string(seed) != only) continue;
    std::mt19937_64 rng(seed * 7919 + 1);
    auto pick = [&](std::uint64_t n) { return rng() % n; };
    const auto& ck = kinds[pick(kinds.size())];
    const auto& sk = kinds[pick(kinds.size())];
    LinkConfig link;
    link.delay = std::chrono::milliseconds(5 + pick(60));
    link.jitter = std::chrono::milliseconds(pick(20));
    link.loss = static_cast<double>(pick(101)) / 1000.0;  // up to 10 %
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ": " << ck.first << "/" << sk.first << ", delay "
                                      << ms(link.delay) << " ms, loss " << link.loss);
    World w(seed);
    w.set_trace(only != nullptr);
    // The random link sits between each side's edge and the core; a NATed node reaches its router at once.
    const LinkConfig lan{1ms, 0ms, 0};
    const int cn = ck.second ? w.add_nat(*ck.second, link) : -1;
    const int sn = sk.second ? w.add_nat(*sk.second, link) : -1;
    const int client = w.add_node("visitor", cn, cn >= 0 ? lan : link);
    const int server = w.add_node("host", sn, sn >= 0 ? lan : link);
    w.set_relay_delay(std::chrono::milliseconds(10 + pick(90)));
    if (pick(2)) w.set_app_traffic(std::chrono::milliseconds(50 + pick(200)));
    w.watch_agreement(client, server);
    w.run_for(1s);
    w.connect(client, server);
    const TimePoint t0 = w.now();
    std::optional<Duration> direct_after;
    w.run_for(120s, [&] {
      if (!direct_after && w.direct(client, server) && w.direct(server, client) && w.agree(client, server))
        direct_after = w.now() - t0;
      return false;
    });
    const Duration longest = w.longest_disagreement(client, server);
    worst = std::max(worst, longest);
    worst_total = std::max(worst_total, w.total_disagreement(client, server));
    EXPECT_LE(longest, BOUND);
    // Mostly in agreement, with short stretches where one side has seen a change the other has not yet.
    EXPECT_LE(w.total_disagreement(client, server), 12s);
    // A port-randomising NAT can be punched only from a side that does not filter by port.
    auto open = [](const std::string& k) { return k == "public" || k == "full" || k == "address"; };
    const bool feasible = (ck.first != std::string("symmetric") || open(sk.first)) &&
                          (sk.first != std::string("symmetric") || open(ck.first));
    EXPECT_EQ(direct_after.has_value(), feasible);
    if (direct_after && *direct_after > 10s)
      std::printf("[ measure  ] seed %llu took %lld ms to direct\n", static_cast<unsigned long long>(seed),
                  ms(*direct_after));
    if (w.direct(client, server)) ++direct_runs;
    if (direct_after) times.push_back(ms(*direct_after));
    expect_versions_show_changes(w, client);
    expect_versions_show_changes(w, server);
  }
  std::sort(times.begin(), times.end());
  ASSERT_FALSE(times.empty());
  std::printf(
      "[ measure  ] 100 random networks: %d end direct; time to direct median %lld ms, max %lld ms; "
      "longest disagreement %lld ms, most in one run %lld ms\n",
      direct_runs, times[times.size() / 2], times.back(), ms(worst), ms(worst_total));
}

TEST(DiscoveryScenario, SwitchesDirectPathsOnlyForALastingClearGain) {
  // A host with two public addresses; the second is slow at first, then becomes much faster (or barely faster).
  for (const bool clear_gain : {true, false}) {
    SCOPED_TRACE(clear_gain ? "clear gain" : "small gain");
    Pairing p(18, cone_nat(), std::nullopt, LinkConfig{10ms, 0ms, 0});
    p.w.link(p.server) = LinkConfig{40ms, 0ms, 0};
    const int fast = p.w.add_alias(p.server, LinkConfig{200ms, 0ms, 0});
    p.w.run_for(1s);
    p.connect();
    ASSERT_TRUE(p.until_direct(10s));
    p.w.run_for(2s);  // the slow alias validates as a backup
    ASSERT_EQ(p.w.paths(p.client, p.server)->paths.size(), 3u);
    const auto first = *p.w.selected(p.client, p.server);
    EXPECT_EQ(*first.direct, p.w.local_addr(p.server));

    p.w.alias_link(p.server, fast) = LinkConfig{clear_gain ? 5ms : 33ms, 0ms, 0};
    const TimePoint t0 = p.w.now();
    p.w.run_for(120s, [&] { return p.w.selected(p.client, p.server)->id != first.id; });
    const auto now_sel = *p.w.selected(p.client, p.server);
    if (clear_gain) {
      EXPECT_EQ(*now_sel.direct, p.w.alias_addr(p.server, fast));
      // A majority of the five samples fresh, at the backup rate, then the hold.
      EXPECT_GE(p.w.now() - t0, 30s);
      std::printf("[ measure  ] switch to the faster path after %lld ms\n", ms(p.w.now() - t0));
      EXPECT_TRUE(p.w.agree(p.client, p.server));
    } else {
      EXPECT_EQ(now_sel.id, first.id);
    }
    EXPECT_TRUE(p.w.direct(p.server, p.client));
  }
}

}  // namespace
}  // namespace vesk::discovery::sim
