/*
 * Drives several Discovery instances over a simulated network on one thread, with a clock that
 * moves only inside run_until. Each step there runs either the earliest queued closure or the tick
 * of the Discovery with the earliest deadline, and handle_actions turns the returned Actions into
 * new packets or history records. UDP goes from send_udp_from through the sender's router, if it
 * has one, to at_core, then through at_nat or straight to deliver, each hop as its own event.
 * Relay traffic stays in relay_send and meets no NAT, loss or blocking. Randomness comes from
 * rng_, so an extra draw changes the rest of a run.
 */
#include "sim.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace vesk::discovery::sim {
namespace {

constexpr int CORE_HOPS = 4;  // routers between two edges: a TTL-3 probe dies among them
constexpr std::uint16_t FIRST_PORT = 41000;
// Shorter than the default NatConfig timeout of 30 s, so that the periodic request keeps the
// mapping towards the STUN address alive between runs.
constexpr Duration STUN_INTERVAL = 25s;
constexpr Duration PEER_GONE_SPACING = 5s;
constexpr std::array<std::uint8_t, 4> STUN_COOKIE{0x21, 0x12, 0xa4, 0x42};

IpAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{a, b, c, d});
}

// The 0x40 bit in the first byte is what relay_send tests to tell application traffic from
// discovery messages. The sender's id follows in clear, which lets deliver report an authenticated
// peer without any cryptography.
std::vector<std::uint8_t> app_packet(const EndpointId& sender) {
  std::vector<std::uint8_t> p{0x40};
  p.insert(p.end(), sender.bytes().begin(), sender.bytes().end());
  return p;
}

}  // namespace

// Keeps the low byte of each of 32 successive draws, so equal seeds give equal keys.
SecretKey key_from_seed(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::array<std::uint8_t, 32> b{};
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return SecretKey::from_bytes(b);
}

struct World::Nat {
  // One mapping per (internal, remote) pair. With endpoint-independent mapping several flows of
  // one socket can share the same ext.
  struct Flow {
    UdpAddr internal;
    UdpAddr remote;
    std::uint16_t ext;
    TimePoint last;
  };
  // A (remote, external port) tuple taken by an unsolicited inbound packet. It forwards nothing;
  // it only stops a new flow to that remote from using that port.
  struct Claim {
    UdpAddr remote;
    std::uint16_t ext;
    TimePoint last;
  };
  NatConfig config;
  LinkConfig uplink;
  IpAddr pub;
  std::uint8_t lan;  // private network 10.<lan>.0.0/16
  std::vector<Flow> flows;
  std::vector<Claim> claims;
  // Added to the internal port to get the preferred external one: 41000 maps to 41000 at first and
  // to 42000 after one rebind_nat.
  std::uint16_t port_shift = 0;

