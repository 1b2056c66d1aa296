// Path discovery (hole punching) as a state machine without I/O: the endpoint feeds in what arrives and the time,
// and carries out the actions it gets back. Nothing here blocks, reads a clock or touches a socket.
//
// Driving it (one strand owns an instance; it is not thread-safe):
// - UDP: classify each datagram with `classify_datagram`; pass Discovery ones to `on_udp` (with the local address
//   it came to, where known). After a QUIC packet decrypts for a connection, call `on_quic_authenticated` with its
//   source (or none when it came through the relay).
// - Relay: pass relay payloads that are not QUIC (first byte below 0x40) to `on_relay`; report the relay link with
//   `relay_up`/`relay_down` and the relay's "peer gone" with `relay_peer_gone`.
// - Connections: `connection_started` once TLS has verified the peer's identity, `connection_ended` when it ends.
// - Local state: `set_local_candidates` whenever interface or STUN-reflexive addresses change.
// - Time: call `tick(now)` whenever `now >= next_deadline()`; re-read the deadline after every call.
// Every input returns actions to carry out in order: send UDP (honouring `ttl` and `source`), send through the
// relay, and `PathsChanged`, after which the connections of that peer (or the one named) read `connection_paths()`
// and wake their watchers. Route each outgoing QUIC packet by `selected_path()`.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "vesk/discovery/wire.hpp"
#include "vesk/identity.hpp"
#include "vesk/source_limiter.hpp"

namespace vesk::discovery {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using PathId = std::uint32_t;
using ConnId = std::uint64_t;

// The relay path of every peer has this id; direct paths get ids from 1, never reused within an instance.
inline constexpr PathId RELAY_PATH_ID = 0;

// UDP payload sizes. Every path carries the base size (QUIC's own minimum); a direct path carries more only once a
// Ping padded to that size got its Pong. MAX_PACKET_SIZE is what a 1500-byte link takes over IPv6, the largest most
// paths carry and the relay path's size; JUMBO_PACKET_SIZE is what a 9000-byte (jumbo frame) link takes over IPv6,
// which LANs set up for it and this machine's own loopback carry.
inline constexpr std::size_t BASE_PACKET_SIZE = 1200;
inline constexpr std::size_t MAX_PACKET_SIZE = 1452;
inline constexpr std::size_t JUMBO_PACKET_SIZE = 8952;

// The QUIC role of this side on a connection. The client nominates the path both sides use.
enum class Role { Client, Server };

struct Timing {
  Duration candidate_interval = 5s;           // candidates and ping rounds while no direct path is selected
  Duration candidate_backoff_after = 60s;     // ... for this long after the search began
  Duration candidate_backoff_interval = 30s;  // ... and this often after that
  Duration selected_ping_interval = 2s;
  Duration path_timeout = 6s;           // selected path: no Pong, fresh Ping or QUIC packet this long = lost
  Duration backup_ping_interval = 10s;  // valid paths that are not selected
  Duration suspect_after = 3s;          // selected path quiet this long: probe the backups as often as it
  Duration tx_lifetime = 5s;            // a Pong must answer a Ping at most this old
  std::uint8_t probe_ttl = 3;           // first Ping to a new candidate: opens our NAT, dies before theirs
  Duration probe_lead = 500ms;          // the normal Ping follows the low-TTL one after this
  int rounds_before_silence = 3;
  Duration silence = 40s;            // a candidate that failed its rounds rests this long ...
  Duration silence_jitter = 10s;     // ... plus up to this much
  Duration reply_ping_spacing = 1s;  // at most one Ping per address this often in answer to its packets
  std::size_t rtt_samples = 5;
  double switch_ratio = 0.7;                 // switch direct paths only for a median RTT below this fraction ...
  Duration switch_min_gain = 5ms;            // ... and at least this much lower ...
  Duration switch_hold = 10s;                // ... holding for this long
  Duration linger = 60s;                     // peer state outlives its last connection by this much
  Duration confirm_timeout = 2s;             // a new connection's inherited path: no sign of life this long = lost
  Duration early_candidates_lifetime = 10s;  // candidates that came before the peer's identity was verified
  // Stateless answers (and key agreements) per second per source: an IPv4 address, or an IPv6 /64, which one host
  // commonly owns whole and could otherwise rotate through for a fresh budget per address.
  double pong_rate_per_ip = 50;
  double pong_burst_per_ip = 100;
  // Sources tracked at once; sources beyond that share one allowance of four sources' worth, so churn through new
  // sources neither grows memory nor resets the budget of a source already tracked.
  std::size_t rate_sources_tracked = 4096;
  // Larger packets for a new direct path, tried largest first, each this many times (one try per keep-alive).
  std::vector<std::size_t> packet_sizes{MAX_PACKET_SIZE, 1400};
  int packet_size_tries = 3;
  // Tried alongside those, as often (0: never). Where the local link is smaller the send fails at once; where a
  // router on the way drops it, the tries cost a few packets and the path keeps its smaller size.
  std::size_t jumbo_packet_size = JUMBO_PACKET_SIZE;
  // A path's larger size lapses when no Ping of that size has been answered this long (keep-alives carry it). Longer
  // than the path's own timeout: a short outage that the path rides out should not cost its size as well.
  Duration size_timeout = 12s;
};

struct Config {
  // Loopback candidates make sense only when the relay itself is on loopback (a one-machine setup).
  bool allow_loopback_candidates = false;
  Timing timing{};
};

// Actions for the driver.
struct SendUdp {
  UdpAddr to;
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint8_t> ttl;  // IP TTL / hop limit for this datagram only
  std::optional<IpAddr> source;     // send from this local address (the one the answered Ping came to)
};
struct SendRelay {
  EndpointId to;
  std::vector<std::uint8_t> bytes;
};
// A published change of a peer's paths (one version per change). With `connection` set only that connection's
// snapshot changed (it closed); otherwise every connection of the peer did.
struct PathsChanged {
  EndpointId peer;
  std::uint64_t version = 0;
  std::optional<ConnId> connection;
};
using Action = std::variant<SendUdp, SendRelay, PathsChanged>;
using Actions = std::vector<Action>;

struct Path {
  PathId id = RELAY_PATH_ID;
  std::optional<UdpAddr> direct;  // none: the relay path
  std::optional<std::chrono::microseconds> rtt;
  // The largest UDP payload we may send on a direct path (the relay's frames take any packet size we use).
  std::size_t packet_size = BASE_PACKET_SIZE;
  bool is_relay() const { return !direct; }
};
struct Paths {
  std::vector<Path> paths;  // the relay path first (while listed), then direct paths by id
  std::optional<PathId> selected;
  bool closed = false;
  std::uint64_t version = 0;
};

// Whether a peer's address may be pinged: no multicast, broadcast, link-local, unspecified or port-0 address, and
// no loopback unless allowed.
bool acceptable_candidate(const UdpAddr& addr, bool allow_loopback);
// An IPv4-mapped IPv6 address as plain IPv4, without scope: the form paths and candidates are compared in.
UdpAddr normalize_addr(const UdpAddr& addr);

class Discovery {
 public:
  // `random` defaults to the operating system's source.
  explicit Discovery(const SecretKey& secret, Config config = {}, std::unique_ptr<Random> random = nullptr);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  const EndpointId& id() const;

