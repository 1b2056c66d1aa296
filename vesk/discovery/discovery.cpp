#include "vesk/discovery/discovery.hpp"

#include <algorithm>
#include <deque>
#include <tuple>

namespace vesk::discovery {
namespace {

using std::chrono::microseconds;

constexpr std::size_t MAX_PENDING_PINGS = 256;  // per peer; each lives at most tx_lifetime
constexpr std::size_t MAX_RECENT_PINGS = 256;
constexpr std::size_t MAX_RECENT_CANDIDATES = 32;
constexpr std::size_t MAX_PATH_IDS = 64;  // remembered address -> id bindings per peer
constexpr std::size_t MAX_EARLY_CANDIDATES = 16;

std::uint64_t clock_ms(TimePoint t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}
std::uint64_t to_ms(Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

struct Discovery::Candidate {
  UdpAddr addr;
  std::uint64_t order = 0;  // insertion sequence: the oldest makes room first
  // Probing while the address is not a valid path.
  int rounds = 0;
  std::optional<TimePoint> silent_until;
  bool probed = false;                 // the low-TTL probe went out since the candidate was new or rested
  std::optional<TimePoint> follow_up;  // the normal Ping after that probe
  std::optional<TimePoint> last_ping;  // last Ping of normal TTL
  // Path state.
  bool valid = false;
  TimePoint last_alive{};
  TimePoint next_keepalive{};
  std::deque<microseconds> rtts;
  std::optional<TimePoint> better_since;  // beats the selected path by the switch margin since
  // Packet size: what the path is known to carry, the next larger size to try and how often it was tried, and the
  // last Pong to a Ping of the known size (keep-alives are padded to it, so a path whose limit shrank is noticed).
  std::size_t packet_size = BASE_PACKET_SIZE;
  std::size_t size_step = 0;
  int size_tries = 0;
  int jumbo_tries = 0;
  TimePoint size_alive{};

  // Back to the base size, with the search for a larger one to start over.
  void reset_packet_size() {
    packet_size = BASE_PACKET_SIZE;
    size_step = 0;
    size_tries = 0;
    jumbo_tries = 0;
  }
};

namespace {

std::optional<microseconds> median(const std::deque<microseconds>& rtts) {
  if (rtts.empty()) return std::nullopt;
  std::vector<microseconds> v(rtts.begin(), rtts.end());
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

struct Published {
  std::vector<std::tuple<PathId, UdpAddr, std::size_t>> direct;
  bool relay = false;
  std::optional<PathId> selected;
  friend bool operator==(const Published&, const Published&) = default;
};

}  // namespace

struct Discovery::PeerState {
  explicit PeerState(EndpointId i) : id(i) {}
  EndpointId id;
  std::vector<Candidate> cands;  // at most MAX_CANDIDATES
  std::uint64_t candidate_order = 0;
  std::map<UdpAddr, PathId> path_ids;
  struct PendingPing {
    TxId tx;
    UdpAddr addr;
    TimePoint sent;
    std::size_t padded_to = 0;
  };
  std::deque<PendingPing> pending;
  std::optional<UdpAddr> selected;  // a direct path; none means the relay (when listed) or nothing
  TimePoint selected_at{};
  bool relay_gone = false;
  // The client's latest nomination, as a server sees it.
  std::optional<UdpAddr> nominated;
  std::optional<IpAddr> nominated_local;
  std::uint64_t nominated_ms = 0;
  // Replay filter for Pings (by the sender's clock) and Candidates (by tx id).
  std::optional<std::uint64_t> max_ping_ms;
  std::deque<std::pair<TxId, std::uint64_t>> recent_pings;
  std::deque<TxId> recent_candidates;
  std::set<ConnId> live;
  int client_conns = 0;
  int server_conns = 0;
  bool nominates = false;
  std::optional<TimePoint> linger_until;
  std::optional<TimePoint> next_round;  // set while searching (no direct path selected, a live connection)
  // A new connection asked whether the selected path still lives: it must show life after `confirm_since`.
  std::optional<TimePoint> confirm_deadline;
  TimePoint confirm_since{};
  TimePoint search_start{};
  Published published;
  bool ever_published = false;
  std::uint64_t version = 0;

  std::optional<std::size_t> find(const UdpAddr& a) const {
    for (std::size_t i = 0; i < cands.size(); ++i)
      if (cands[i].addr == a) return i;
    return std::nullopt;
  }
  std::optional<std::size_t> selected_index() const { return selected ? find(*selected) : std::nullopt; }
  bool is_selected(const Candidate& c) const { return selected && *selected == c.addr; }
};

struct Discovery::Conn {
  EndpointId peer;
  Role role = Role::Client;
  bool closed = false;
  TimePoint closed_at{};
  Paths final;
  TimePoint started{};
  bool confirmed = false;  // has seen a direct path alive since it started; trusts the peer's paths from then on
  bool gated = false;      // its last published view hid the selected direct path
};

bool acceptable_candidate(const UdpAddr& raw, bool allow_loopback) {
  const UdpAddr addr = normalize_addr(raw);
  if (addr.port() == 0) return false;
  const IpAddr ip = addr.address();
  if (ip.is_v4()) {
    const auto v4 = ip.to_v4();
    const std::uint32_t u = v4.to_uint();
    if (v4.is_unspecified() || v4.is_multicast() || u == 0xffffffffu) return false;
    if ((u & 0xffff0000u) == 0xa9fe0000u) return false;  // 169.254.0.0/16
    if (v4.is_loopback() && !allow_loopback) return false;
    return true;
  }
  const auto v6 = ip.to_v6();
  if (v6.is_unspecified() || v6.is_multicast() || v6.is_link_local()) return false;
  if (v6.is_loopback() && !allow_loopback) return false;
  return true;
}

UdpAddr normalize_addr(const UdpAddr& addr) {
  const IpAddr ip = addr.address();
  if (ip.is_v6()) {
    auto v6 = ip.to_v6();
    if (v6.is_v4_mapped())
      return UdpAddr(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6), addr.port());
    if (v6.scope_id() != 0) {
      v6.scope_id(0);
      return UdpAddr(v6, addr.port());
    }
  }
  return addr;
}

Discovery::Discovery(const SecretKey& secret, Config config, std::unique_ptr<Random> random)
    : config_(config),
      random_(random ? std::move(random) : std::make_unique<SystemRandom>()),
      sealer_(secret, *random_),
      limiter_(config.timing.pong_rate_per_ip, config.timing.pong_burst_per_ip, config.timing.rate_sources_tracked) {}

Discovery::~Discovery() = default;

const EndpointId& Discovery::id() const { return sealer_.id(); }

Discovery::PeerState* Discovery::find_peer(const EndpointId& id) {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second.get();
}
const Discovery::PeerState* Discovery::find_peer(const EndpointId& id) const {
  auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : it->second.get();
}

bool Discovery::nominator(const PeerState& peer) const { return peer.nominates; }

bool Discovery::relay_listed(const PeerState& peer) const { return relay_up_ && !peer.relay_gone; }

bool Discovery::sees_selected(const PeerState& peer, const Conn& conn) const {
  if (conn.confirmed) return true;
  auto s = peer.selected_index();
  return !s || peer.cands[*s].last_alive >= conn.started;
}

// ---- inputs ----

Actions Discovery::on_udp(const UdpAddr& raw_from, std::span<const std::uint8_t> datagram, TimePoint now,
                          std::optional<IpAddr> local) {
  Actions out;
  auto sealed = decode_discovery_message(datagram);
  if (!sealed) return out;
  const UdpAddr from = normalize_addr(raw_from);
  // Opening a box from a new sender costs a key agreement: strangers pay from their source's budget.
  if (!sealer_.has_key(sealed->sender) && !limiter_.allow(from.address(), now)) return out;
  auto opened = sealer_.open(*sealed);
  if (!opened) return out;
  PeerState* peer = find_peer(opened->sender);
  const Message& m = opened->message;
  switch (m.type()) {
    case MessageType::Ping:
      // Stateless and rate-limited: the Pong is no larger than the Ping and goes only to its source. A peer we
      // share a connection with is not held to its address's budget: many visitors behind one NAT share that
      // address, and their path searches would wait out whole rounds for their turn.
      if ((peer && !peer->live.empty()) || limiter_.allow(from.address(), now)) {
        Message pong{m.tx, Pong{from}};
        out.push_back(SendUdp{raw_from, sealer_.seal(opened->sender, pong), std::nullopt, local});
      }
      if (peer) handle_ping(*peer, m.tx, std::get<Ping>(m.body), from, local, now, out);
      break;
    case MessageType::Pong:
      if (peer) handle_pong(*peer, m.tx, from, now, out);
      break;
    case MessageType::Candidates:
      if (peer) {
        handle_candidates(*peer, m.tx, std::get<Candidates>(m.body).addrs, now, out);
      } else {
        stash_early_candidates(opened->sender, m.tx, std::get<Candidates>(m.body).addrs, now);
      }
      break;
  }
  if (peer) publish(*peer, out);
  return out;
}

Actions Discovery::on_relay(const EndpointId& from, std::span<const std::uint8_t> payload, TimePoint now) {
  Actions out;
  // The relay authenticated its client: a box claiming another sender is not what it says. Checked before the box
  // is opened, as opening costs a key agreement for the claimed sender, which any client of the relay could
  // otherwise make us pay for as often as it likes.
  auto sealed = decode_discovery_message(payload);
  if (!sealed || sealed->sender != from.bytes()) return out;
  auto opened = sealer_.open(*sealed);
  if (!opened || opened->sender != from) return out;
  PeerState* peer = find_peer(from);
  if (peer) peer->relay_gone = false;
  if (const auto* c = std::get_if<Candidates>(&opened->message.body)) {
    if (peer) {
      handle_candidates(*peer, opened->message.tx, c->addrs, now, out);
    } else {
      stash_early_candidates(from, opened->message.tx, c->addrs, now);
    }
  }
  // Pings and Pongs measure direct paths only; through the relay they mean nothing.
  if (peer) publish(*peer, out);
  return out;
}

Actions Discovery::on_quic_authenticated(const EndpointId& peer_id, std::optional<UdpAddr> raw_from, TimePoint now) {
  Actions out;
  PeerState* peer = find_peer(peer_id);
  if (!peer) return out;
  if (!raw_from) {
    peer->relay_gone = false;
    publish(*peer, out);
    return out;
  }
  const UdpAddr from = normalize_addr(*raw_from);
  if (auto i = peer->find(from); i && peer->cands[*i].valid) {
    peer->cands[*i].last_alive = now;
    // A new connection may be waiting for exactly this sign of life.
    if (peer->confirm_deadline) publish(*peer, out);
    return out;
  }
  // An authentic packet from an address that is no path: the peer's NAT rebound, or a path not yet validated.
  if (!acceptable_candidate(from, config_.allow_loopback_candidates)) return out;
  auto i = add_candidate(*peer, from, now);
  if (!i) return out;
  Candidate& c = peer->cands[*i];
  if (!c.last_ping || now - *c.last_ping >= config_.timing.reply_ping_spacing) send_ping(*peer, *i, now, out, {});
  return out;
}

Actions Discovery::tick(TimePoint now) {
  Actions out;
  expire_state(now);
  for (auto& [_, peer] : peers_) {
    tick_peer(*peer, now, out);
    publish(*peer, out);
  }
  return out;
}

Actions Discovery::set_local_candidates(std::vector<UdpAddr> addrs, TimePoint now) {
  Actions out;
  std::vector<UdpAddr> clean;
  for (const auto& a : addrs) {
    const UdpAddr n = normalize_addr(a);
    if (!acceptable_candidate(n, config_.allow_loopback_candidates)) continue;
    if (std::find(clean.begin(), clean.end(), n) != clean.end()) continue;
    if (clean.size() < MAX_CANDIDATES) clean.push_back(n);
  }
  auto sorted = [](std::vector<UdpAddr> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  if (sorted(clean) == sorted(local_candidates_)) return out;
  local_candidates_ = std::move(clean);
  // Our network changed: old mappings may be gone, so every candidate is new again and the search restarts.
  for (auto& [_, peer] : peers_) {
    if (peer->live.empty()) continue;
    for (auto& c : peer->cands) {
      c.rounds = 0;
      c.silent_until.reset();
      c.probed = false;
      c.follow_up.reset();
    }
    if (peer->selected) {
      send_candidates(*peer, out);
    } else {
      peer->search_start = now;
      run_round(*peer, now, out);
    }
    publish(*peer, out);
  }
  return out;
}

Actions Discovery::relay_up(TimePoint now) {
  Actions out;
  if (relay_up_) return out;
  relay_up_ = true;
  for (auto& [_, peer] : peers_)
    if (!peer->live.empty() && !peer->selected) send_candidates(*peer, out);
  (void)now;
  publish_all(out);
  return out;
}

Actions Discovery::relay_down(TimePoint) {
  Actions out;
  if (!relay_up_) return out;
  relay_up_ = false;
  publish_all(out);
  return out;
}

Actions Discovery::relay_peer_gone(const EndpointId& peer_id, TimePoint) {
  Actions out;
  PeerState* peer = find_peer(peer_id);
  if (!peer) return out;
  peer->relay_gone = true;
  publish(*peer, out);
  return out;
}

Actions Discovery::connection_started(ConnId conn, const EndpointId& peer_id, Role role,
                                      std::optional<UdpAddr> known_direct, TimePoint now) {
  Actions out;
  if (conns_.contains(conn) || peer_id == id()) return out;
  auto& slot = peers_[peer_id];
  if (!slot) slot = std::make_unique<PeerState>(peer_id);
  PeerState& peer = *slot;
  if (peer.live.empty()) {
    // A new session: the peer may have restarted with its clock, so its Pings are judged afresh.
    peer.max_ping_ms.reset();
    peer.recent_pings.clear();
    peer.nominated_ms = 0;
  }
  peer.live.insert(conn);
  (role == Role::Client ? peer.client_conns : peer.server_conns)++;
  update_nominator(peer);
  peer.linger_until.reset();
  // The handshake just came through the relay, so the peer is there.
  peer.relay_gone = false;
  conns_[conn] = std::make_unique<Conn>(Conn{peer_id, role, false, {}, {}, now});

  if (known_direct) {
    const UdpAddr a = normalize_addr(*known_direct);
    if (acceptable_candidate(a, config_.allow_loopback_candidates)) add_candidate(peer, a, now);
  }
  if (auto it = early_candidates_.find(peer_id); it != early_candidates_.end()) {
    if (now - it->second.received <= config_.timing.early_candidates_lifetime) {
      remember_candidates_tx(peer, it->second.tx);
      merge_candidates(peer, it->second.addrs, now);
    }
    early_candidates_.erase(it);
  }
  // Paths found before this connection may lead to an earlier run of the peer: ask each at once whether it still
  // reaches the peer, and give up on those that stay silent (tick_peer).
  bool any_valid = false;
  for (std::size_t i = 0; i < peer.cands.size(); ++i) {
    Candidate& c = peer.cands[i];
    if (!c.valid) continue;
    any_valid = true;
    send_ping(peer, i, now, out, {});
    c.next_keepalive = std::min(c.next_keepalive, now + config_.timing.confirm_timeout / 3);
  }
  if (any_valid) {
    peer.confirm_since = now;
    peer.confirm_deadline = now + config_.timing.confirm_timeout;
  }
  if (peer.selected) {
    send_candidates(peer, out);
  } else {
    peer.search_start = now;
    run_round(peer, now, out);
  }
  publish(peer, out);
  return out;
}

Actions Discovery::connection_ended(ConnId conn_id, TimePoint now) {
  Actions out;
  auto it = conns_.find(conn_id);
  if (it == conns_.end() || it->second->closed) return out;
  Conn& conn = *it->second;
  PeerState* peer = find_peer(conn.peer);
  conn.closed = true;
  conn.closed_at = now;
  if (peer) {
    conn.final = build_paths(*peer);
    peer->live.erase(conn_id);
    (conn.role == Role::Client ? peer->client_conns : peer->server_conns)--;
    update_nominator(*peer);
    if (peer->live.empty()) {
      peer->linger_until = now + config_.timing.linger;
      peer->next_round.reset();
    }
  }
  conn.final.closed = true;
  conn.final.version = ++version_counter_;
  out.push_back(PathsChanged{conn.peer, conn.final.version, conn_id});
  return out;
}

// ---- queries ----

std::optional<Paths> Discovery::connection_paths(ConnId conn_id) const {
  auto it = conns_.find(conn_id);
  if (it == conns_.end()) return std::nullopt;
  if (it->second->closed) return it->second->final;
  const PeerState* peer = find_peer(it->second->peer);
  if (!peer) return std::nullopt;
  Paths p = build_paths(*peer);
  if (!sees_selected(*peer, *it->second)) {
    // Not yet confirmed for this connection: its packets still find the peer through the relay, if at all.
    p.selected = relay_listed(*peer) ? std::optional<PathId>(RELAY_PATH_ID) : std::nullopt;
  }
  return p;
}

std::optional<Paths> Discovery::peer_paths(const EndpointId& peer_id) const {
  const PeerState* peer = find_peer(peer_id);
  if (!peer) return std::nullopt;
  return build_paths(*peer);
}

std::optional<Path> Discovery::selected_path(const EndpointId& peer_id) const {
  auto paths = peer_paths(peer_id);
  if (!paths || !paths->selected) return std::nullopt;
  for (const auto& p : paths->paths)
    if (p.id == *paths->selected) return p;
  return std::nullopt;
}

std::optional<std::chrono::microseconds> Discovery::rtt(const EndpointId& peer_id) const {
  auto p = selected_path(peer_id);
  return p ? p->rtt : std::nullopt;
}

std::optional<TimePoint> Discovery::next_deadline() const {
  std::optional<TimePoint> best;
  auto consider = [&](std::optional<TimePoint> t) {
    if (t && (!best || *t < *best)) best = t;
  };
  const auto& t = config_.timing;
  for (const auto& [_, peer] : peers_) {
    consider(peer->linger_until);
    consider(peer->next_round);
    consider(peer->confirm_deadline);
    for (const auto& c : peer->cands) {
      consider(c.follow_up);
      if (!c.valid) continue;
      consider(c.next_keepalive);
      consider(loss_deadline(*peer, c));
      consider(size_deadline(*peer, c));
      if (c.better_since) consider(*c.better_since + t.switch_hold);
    }
  }
  return best;
}

// ---- message handling ----

void Discovery::handle_ping(PeerState& peer, const TxId& tx, const Ping& ping, const UdpAddr& from,
                            const std::optional<IpAddr>& local, TimePoint now, Actions& out) {
  const auto& t = config_.timing;
  // Only a fresh Ping may teach us anything: newer than the sender's newest by less than the tx lifetime, and a tx
  // id not seen before. A replay is still answered above, which tells its sender nothing new.
  const std::uint64_t window = to_ms(t.tx_lifetime);
  if (peer.max_ping_ms && ping.sent_ms + window <= *peer.max_ping_ms) return;
  for (const auto& [seen, _] : peer.recent_pings)
    if (seen == tx) return;
  peer.recent_pings.emplace_back(tx, ping.sent_ms);
  if (peer.recent_pings.size() > MAX_RECENT_PINGS) peer.recent_pings.pop_front();
  peer.max_ping_ms = std::max(peer.max_ping_ms.value_or(0), ping.sent_ms);
  std::erase_if(peer.recent_pings, [&](const auto& r) { return r.second + window <= *peer.max_ping_ms; });

  if (!acceptable_candidate(from, config_.allow_loopback_candidates)) return;
  auto i = add_candidate(peer, from, now);
  if (!i) return;
  {
    Candidate& c = peer.cands[*i];
    // A fresh sealed Ping is as authentic a sign of life as a decrypted QUIC packet (and as one-way): a path whose
    // return direction broke is still given up, by the peer, whose nomination then moves.
    if (c.valid) c.last_alive = now;
    if (!c.valid) {
      // The peer reached us from here, so our side is open: answer with a Ping of our own at once.
      c.silent_until.reset();
      c.rounds = 0;
      c.follow_up.reset();
      c.probed = true;
      if (!c.last_ping || now - *c.last_ping >= t.reply_ping_spacing) send_ping(peer, *i, now, out, {});
    }
  }
  if (nominator(peer)) return;
  if (ping.nominate) {
    if (ping.sent_ms >= peer.nominated_ms) {
      peer.nominated = from;
      peer.nominated_local = local;
      peer.nominated_ms = ping.sent_ms;
      reselect(peer, now, out);
    }
  } else if (peer.nominated && *peer.nominated == from && peer.nominated_local == local &&
             ping.sent_ms > peer.nominated_ms) {
    // The client pings this path without nominating it any more: it has moved off it. (A client reaching two of
    // our addresses comes from one address of its own; the local address tells its paths apart.)
    peer.nominated.reset();
    if (peer.selected && *peer.selected == from) select(peer, std::nullopt, now, out);
  }
}

void Discovery::handle_pong(PeerState& peer, const TxId& tx, const UdpAddr& from, TimePoint now, Actions& out) {
  const auto& t = config_.timing;
  auto it = std::find_if(peer.pending.begin(), peer.pending.end(), [&](const auto& p) { return p.tx == tx; });
  // A Pong validates only the exact address its Ping went to, and only once.
  if (it == peer.pending.end() || it->addr != from) return;
  const TimePoint sent = it->sent;
  const std::size_t padded_to = it->padded_to;
  peer.pending.erase(it);
  if (now - sent > t.tx_lifetime) return;
  auto i = peer.find(from);
  if (!i) i = add_candidate(peer, from, now);
  if (!i) return;
  Candidate& c = peer.cands[*i];
  if (!c.valid) {
    c.valid = true;
    c.rounds = 0;
    c.silent_until.reset();
    c.follow_up.reset();
    c.rtts.clear();
    c.better_since.reset();
    c.next_keepalive = now + t.backup_ping_interval;
    c.reset_packet_size();
    probe_packet_size(peer, *i, now, out);
    if (!peer.path_ids.contains(c.addr)) {
      if (peer.path_ids.size() >= MAX_PATH_IDS) {
        // Forget a binding no candidate uses; a forgotten address gets a fresh id later, never an old one.
        for (auto b = peer.path_ids.begin(); b != peer.path_ids.end(); ++b) {
          if (!peer.find(b->first)) {
            peer.path_ids.erase(b);
            break;
          }
        }
      }
      peer.path_ids[c.addr] = next_path_id_++;
    }
  }
  c.last_alive = now;
  if (padded_to >= c.packet_size) {
    c.packet_size = padded_to;
    c.size_alive = now;
  }
  c.rtts.push_back(std::chrono::duration_cast<microseconds>(now - sent));
  while (c.rtts.size() > std::max<std::size_t>(t.rtt_samples, 1)) c.rtts.pop_front();
  reselect(peer, now, out);
}

void Discovery::handle_candidates(PeerState& peer, const TxId& tx, const std::vector<UdpAddr>& addrs, TimePoint now,
                                  Actions& out) {
  if (std::find(peer.recent_candidates.begin(), peer.recent_candidates.end(), tx) != peer.recent_candidates.end())
    return;
  remember_candidates_tx(peer, tx);
  merge_candidates(peer, addrs, now);
  if (peer.live.empty()) return;
  // The peer sends its candidates as it starts pinging ours: pinging back now makes both NATs open together.
  for (std::size_t i = 0; i < peer.cands.size(); ++i) {
    Candidate& c = peer.cands[i];
    if (c.valid || resting(c, now)) continue;
    if (c.last_ping && now - *c.last_ping < config_.timing.reply_ping_spacing) continue;  // our round just did
    probe(peer, i, now, out);
  }
}

void Discovery::remember_candidates_tx(PeerState& peer, const TxId& tx) {
  peer.recent_candidates.push_back(tx);
  if (peer.recent_candidates.size() > MAX_RECENT_CANDIDATES) peer.recent_candidates.pop_front();
}

void Discovery::merge_candidates(PeerState& peer, const std::vector<UdpAddr>& addrs, TimePoint now) {
  std::size_t taken = 0;
  for (const auto& raw : addrs) {
    if (taken >= MAX_CANDIDATES) break;
    const UdpAddr a = normalize_addr(raw);
    if (!acceptable_candidate(a, config_.allow_loopback_candidates)) continue;
    add_candidate(peer, a, now);
    ++taken;
  }
}

void Discovery::stash_early_candidates(const EndpointId& sender, const TxId& tx, const std::vector<UdpAddr>& addrs,
                                       TimePoint now) {
  // Kept, not used: they count only once TLS has verified the sender, which may happen a moment later.
  if (!early_candidates_.contains(sender) && early_candidates_.size() >= MAX_EARLY_CANDIDATES) {
    auto oldest = std::min_element(early_candidates_.begin(), early_candidates_.end(),
                                   [](const auto& a, const auto& b) { return a.second.received < b.second.received; });
    early_candidates_.erase(oldest);
  }
  early_candidates_[sender] = EarlyCandidates{now, tx, addrs};
}

std::optional<std::size_t> Discovery::add_candidate(PeerState& peer, const UdpAddr& addr, TimePoint) {
  if (auto i = peer.find(addr)) return i;
  Candidate fresh;
  fresh.addr = addr;
  fresh.order = ++peer.candidate_order;
  if (peer.cands.size() < MAX_CANDIDATES) {
    peer.cands.push_back(fresh);
    return peer.cands.size() - 1;
  }
  // Full: the oldest address that is not a path and not nominated makes room.
  std::optional<std::size_t> victim;
  for (std::size_t i = 0; i < peer.cands.size(); ++i) {
    const Candidate& c = peer.cands[i];
    if (c.valid || (peer.nominated && *peer.nominated == c.addr)) continue;
    if (!victim || c.order < peer.cands[*victim].order) victim = i;
  }
  if (!victim) return std::nullopt;
  peer.cands[*victim] = fresh;
  return victim;
}

// ---- timers ----

std::optional<TimePoint> Discovery::loss_deadline(const PeerState& peer, const Candidate& c) const {
  if (!c.valid) return std::nullopt;
  return quiet_deadline(peer, c, c.last_alive, config_.timing.path_timeout);
}

std::optional<TimePoint> Discovery::size_deadline(const PeerState& peer, const Candidate& c) const {
  if (!c.valid || c.packet_size <= BASE_PACKET_SIZE) return std::nullopt;
  return quiet_deadline(peer, c, c.size_alive, config_.timing.size_timeout);
}

TimePoint Discovery::quiet_deadline(const PeerState& peer, const Candidate& c, TimePoint heard, Duration timeout) const {
  // A path just promoted from backup gets the full timeout from its promotion; a backup is pinged less often.
  if (peer.is_selected(c)) return std::max(heard, peer.selected_at) + timeout;
  return heard + config_.timing.backup_ping_interval + timeout;
}

void Discovery::expire_state(TimePoint now) {
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (it->second->linger_until && now >= *it->second->linger_until) {
      std::erase_if(conns_, [&](const auto& kv) { return kv.second->closed && kv.second->peer == it->first; });
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  // A closed connection's last snapshot stays readable for a while, not for as long as its peer reconnects.
  std::erase_if(
      conns_, [&](const auto& kv) { return kv.second->closed && now - kv.second->closed_at >= config_.timing.linger; });
  std::erase_if(early_candidates_,
                [&](const auto& kv) { return now - kv.second.received > config_.timing.early_candidates_lifetime; });
}

void Discovery::tick_peer(PeerState& peer, TimePoint now, Actions& out) {
  const auto& t = config_.timing;
  while (!peer.pending.empty() && now - peer.pending.front().sent > t.tx_lifetime) peer.pending.pop_front();

  for (std::size_t i = 0; i < peer.cands.size(); ++i) {
    Candidate& c = peer.cands[i];
    if (c.follow_up && now >= *c.follow_up) {
      c.follow_up.reset();
      if (!c.valid) send_ping(peer, i, now, out, {});
    }
  }
  if (peer.confirm_deadline && now >= *peer.confirm_deadline) {
    peer.confirm_deadline.reset();
    // Silent since a new connection asked: the peer is not there any more (it restarted elsewhere, say). The
    // selected path goes last, so that only a path that answered can take its place.
    auto silent = [&](const Candidate& c) { return c.valid && c.last_alive < peer.confirm_since; };
    for (std::size_t i = 0; i < peer.cands.size(); ++i)
      if (silent(peer.cands[i]) && !peer.is_selected(peer.cands[i])) lose_path(peer, i, now, out);
    if (auto sel = peer.selected_index(); sel && silent(peer.cands[*sel])) lose_path(peer, *sel, now, out);
  }
  for (std::size_t i = 0; i < peer.cands.size(); ++i) {
    auto deadline = loss_deadline(peer, peer.cands[i]);
    if (deadline && now >= *deadline) lose_path(peer, i, now, out);
    // Small packets still pass but the larger ones stopped: the route changed under us. Back to the base size,
    // and search again (the tries fail at once where the limit really shrank).
    Candidate& c = peer.cands[i];
    if (auto big = size_deadline(peer, c); big && now >= *big) c.reset_packet_size();
  }

  // A quiet selected path may be about to go: make sure the backups' state is fresh when it does.
  bool suspect = false;
  if (auto s = peer.selected_index()) {
    const Candidate& sel = peer.cands[*s];
    suspect = now - std::max(sel.last_alive, peer.selected_at) >= t.suspect_after;
  }
  for (std::size_t i = 0; i < peer.cands.size(); ++i) {
    Candidate& c = peer.cands[i];
    if (!c.valid) continue;
    const bool selected = peer.is_selected(c);
    if (suspect && !selected && c.last_ping)
      c.next_keepalive = std::min(c.next_keepalive, std::max(now, *c.last_ping + t.selected_ping_interval));
    if (now < c.next_keepalive) continue;
    send_ping(peer, i, now, out, {}, c.packet_size > BASE_PACKET_SIZE ? c.packet_size : 0);
    probe_packet_size(peer, i, now, out);
    c.next_keepalive = now + (selected || suspect ? t.selected_ping_interval : t.backup_ping_interval);
  }

  if (peer.next_round && now >= *peer.next_round) run_round(peer, now, out);
  if (nominator(peer)) reselect(peer, now, out);
}

void Discovery::run_round(PeerState& peer, TimePoint now, Actions& out) {
  const auto& t = config_.timing;
  send_candidates(peer, out);
  for (std::size_t i = 0; i < peer.cands.size(); ++i) {
    Candidate& c = peer.cands[i];
    if (c.valid || resting(c, now)) continue;
    if (c.rounds >= t.rounds_before_silence) {
      // Stale NAT state (a conntrack entry our peer's packets keep alive) clears only if both sides go quiet.
      const auto jitter = std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(random_->below(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.silence_jitter).count()))));
      c.silent_until = now + t.silence + jitter;
      c.rounds = 0;
      c.probed = false;
      c.follow_up.reset();
      continue;
    }
    probe(peer, i, now, out);
    ++c.rounds;
  }
  const Duration interval =
      now - peer.search_start < t.candidate_backoff_after ? t.candidate_interval : t.candidate_backoff_interval;
  peer.next_round = now + interval;
}

bool Discovery::resting(Candidate& c, TimePoint now) {
  if (!c.silent_until) return false;
  if (now < *c.silent_until) return true;
  // Rested: whatever NAT state our earlier attempts left has expired, so start over as with a new candidate.
  c.silent_until.reset();
  c.rounds = 0;
  c.probed = false;
  return false;
}

void Discovery::send_candidates(PeerState& peer, Actions& out) {
  if (!relay_up_ || local_candidates_.empty()) return;
  Message m;
  random_->fill(m.tx);
  m.body = Candidates{local_candidates_};
  out.push_back(SendRelay{peer.id, sealer_.seal(peer.id, m)});
}

void Discovery::send_ping(PeerState& peer, std::size_t cand, TimePoint now, Actions& out,
                          std::optional<std::uint8_t> ttl, std::size_t padded_to) {
  Candidate& c = peer.cands[cand];
  Message m;
  random_->fill(m.tx);
  m.body = Ping{nominator(peer) && peer.is_selected(c), clock_ms(now)};
  peer.pending.push_back({m.tx, c.addr, now, padded_to});
  if (peer.pending.size() > MAX_PENDING_PINGS) peer.pending.pop_front();
  out.push_back(SendUdp{c.addr, sealer_.seal(peer.id, m, padded_to), ttl, std::nullopt});
  if (!ttl) c.last_ping = now;
}

void Discovery::probe_packet_size(PeerState& peer, std::size_t cand, TimePoint now, Actions& out) {
  const auto& t = config_.timing;
  Candidate& c = peer.cands[cand];
  if (t.jumbo_packet_size > c.packet_size && c.jumbo_tries < t.packet_size_tries) {
    ++c.jumbo_tries;
    send_ping(peer, cand, now, out, {}, t.jumbo_packet_size);
  }
  // Largest first: once the path carries a size, nothing smaller is worth a try.
  if (c.size_step < t.packet_sizes.size() && t.packet_sizes[c.size_step] <= c.packet_size)
    c.size_step = t.packet_sizes.size();
  if (c.size_step >= t.packet_sizes.size()) return;
  send_ping(peer, cand, now, out, {}, t.packet_sizes[c.size_step]);
  if (++c.size_tries >= t.packet_size_tries) {
    ++c.size_step;
    c.size_tries = 0;
  }
}

void Discovery::probe(PeerState& peer, std::size_t cand, TimePoint now, Actions& out) {
  Candidate& c = peer.cands[cand];
  if (c.follow_up) return;  // the normal Ping after the low-TTL one is already on its way
  if (!c.probed && config_.timing.probe_ttl > 0) {
    // Opens our own NAT towards the candidate but dies before the peer's NAT, so its packets, when they come,
    // meet a mapping instead of creating a conflicting one.
    send_ping(peer, cand, now, out, config_.timing.probe_ttl);
    c.probed = true;
    c.follow_up = now + config_.timing.probe_lead;
    return;
  }
  c.probed = true;
  send_ping(peer, cand, now, out, {});
}

// ---- selection ----

void Discovery::update_nominator(PeerState& peer) {
  if (peer.client_conns > 0 && peer.server_conns == 0) {
    peer.nominates = true;
  } else if (peer.server_conns > 0 && peer.client_conns == 0) {
    peer.nominates = false;
  } else if (peer.server_conns > 0 && peer.client_conns > 0) {
    // Connections both ways: both sides see both, so the lower id nominates on each.
    peer.nominates = id() < peer.id;
  }
}

std::optional<std::size_t> Discovery::best_fresh(const PeerState& peer, TimePoint now) const {
  std::optional<std::size_t> best;
  auto key = [&](const Candidate& c) {
    return std::make_pair(median(c.rtts).value_or(microseconds::max()), peer.path_ids.at(c.addr));
  };
  for (std::size_t i = 0; i < peer.cands.size(); ++i) {
    const Candidate& c = peer.cands[i];
    if (!c.valid || now - c.last_alive >= config_.timing.path_timeout) continue;
    if (!best || key(c) < key(peer.cands[*best])) best = i;
  }
  return best;
}

void Discovery::select(PeerState& peer, std::optional<std::size_t> cand, TimePoint now, Actions& out) {
  const bool was_direct = peer.selected.has_value();
  peer.selected = cand ? std::optional<UdpAddr>(peer.cands[*cand].addr) : std::nullopt;
  peer.selected_at = now;
  for (auto& c : peer.cands) c.better_since.reset();
  if (cand) {
    Candidate& c = peer.cands[*cand];
    if (nominator(peer)) {
      // Tell the server at once which path we use.
      send_ping(peer, *cand, now, out, {});
      c.next_keepalive = now + config_.timing.selected_ping_interval;
    } else {
      c.next_keepalive = std::min(c.next_keepalive, now + config_.timing.selected_ping_interval);
    }
    peer.next_round.reset();
  } else if (was_direct && !peer.live.empty()) {
    peer.search_start = now;
    run_round(peer, now, out);
  }
}

void Discovery::reselect(PeerState& peer, TimePoint now, Actions& out) {
  const auto& t = config_.timing;
  if (!nominator(peer)) {
    // The server follows the client: exactly the nominated path, once our own Pong from it has arrived.
    if (!peer.nominated) return;
    auto i = peer.find(*peer.nominated);
    if (i && peer.cands[*i].valid && !peer.is_selected(peer.cands[*i])) select(peer, i, now, out);
    return;
  }
  auto cur = peer.selected_index();
  if (!cur || !peer.cands[*cur].valid) {
    if (auto best = best_fresh(peer, now)) select(peer, best, now, out);
    return;
  }
  // Switch between direct paths only for a clearly and lastingly lower round trip.
  const Candidate& sel = peer.cands[*cur];
  const bool measured = sel.rtts.size() >= t.rtt_samples;
  const microseconds sel_median = median(sel.rtts).value_or(microseconds::max());
  std::optional<std::size_t> winner;
  microseconds winner_median = microseconds::max();
  for (std::size_t i = 0; i < peer.cands.size(); ++i) {
    Candidate& c = peer.cands[i];
    if (i == *cur || !c.valid) continue;
    const microseconds m = median(c.rtts).value_or(microseconds::max());
    const bool better = measured && c.rtts.size() >= t.rtt_samples &&
                        static_cast<double>(m.count()) < t.switch_ratio * static_cast<double>(sel_median.count()) &&
                        sel_median - m >= t.switch_min_gain;
    if (!better) {
      c.better_since.reset();
      continue;
    }
    if (!c.better_since) c.better_since = now;
    if (now - *c.better_since >= t.switch_hold && m < winner_median) {
      winner = i;
      winner_median = m;
    }
  }
  if (winner) select(peer, winner, now, out);
}

void Discovery::lose_path(PeerState& peer, std::size_t cand, TimePoint now, Actions& out) {
  Candidate& c = peer.cands[cand];
  c.valid = false;
  c.rtts.clear();
  c.better_since.reset();
  c.reset_packet_size();
  c.rounds = 0;
  c.silent_until.reset();
  c.follow_up.reset();
  if (peer.nominated && *peer.nominated == c.addr) peer.nominated.reset();
  if (!peer.is_selected(c)) return;
  // Another live direct path before the relay.
  select(peer, best_fresh(peer, now), now, out);
}

// ---- publishing ----

Paths Discovery::build_paths(const PeerState& peer) const {
  Paths p;
  if (relay_listed(peer)) p.paths.push_back(Path{RELAY_PATH_ID, std::nullopt, std::nullopt});
  std::vector<Path> direct;
  for (const auto& c : peer.cands) {
    if (!c.valid) continue;
    direct.push_back(Path{peer.path_ids.at(c.addr), c.addr, median(c.rtts), c.packet_size});
  }
  std::sort(direct.begin(), direct.end(), [](const Path& a, const Path& b) { return a.id < b.id; });
  p.paths.insert(p.paths.end(), direct.begin(), direct.end());
  if (peer.selected) {
    p.selected = peer.path_ids.at(*peer.selected);
  } else if (relay_listed(peer)) {
    p.selected = RELAY_PATH_ID;
  }
  p.version = peer.version;
  return p;
}

void Discovery::publish(PeerState& peer, Actions& out) {
  Published now;
  for (const auto& c : peer.cands)
    if (c.valid) now.direct.emplace_back(peer.path_ids.at(c.addr), c.addr, c.packet_size);
  std::sort(now.direct.begin(), now.direct.end());
  now.relay = relay_listed(peer);
  if (peer.selected) {
    now.selected = peer.path_ids.at(*peer.selected);
  } else if (now.relay) {
    now.selected = RELAY_PATH_ID;
  }
  // A connection whose view of the selected path changes needs a new snapshot even when the peer's did not.
  bool gate_changed = false;
  for (ConnId id : peer.live) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    Conn& conn = *it->second;
    const bool gated = !sees_selected(peer, conn);
    if (!gated && peer.selected) conn.confirmed = true;
    if (gated != conn.gated) {
      conn.gated = gated;
      gate_changed = true;
    }
  }
  if (peer.ever_published && now == peer.published && !gate_changed) return;
  peer.published = std::move(now);
  peer.ever_published = true;
  peer.version = ++version_counter_;
  out.push_back(PathsChanged{peer.id, peer.version, std::nullopt});
}

void Discovery::publish_all(Actions& out) {
  for (auto& [_, peer] : peers_) publish(*peer, out);
}

}  // namespace vesk::discovery