  bool on_lan(const IpAddr& ip) const {
    if (!ip.is_v4()) return false;
    auto b = ip.to_v4().to_bytes();
    return b[0] == 10 && b[1] == lan;
  }
  // Called first by both outbound and inbound, so that neither matches a stale entry. An entry
  // idle for exactly the timeout is already gone.
  void expire(TimePoint now) {
    std::erase_if(flows, [&](const Flow& f) { return now - f.last >= config.timeout; });
    std::erase_if(claims, [&](const Claim& c) { return now - c.last >= config.timeout; });
  }
  // A port held by the same internal socket does not count as taken, because its flows to
  // different remotes may share it.
  bool port_taken(std::uint16_t port, const UdpAddr& by) const {
    return std::any_of(flows.begin(), flows.end(), [&](const Flow& f) { return f.ext == port && f.internal != by; });
  }
  bool claimed(const UdpAddr& remote, std::uint16_t port) const {
    return std::any_of(claims.begin(), claims.end(),
                       [&](const Claim& c) { return c.remote == remote && c.ext == port; });
  }
  // Draws from 1024 to 61023 until a port is free of flows and of claims for this remote. Unlike
  // port_taken alone, the last check also refuses ports of the same socket, so that every call
  // gives a port no current flow uses.
  std::uint16_t random_port(std::mt19937_64& rng, const UdpAddr& internal, const UdpAddr& remote) const {
    for (;;) {
      auto p = static_cast<std::uint16_t>(1024 + rng() % 60000);
      if (!port_taken(p, internal) && !claimed(remote, p) &&
          std::none_of(flows.begin(), flows.end(), [&](const Flow& f) { return f.ext == p; }))
        return p;
    }
  }
  // Returns the external port for a packet that leaves the LAN, creating the flow if needed. An
  // existing flow for the same pair wins before claims are looked at, so a claim can only divert a
  // flow that is not yet open.
  std::uint16_t outbound(const UdpAddr& internal, const UdpAddr& remote, TimePoint now, std::mt19937_64& rng) {
    expire(now);
    for (auto& f : flows) {
      if (f.internal == internal && f.remote == remote) {
        f.last = now;
        return f.ext;
      }
    }
    std::optional<std::uint16_t> ext;
    // Reuse the port this socket already has towards other remotes, or else try the preferred one.
    // If another socket holds that, ext stays empty and the random choice below takes over, as it
    // does at once for PortRandom.
    if (config.mapping == Mapping::EndpointIndependent) {
      for (const auto& f : flows)
        if (f.internal == internal) ext = f.ext;
      if (!ext) {
        auto preferred = static_cast<std::uint16_t>(internal.port() + port_shift);
        if (!port_taken(preferred, internal)) ext = preferred;
      }
      // The conntrack clash: the tuple this flow would use already belongs to a stray inbound packet.
      if (ext && claimed(remote, *ext)) ext.reset();
    }
    if (!ext) ext = random_port(rng, internal, remote);
    flows.push_back(Flow{internal, remote, *ext, now});
    return *ext;
  }
  // Returns the internal socket a packet from remote may reach, or nullopt if the router drops it.
  // Must run when the packet arrives at the router, since it changes the flows and claims.
  std::optional<UdpAddr> inbound(const UdpAddr& remote, std::uint16_t port, TimePoint now) {
    expire(now);
    for (auto& f : flows) {
      // Keep searching after a flow whose filter refuses the packet: another flow on the same
      // external port may have the right remote.
      if (f.ext != port) continue;
      bool pass = false;
      switch (config.filtering) {
        case Filtering::EndpointIndependent:
          pass = true;
          break;
        case Filtering::AddressDependent:
          pass = f.remote.address() == remote.address();
          break;
        case Filtering::AddressAndPortDependent:
          pass = f.remote == remote;
          break;
      }
      if (pass) {
        // Inbound traffic refreshes the mapping too, so a flow that only receives does not expire.
        f.last = now;
        return f.internal;
      }
    }
    // Reached only when no flow let the packet in. Example: a peer's probe hits port 41000 before
    // our first packet to that peer; the claim then makes outbound send our packet from a random
    // port instead of 41000.
    if (config.unsolicited == Unsolicited::Claim) {
      for (auto& c : claims) {
        if (c.remote == remote && c.ext == port) {
          c.last = now;
          return std::nullopt;
        }
      }
      claims.push_back(Claim{remote, port, now});
    }
    return std::nullopt;
  }
};

struct World::Node {
  std::string name;
  std::optional<SecretKey> key;
  EndpointId id;
  std::unique_ptr<Discovery> discovery;
  int nat = -1;
  UdpAddr local;
  LinkConfig link;
  bool relay_up = true;
  // The address last reported by the STUN responder; empty until the first answer.
  std::optional<UdpAddr> reflexive;
  // The default value lies before start_, so the first STUN run does not count as answered.
  TimePoint stun_answered{};
  std::vector<std::pair<UdpAddr, LinkConfig>> aliases;
  std::vector<PathRecord> history;
  // Filled by connect once the simulated handshake is done; app_tick sends only to the peers
  // listed here.
  std::map<ConnId, int> conns;  // live connection -> peer node
  // Counts every UDP send, STUN and application packets included, even those the link then loses.
  std::uint64_t udp_sent = 0;
  // When the relay last answered "peer gone" for each target, to limit how often it does so.
  std::map<EndpointId, TimePoint> gone_sent;
};

World::World(std::uint64_t seed) : rng_(seed) {
  // Start well after the clock's zero. With a start at zero, a default stun_answered would equal
  // the time of the first STUN run and suppress its requests.
  start_ = TimePoint{} + std::chrono::hours(1000);
  now_ = start_;
  stun_addr_ = UdpAddr(v4(192, 0, 2, 1), 3478);
}

// Defined here because Nat and Node are incomplete in the header, and destroying their unique_ptrs
// needs the full types.
World::~World() = default;