  // A UDP datagram that classifies as discovery, from `from`, received on local address `local` (pass it on a
  // host with several addresses: it tells apart paths that reach us from one address of the peer).
  [[nodiscard]] Actions on_udp(const UdpAddr& from, std::span<const std::uint8_t> datagram, TimePoint now,
                               std::optional<IpAddr> local = std::nullopt);
  // A discovery payload that the relay delivered from `from` (the relay vouches for that id).
  [[nodiscard]] Actions on_relay(const EndpointId& from, std::span<const std::uint8_t> payload, TimePoint now);
  // A QUIC packet of a connection with `peer` decrypted; `from` is its UDP source, none when it came by relay.
  [[nodiscard]] Actions on_quic_authenticated(const EndpointId& peer, std::optional<UdpAddr> from, TimePoint now);
  [[nodiscard]] Actions tick(TimePoint now);

  // Our own candidates: interface addresses with the bound ports, STUN-reflexive addresses.
  [[nodiscard]] Actions set_local_candidates(std::vector<UdpAddr> addrs, TimePoint now);
  [[nodiscard]] Actions relay_up(TimePoint now);
  [[nodiscard]] Actions relay_down(TimePoint now);
  // The relay reported that `peer` is not connected to it.
  [[nodiscard]] Actions relay_peer_gone(const EndpointId& peer, TimePoint now);

  // A connection whose peer identity TLS has verified. `known_direct` is an address the caller already trusts.
  // A direct path selected before the connection began counts for it only once the peer shows life on it again:
  // the peer may have restarted elsewhere under the same identity, leaving that path dead.
  [[nodiscard]] Actions connection_started(ConnId conn, const EndpointId& peer, Role role,
                                           std::optional<UdpAddr> known_direct, TimePoint now);
  // The connection's snapshot then says closed and stays readable for `linger`. Connection ids are never reused.
  [[nodiscard]] Actions connection_ended(ConnId conn, TimePoint now);