// The index fixes both networks: the first router gets public last octet 10 and LAN number 1, the
// second 11 and 2.
int World::add_nat(NatConfig config, LinkConfig uplink) {
  auto n = std::make_unique<Nat>();
  const int index = static_cast<int>(nats_.size());
  n->config = config;
  n->uplink = uplink;
  n->pub = v4(198, 51, 100, static_cast<std::uint8_t>(10 + index));
  n->lan = static_cast<std::uint8_t>(1 + index);
  nats_.push_back(std::move(n));
  return index;
}

// The router lives behind a unique_ptr, so the reference stays valid when more routers are added.
// A change applies from the next packet on.
NatConfig& World::nat_config(int nat) { return nats_.at(nat)->config; }

int World::add_node(std::string name, int nat, LinkConfig link, Config config) {
  const int index = static_cast<int>(nodes_.size());
  auto n = std::make_unique<Node>();
  n->name = std::move(name);
  // The key seed is drawn before the seed for SeededRandom; swapping the two would change every
  // seeded scenario.
  n->key = key_from_seed(rng_());
  n->id = n->key->public_id();
  n->discovery = std::make_unique<Discovery>(*n->key, config, std::make_unique<SeededRandom>(rng_()));
  n->nat = nat;
  n->link = link;
  // Each node has its own port, so two nodes behind one router prefer different external ports and
  // do not collide.
  const auto port = static_cast<std::uint16_t>(FIRST_PORT + index);
  if (nat >= 0) {
    // Hosts on a LAN are numbered from 2 in the order they were added.
    const auto hosts = std::count_if(nodes_.begin(), nodes_.end(), [&](const auto& o) { return o->nat == nat; });
    n->local = UdpAddr(v4(10, nats_.at(nat)->lan, 0, static_cast<std::uint8_t>(2 + hosts)), port);
  } else {
    n->local = UdpAddr(v4(203, 0, 113, static_cast<std::uint8_t>(10 + index)), port);
  }
  // The node must be in nodes_ before the calls below, which look it up by index.
  nodes_.push_back(std::move(n));
  handle_actions(index, nodes_[index]->discovery->relay_up(now_));
  refresh_candidates(index);
  stun(index);
  return index;
}

// At most one chain of ticks exists. If one is pending, a new interval takes effect after that
// tick; with no interval, the pending tick still sends a last round and then ends the chain.
void World::set_app_traffic(std::optional<Duration> interval) {
  app_interval_ = interval;
  if (app_interval_ && !app_scheduled_) {
    app_scheduled_ = true;
    schedule(*app_interval_, [this] { app_tick(); });
  }
}

int World::add_alias(int node, LinkConfig link) {
  Node& n = *nodes_.at(node);
  EXPECT_LT(n.nat, 0) << "only public nodes have aliases";
  const auto index = static_cast<int>(n.aliases.size());
  // Steps of 16 keep the aliases of nodes 0 to 15 apart: alias 1 of node 2 ends in 10 + 16 + 2 =
  // 28. The port is that of the main address.
  n.aliases.emplace_back(UdpAddr(v4(203, 0, 114, static_cast<std::uint8_t>(10 + 16 * index + node)), n.local.port()),
                         link);
  refresh_candidates(node);
  return index;
}
UdpAddr World::alias_addr(int node, int alias) const { return nodes_.at(node)->aliases.at(alias).first; }
// The reference points into a vector, so a later add_alias on the same node can invalidate it.
LinkConfig& World::alias_link(int node, int alias) { return nodes_.at(node)->aliases.at(alias).second; }
LinkConfig& World::link(int node) { return nodes_.at(node)->link; }

// Passes the full list each time. A public node sees its own address come back from STUN, hence
// the check that avoids listing it twice.
void World::refresh_candidates(int node) {
  Node& n = *nodes_[node];
  std::vector<UdpAddr> cands{n.local};
  for (const auto& [a, _] : n.aliases) cands.push_back(a);
  if (n.reflexive && *n.reflexive != n.local) cands.push_back(*n.reflexive);
  handle_actions(node, n.discovery->set_local_candidates(cands, now_));
}

Discovery& World::discovery(int node) { return *nodes_.at(node)->discovery; }
const EndpointId& World::id(int node) const { return nodes_.at(node)->id; }
UdpAddr World::local_addr(int node) const { return nodes_.at(node)->local; }
std::uint64_t World::udp_sent(int node) const { return nodes_.at(node)->udp_sent; }
const std::vector<PathRecord>& World::history(int node) const { return nodes_.at(node)->history; }

// The delay counts from now_. The sequence number makes events with the same time run in the order
// they were scheduled.
void World::schedule(Duration after, std::function<void()> fn) {
  queue_.push(Event{now_ + after, seq_++, std::move(fn)});
}

// The extra delay is at least 0 and below jitter, so packets on one link can overtake each other.
// Without jitter no random number is drawn.
Duration World::jittered(const LinkConfig& l) {
  Duration d = l.delay;
  if (l.jitter.count() > 0)
    d += Duration(static_cast<Duration::rep>(rng_() % static_cast<std::uint64_t>(l.jitter.count())));
  return d;
}

bool World::lost(const LinkConfig& l, const Packet& p) {
  // IPv4 and UDP headers on top of the payload; the simulated routers never fragment.
  if (p.bytes.size() + 28 > l.mtu) return true;
  // With the 28 header bytes, an MTU of 1500 carries a payload of up to 1472 bytes. Only a lossy
  // link draws a random number here.
  if (l.loss <= 0) return false;
  return std::uniform_real_distribution<double>(0, 1)(rng_) < l.loss;
}

// Carries out what a Discovery call returned and must be given the result of each such call. Sends
// only queue events, so no packet re-enters a Discovery from within this loop.
void World::handle_actions(int node, Actions actions) {
  Node& n = *nodes_[node];
  for (auto& a : actions) {
    if (auto* u = std::get_if<SendUdp>(&a)) {
      send_udp_from(node, u->to, std::move(u->bytes), u->ttl.value_or(64), u->source);
    } else if (auto* r = std::get_if<SendRelay>(&a)) {
      relay_send(node, r->to, std::move(r->bytes));
    } else {
      const auto& c = std::get<PathsChanged>(a);
      // The action only names what changed, so the paths are read back from the Discovery. The
      // version check demands that the announced state is still the current one when the action is
      // handled.
      std::optional<Paths> p =
          c.connection ? n.discovery->connection_paths(*c.connection) : n.discovery->peer_paths(c.peer);
      EXPECT_TRUE(p.has_value());
      if (!p) continue;
      EXPECT_EQ(p->version, c.version);
      n.history.push_back(PathRecord{now_, c.peer, *p});
      if (trace_) {
        std::string line =
            fmt::format("{:>9.3f} {:>8} v{} sel={} closed={}", std::chrono::duration<double>(now_ - start_).count(),
                        n.name, p->version, p->selected ? std::to_string(*p->selected) : "-", p->closed);
        for (const auto& path : p->paths)
          line += fmt::format(
              " [{} {}]", path.id,
              path.direct ? path.direct->address().to_string() + ":" + std::to_string(path.direct->port()) : "relay");
        std::printf("%s\n", line.c_str());
      }
    }
  }
}

void World::send_udp_from(int node, UdpAddr to, std::vector<std::uint8_t> bytes, int ttl,
                          std::optional<IpAddr> source) {
  Node& n = *nodes_[node];
  ++n.udp_sent;
  if (trace_ && std::getenv("SIM_PACKETS"))
    std::printf("%9.3f %8s send %zu bytes to %s:%u ttl %d\n", std::chrono::duration<double>(now_ - start_).count(),
                n.name.c_str(), bytes.size(), to.address().to_string().c_str(), to.port(), ttl);
  Packet p{n.local, to, std::move(bytes), ttl};
  if (n.nat < 0) {
    const LinkConfig* link = &n.link;
    // A packet leaves through an alias only if source names that alias; otherwise it uses the main
    // address and link.
    for (const auto& [a, l] : n.aliases) {
      if (source && a.address() == *source) {
        p.src = a;
        link = &l;
      }
    }
    if (lost(*link, p)) return;
    schedule(jittered(*link), [this, p = std::move(p)]() mutable { at_core(std::move(p)); });
    return;
  }
  if (lost(n.link, p)) return;
  const int nat_index = n.nat;
  schedule(jittered(n.link), [this, nat_index, p = std::move(p)]() mutable {
    Nat& nat = *nats_[nat_index];
    // LAN traffic goes from host to host with its private addresses. It uses up no hop, opens no
    // mapping and does not appear in the tap; an unknown LAN address is dropped.
    if (nat.on_lan(p.dst.address())) {
      for (std::size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i]->nat == nat_index && nodes_[i]->local == p.dst) {
          const int to = static_cast<int>(i);
          if (lost(nodes_[i]->link, p)) return;
          schedule(jittered(nodes_[i]->link), [this, to, p = std::move(p)]() mutable { deliver(to, std::move(p)); });
          return;
        }
      }
      return;
    }
    // The router forwards only what still has hops left, and maps only what it forwards.
    if (--p.ttl <= 0) return;
    // The mapping opens before the uplink can lose the packet and before the core checks its TTL.
    // A probe with TTL 3 therefore opens the router's port even though it dies in the core.
    p.src = UdpAddr(nat.pub, nat.outbound(p.src, p.dst, now_, rng_));
    if (lost(nat.uplink, p)) return;
    schedule(jittered(nat.uplink), [this, p = std::move(p)]() mutable { at_core(std::move(p)); });
  });
}