  std::optional<Paths> connection_paths(ConnId conn) const;
  std::optional<Paths> peer_paths(const EndpointId& peer) const;
  // Where a QUIC packet to `peer` goes now: a direct path, the relay path, or nothing.
  std::optional<Path> selected_path(const EndpointId& peer) const;
  std::optional<std::chrono::microseconds> rtt(const EndpointId& peer) const;
  std::optional<TimePoint> next_deadline() const;
  bool relay_is_up() const { return relay_up_; }
  // Whether a message from this sender opens without a new key agreement: the cost a stranger could make us pay.
  bool has_key_for(const EndpointId& sender) const { return sealer_.has_key(sender.bytes()); }

 private:
  struct PeerState;
  struct Conn;
  struct Candidate;
  PeerState* find_peer(const EndpointId& id);
  const PeerState* find_peer(const EndpointId& id) const;

  void handle_ping(PeerState& peer, const TxId& tx, const Ping& ping, const UdpAddr& from,
                   const std::optional<IpAddr>& local, TimePoint now, Actions& out);
  void handle_pong(PeerState& peer, const TxId& tx, const UdpAddr& from, TimePoint now, Actions& out);
  void handle_candidates(PeerState& peer, const TxId& tx, const std::vector<UdpAddr>& addrs, TimePoint now,
                         Actions& out);
  void remember_candidates_tx(PeerState& peer, const TxId& tx);
  void merge_candidates(PeerState& peer, const std::vector<UdpAddr>& addrs, TimePoint now);
  void stash_early_candidates(const EndpointId& sender, const TxId& tx, const std::vector<UdpAddr>& addrs,
                              TimePoint now);
  std::optional<std::size_t> add_candidate(PeerState& peer, const UdpAddr& addr, TimePoint now);

  std::optional<TimePoint> loss_deadline(const PeerState& peer, const Candidate& c) const;
  std::optional<TimePoint> size_deadline(const PeerState& peer, const Candidate& c) const;
  // When a path last heard from at `heard` counts as quiet for `timeout`.
  TimePoint quiet_deadline(const PeerState& peer, const Candidate& c, TimePoint heard, Duration timeout) const;
  void expire_state(TimePoint now);
  void tick_peer(PeerState& peer, TimePoint now, Actions& out);
  void run_round(PeerState& peer, TimePoint now, Actions& out);
  void send_candidates(PeerState& peer, Actions& out);
  void send_ping(PeerState& peer, std::size_t cand, TimePoint now, Actions& out, std::optional<std::uint8_t> ttl,
                 std::size_t padded_to = 0);
  void probe_packet_size(PeerState& peer, std::size_t cand, TimePoint now, Actions& out);
  void probe(PeerState& peer, std::size_t cand, TimePoint now, Actions& out);
  static bool resting(Candidate& c, TimePoint now);

  void update_nominator(PeerState& peer);
  bool nominator(const PeerState& peer) const;
  std::optional<std::size_t> best_fresh(const PeerState& peer, TimePoint now) const;
  void select(PeerState& peer, std::optional<std::size_t> cand, TimePoint now, Actions& out);
  void reselect(PeerState& peer, TimePoint now, Actions& out);
  void lose_path(PeerState& peer, std::size_t cand, TimePoint now, Actions& out);

  bool relay_listed(const PeerState& peer) const;
  bool sees_selected(const PeerState& peer, const Conn& conn) const;
  Paths build_paths(const PeerState& peer) const;
  void publish(PeerState& peer, Actions& out);
  void publish_all(Actions& out);

  Config config_;
  std::unique_ptr<Random> random_;
  Sealer sealer_;
  bool relay_up_ = false;
  std::vector<UdpAddr> local_candidates_;
  std::map<EndpointId, std::unique_ptr<PeerState>> peers_;
  std::map<ConnId, std::unique_ptr<Conn>> conns_;
  struct EarlyCandidates {
    TimePoint received;
    TxId tx;
    std::vector<UdpAddr> addrs;
  };
  std::map<EndpointId, EarlyCandidates> early_candidates_;
  // Work a stranger may ask of us (stateless answers and key agreements), per source.
  SourceLimiter limiter_;
  std::uint64_t version_counter_ = 0;
  PathId next_path_id_ = 1;
};

}  // namespace vesk::discovery