// Enters at the core, past any sender link or router. From there TTL, blocking, NAT filtering and
// link loss apply as usual.
void World::inject(Packet p, Duration delay) {
  p.injected = true;
  schedule(delay, [this, p = std::move(p)]() mutable { at_core(std::move(p)); });
}

void World::at_core(Packet p) {
  if (!p.injected) {
    // Recorded before the TTL and blocking checks, so the tap also holds packets that get no
    // further.
    tap_.push_back(p);
    if (observer_) observer_(p);
  }
  p.ttl -= CORE_HOPS;
  if (p.ttl <= 0) return;
  for (const auto& [a, b] : blocked_)
    if ((p.src.address() == a && p.dst.address() == b) || (p.src.address() == b && p.dst.address() == a)) return;
  // The reply is 26 bytes: 8 of header, the 12 bytes of transaction id copied from the request,
  // then 4 of address and 2 of port, high byte first. deliver expects exactly this layout, so
  // change both together.
  if (p.dst == stun_addr_) {
    if (p.bytes.size() < 20) return;
    Packet reply{stun_addr_, p.src, {0x01, 0x01, 0x00, 0x00}, 64};
    reply.bytes.insert(reply.bytes.end(), STUN_COOKIE.begin(), STUN_COOKIE.end());
    reply.bytes.insert(reply.bytes.end(), p.bytes.begin() + 8, p.bytes.begin() + 20);
    auto ip = p.src.address().to_v4().to_bytes();
    reply.bytes.insert(reply.bytes.end(), ip.begin(), ip.end());
    reply.bytes.push_back(static_cast<std::uint8_t>(p.src.port() >> 8));
    reply.bytes.push_back(static_cast<std::uint8_t>(p.src.port()));
    // The reply crosses the core like any packet, and so has to pass the NAT's filter on its way
    // back.
    schedule(5ms, [this, reply = std::move(reply)]() mutable { at_core(std::move(reply)); });
    return;
  }
  for (std::size_t i = 0; i < nats_.size(); ++i) {
    // Only the address is compared; which host gets the packet depends on the port and is settled
    // when it reaches the router.
    if (nats_[i]->pub == p.dst.address()) {
      if (lost(nats_[i]->uplink, p)) return;
      const int nat = static_cast<int>(i);
      schedule(jittered(nats_[i]->uplink), [this, nat, p = std::move(p)]() mutable { at_nat(nat, std::move(p)); });
      return;
    }
  }
  // Public nodes match on address and port. Nodes behind a router are skipped, so a packet to a
  // private address from elsewhere ends here.
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i]->nat >= 0) continue;
    const LinkConfig* link = nodes_[i]->local == p.dst ? &nodes_[i]->link : nullptr;
    for (const auto& [a, l] : nodes_[i]->aliases)
      if (a == p.dst) link = &l;
    if (!link) continue;
    if (lost(*link, p)) return;
    const int to = static_cast<int>(i);
    schedule(jittered(*link), [this, to, p = std::move(p)]() mutable { deliver(to, std::move(p)); });
    return;
  }
}

void World::at_nat(int nat_index, Packet p) {
  Nat& nat = *nats_[nat_index];
  auto internal = nat.inbound(p.src, p.dst.port(), now_);
  // inbound runs before the hop is counted: a packet that arrives with TTL 1 dies at the router
  // but still refreshes a flow or leaves a claim.
  if (!internal || --p.ttl <= 0) return;
  p.dst = *internal;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i]->nat == nat_index && nodes_[i]->local == *internal) {
      if (lost(nodes_[i]->link, p)) return;
      const int to = static_cast<int>(i);
      schedule(jittered(nodes_[i]->link), [this, to, p = std::move(p)]() mutable { deliver(to, std::move(p)); });
      return;
    }
  }
}

void World::deliver(int node, Packet p) {
  Node& n = *nodes_[node];
  if (trace_ && std::getenv("SIM_PACKETS"))
    std::printf("%9.3f %8s recv %zu bytes from %s:%u\n", std::chrono::duration<double>(now_ - start_).count(),
                n.name.c_str(), p.bytes.size(), p.src.address().to_string().c_str(), p.src.port());
  switch (classify_datagram(p.bytes)) {
    case DatagramKind::Discovery:
      handle_actions(node, n.discovery->on_udp(p.src, p.bytes, now_, p.dst.address()));
      break;
    case DatagramKind::Quic: {
      // Only packets built by app_packet have this size.
      if (p.bytes.size() != 1 + EndpointId::SIZE) return;
      auto sender = EndpointId::from_bytes(std::span(p.bytes).subspan(1));
      if (sender.ok()) handle_actions(node, n.discovery->on_quic_authenticated(*sender, p.src, now_));
      break;
    }
    case DatagramKind::Stun: {
      if (p.src != stun_addr_ || p.bytes.size() != 26) return;
      auto b = std::span(p.bytes).subspan(20);
      // Port 41000 arrives as 0xA0, 0x28 and is put together again as 0xA028.
      UdpAddr observed(v4(b[0], b[1], b[2], b[3]), static_cast<std::uint16_t>((b[4] << 8) | b[5]));
      n.stun_answered = now_;
      // Publish candidates only on a change; the regular repeats of the same answer cause no work
      // for the Discovery.
      if (n.reflexive != observed) {
        n.reflexive = observed;
        refresh_candidates(node);
      }
      break;
    }
    case DatagramKind::Unknown:
      break;
  }
}

void World::stun(int node) {
  // Like a STUN client: retransmit with back-off until an answer comes, then run again later.
  const TimePoint asked = now_;
  Duration wait = 500ms;
  Duration at{};
  // Requests go out 0, 0.5, 1.5, 3.5 and 7.5 s after the start of the run; once an answer has
  // come, the remaining ones do nothing.
  for (int attempt = 0; attempt < 5; ++attempt) {
    schedule(at, [this, node, asked] {
      if (nodes_[node]->stun_answered >= asked) return;
      std::vector<std::uint8_t> req{0x00, 0x01, 0x00, 0x00};
      req.insert(req.end(), STUN_COOKIE.begin(), STUN_COOKIE.end());
      for (int i = 0; i < 12; ++i) req.push_back(static_cast<std::uint8_t>(rng_()));
      send_udp_from(node, stun_addr_, std::move(req), 64);
    });
    at += wait;
    wait *= 2;
  }
  // Each run schedules the next, so the queue never empties once a node exists and run_until has
  // to stop by time or condition.
  schedule(STUN_INTERVAL, [this, node] { stun(node); });
}

// Two hops of relay_delay_ each, to the relay and on to the target. The target is looked up when
// the message reaches the relay, and its link is checked again on arrival, so a link that drops
// meanwhile loses the message.
void World::relay_send(int from, const EndpointId& to, std::vector<std::uint8_t> bytes) {
  if (!nodes_[from]->relay_up) return;
  const EndpointId from_id = nodes_[from]->id;
  schedule(relay_delay_, [this, from, from_id, to, bytes = std::move(bytes)]() mutable {
    auto target = node_by_id(to);
    if (!target || !nodes_[*target]->relay_up) {
      Node& f = *nodes_[from];
      auto last = f.gone_sent.find(to);
      // A sender hears about the same target at most once every 5 s, however many messages it
      // sends there.
      if (last != f.gone_sent.end() && now_ - last->second < PEER_GONE_SPACING) return;
      f.gone_sent[to] = now_;
      schedule(relay_delay_, [this, from, to] {
        if (nodes_[from]->relay_up) handle_actions(from, nodes_[from]->discovery->relay_peer_gone(to, now_));
      });
      return;
    }
    const int t = *target;
    schedule(relay_delay_, [this, t, from_id, bytes = std::move(bytes)] {
      Node& n = *nodes_[t];
      if (!n.relay_up) return;
      // Application traffic that came over the relay has no UDP source address, hence nullopt. A
      // discovery message must not have this bit set in its first byte, or it would be taken for
      // application traffic.
      if (!bytes.empty() && (bytes[0] & 0x40)) {
        handle_actions(t, n.discovery->on_quic_authenticated(from_id, std::nullopt, now_));
      } else {
        handle_actions(t, n.discovery->on_relay(from_id, bytes, now_));
      }
    });
  });
}

void World::set_relay(int node, bool up) {
  Node& n = *nodes_.at(node);
  n.relay_up = up;
  handle_actions(node, up ? n.discovery->relay_up(now_) : n.discovery->relay_down(now_));
}

// The ids are returned at once, but each Discovery learns of its connection only later: with the
// default delay of 30 ms, after 120 ms on the client and 180 ms on the server. Ids come in pairs:
// 1 and 2, then 3 and 4.
std::pair<ConnId, ConnId> World::connect(int client, int server, std::optional<UdpAddr> known_direct) {
  const ConnId c = next_conn_++;
  const ConnId s = next_conn_++;
  const EndpointId cid = nodes_.at(client)->id;
  const EndpointId sid = nodes_.at(server)->id;
  schedule(4 * relay_delay_, [=, this] {
    nodes_[client]->conns[c] = server;
    handle_actions(client, nodes_[client]->discovery->connection_started(c, sid, Role::Client, known_direct, now_));
  });
  schedule(6 * relay_delay_, [=, this] {
    nodes_[server]->conns[s] = client;
    handle_actions(server, nodes_[server]->discovery->connection_started(s, cid, Role::Server, std::nullopt, now_));
  });
  return {c, s};
}

// Ends one side only; the peer's connection has its own id and needs its own call.
void World::disconnect(int node, ConnId conn) {
  nodes_.at(node)->conns.erase(conn);
  handle_actions(node, nodes_[node]->discovery->connection_ended(conn, now_));
}

void World::app_tick() {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    Node& n = *nodes_[i];
    // A set, so that several connections to one peer still give one packet per tick.
    std::set<int> peers;
    for (const auto& [_, peer] : n.conns) peers.insert(peer);
    for (int peer : peers) {
      auto sel = n.discovery->selected_path(nodes_[peer]->id);
      if (!sel) continue;
      if (sel->direct) {
        send_udp_from(static_cast<int>(i), *sel->direct, app_packet(n.id), 64);
      } else {
        relay_send(static_cast<int>(i), nodes_[peer]->id, app_packet(n.id));
      }
    }
  }
  if (app_interval_) {
    schedule(*app_interval_, [this] { app_tick(); });
  } else {
    // Lets a later set_app_traffic start a new chain.
    app_scheduled_ = false;
  }
}

// Blocks by address, so it affects all nodes behind the same router, while aliases stay reachable.
// Lift a block with a and b in the order used to set it, as the pair is compared in order.
void World::set_blocked(int a, int b, bool blocked) {
  auto pub = [&](int n) { return nodes_.at(n)->nat >= 0 ? nats_[nodes_[n]->nat]->pub : nodes_[n]->local.address(); };
  const std::pair<IpAddr, IpAddr> key{pub(a), pub(b)};
  std::erase(blocked_, key);
  if (blocked) blocked_.push_back(key);
}

// Claims go too, and the shift adds up over repeated calls. The nodes are not told; they notice
// only through their traffic.
void World::rebind_nat(int nat) {
  Nat& n = *nats_.at(nat);
  n.flows.clear();
  n.claims.clear();
  n.port_shift = static_cast<std::uint16_t>(n.port_shift + 1000);
}

std::optional<int> World::node_by_id(const EndpointId& id) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i]->id == id) return static_cast<int>(i);
  return std::nullopt;
}

// Finds the node a destination leads to by reading the router's flows, without applying its
// filter. Changes nothing, so asking does not disturb the run.
std::optional<int> World::route(const UdpAddr& dst) const {
  for (std::size_t k = 0; k < nats_.size(); ++k) {
    if (nats_[k]->pub != dst.address()) continue;
    for (const auto& f : nats_[k]->flows) {
      if (f.ext != dst.port()) continue;
      for (std::size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i]->nat == static_cast<int>(k) && nodes_[i]->local == f.internal) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i]->local == dst) return static_cast<int>(i);
    for (const auto& [a, _] : nodes_[i]->aliases)
      if (a == dst) return static_cast<int>(i);
  }
  return std::nullopt;
}

// The source address dst would see on packets from node, or nullopt if its router has no mapping
// for exactly that destination.
std::optional<UdpAddr> World::seen_source(int node, const UdpAddr& dst) const {
  const Node& n = *nodes_.at(node);
  if (n.nat < 0) return n.local;
  const Nat& nat = *nats_[n.nat];
  if (nat.on_lan(dst.address())) return n.local;
  for (const auto& f : nat.flows)
    if (f.internal == n.local && f.remote == dst) return UdpAddr(nat.pub, f.ext);
  return std::nullopt;
}

std::optional<Paths> World::paths(int node, int peer) const {
  return nodes_.at(node)->discovery->peer_paths(nodes_.at(peer)->id);
}

std::optional<Path> World::selected(int node, int peer) const {
  return nodes_.at(node)->discovery->selected_path(nodes_.at(peer)->id);
}

bool World::direct(int node, int peer) const {
  auto s = selected(node, peer);
  return s && s->direct.has_value();
}

// With no selection on either side they agree; with one on just one side they do not. A direct
// path counts only if each address leads to the other node and matches the source the other side
// sees. A node with aliases has to be passed as b, since only b may answer from another address.
bool World::agree(int a, int b) const {
  auto sa = selected(a, b);
  auto sb = selected(b, a);
  if (!sa || !sb) return !sa && !sb;
  if (sa->is_relay() || sb->is_relay()) return sa->is_relay() && sb->is_relay();
  if (route(*sa->direct) != b || route(*sb->direct) != a || seen_source(a, *sa->direct) != *sb->direct) return false;
  // A multi-homed node answers from whichever of its addresses it was reached at.
  return seen_source(b, *sb->direct) == *sa->direct || !nodes_[b]->aliases.empty();
}

// Durations are found again by the same a and b in the same order; a pair that is not watched
// reports zero.
void World::watch_agreement(int a, int b) { pairs_.push_back(Pair{a, b, std::nullopt, Duration{}, Duration{}}); }

Duration World::total_disagreement(int a, int b) const {
  for (const auto& p : pairs_) {
    if (p.a != a || p.b != b) continue;
    // A stretch still open counts up to now: if it began 1.5 s ago, 1.5 s are added to the
    // finished ones.
    return p.total + (p.since ? now_ - *p.since : Duration{});
  }
  return Duration{};
}

Duration World::longest_disagreement(int a, int b) const {
  for (const auto& p : pairs_) {
    if (p.a != a || p.b != b) continue;
    Duration d = p.longest;
    if (p.since) d = std::max(d, now_ - *p.since);
    return d;
  }
  return Duration{};
}

// Runs after every step of run_until, so a stretch begins and ends at the time of the step that
// showed the change.
void World::sample_agreement() {
  for (auto& p : pairs_) {
    const bool ok = agree(p.a, p.b);
    if (!ok && !p.since) p.since = now_;
    if (ok && p.since) {
      p.longest = std::max(p.longest, now_ - *p.since);
      p.total += now_ - *p.since;
      p.since.reset();
    }
  }
}

// Runs everything due up to and including until, then sets the clock to it. If stop ends the run,
// the clock stays at the last step.
void World::run_until(TimePoint until, const std::function<bool()>& stop) {
  constexpr std::uint64_t MAX_STEPS = 20'000'000;
  TimePoint last_tick_at{};
  int ticks_at_same_time = 0;
  for (std::uint64_t step = 0; step < MAX_STEPS; ++step) {
    std::optional<TimePoint> next;
    if (!queue_.empty()) next = queue_.top().at;
    int tick_node = -1;
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      auto d = nodes_[i]->discovery->next_deadline();
      // The strict comparison lets a queued event go before a deadline at the same time, and the
      // lower node index before the higher.
      if (d && (!next || *d < *next)) {
        next = d;
        tick_node = static_cast<int>(i);
      }
    }
    if (!next || *next > until) {
      now_ = std::max(now_, until);
      return;
    }
    // A deadline already in the past is handled now; the clock never goes back.
    now_ = std::max(now_, *next);
    if (tick_node >= 0) {
      // A deadline that a tick does not move would spin the driver forever.
      if (now_ == last_tick_at) {
        if (++ticks_at_same_time > 64) {
          ADD_FAILURE() << "deadline of " << nodes_[tick_node]->name << " does not advance";
          return;
        }
      } else {
        last_tick_at = now_;
        ticks_at_same_time = 0;
      }
      handle_actions(tick_node, nodes_[tick_node]->discovery->tick(now_));
    } else {
      Event e = queue_.top();
      // Copied and popped before it runs, because the closure usually schedules new events and so
      // changes the queue. Each closure runs once, which is why it may move its packet out.
      queue_.pop();
      e.fn();
    }
    sample_agreement();
    if (stop && stop()) return;
  }
  ADD_FAILURE() << "simulation did not finish within " << MAX_STEPS << " steps";
}

}  // namespace vesk::discovery::sim
