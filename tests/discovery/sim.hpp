// A deterministic network simulator for path discovery: nodes with one UDP socket each, NAT routers, a relay
// (with a STUN responder) and a fake clock. Every run with the same seed is the same run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "vesk/discovery/discovery.hpp"

namespace vesk::discovery::sim {

class SeededRandom final : public Random {
 public:
  explicit SeededRandom(std::uint64_t seed) : rng_(seed) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
  }

 private:
  std::mt19937_64 rng_;
};

SecretKey key_from_seed(std::uint64_t seed);

enum class Mapping {
  EndpointIndependent,  // one external port per socket (the internal port when free), whatever the destination
  PortRandom,           // a fresh random external port for every destination ("symmetric")
};
enum class Filtering { EndpointIndependent, AddressDependent, AddressAndPortDependent };
enum class Unsolicited {
  Drop,   // a packet that matches no mapping vanishes
  Claim,  // Linux conntrack: it confirms an entry for (source, external port), and a later packet of ours to that
          // source cannot take that port: it goes out from another one
};

struct NatConfig {
  Mapping mapping = Mapping::EndpointIndependent;
  Filtering filtering = Filtering::AddressAndPortDependent;
  Unsolicited unsolicited = Unsolicited::Drop;
  Duration timeout = 30s;  // idle mappings and claims expire after this
};
inline NatConfig cone_nat() { return {}; }
inline NatConfig linux_nat() {
  return {Mapping::EndpointIndependent, Filtering::AddressAndPortDependent, Unsolicited::Claim};
}
inline NatConfig symmetric_nat() {
  return {Mapping::PortRandom, Filtering::AddressAndPortDependent, Unsolicited::Drop};
}

struct LinkConfig {
  Duration delay = 20ms;  // one way, between the node (or its router) and the core
  Duration jitter = 0ms;  // uniform extra delay per packet
  double loss = 0;        // per packet, each way
  std::size_t mtu = 1500; // the largest IP packet it carries
};

struct Packet {
  UdpAddr src;
  UdpAddr dst;
  std::vector<std::uint8_t> bytes;
  int ttl = 64;
  bool injected = false;
};

struct PathRecord {
  TimePoint at;
  EndpointId peer;
  Paths paths;
};

class World {
 public:
  explicit World(std::uint64_t seed);
  ~World();

  TimePoint now() const { return now_; }
  TimePoint start() const { return start_; }

  // A router with its own public address and a private network behind it.
  int add_nat(NatConfig config, LinkConfig uplink = {});
  NatConfig& nat_config(int nat);
  // A node behind `nat` (or on the public internet with nat = -1).
  int add_node(std::string name, int nat, LinkConfig link = {}, Config config = {});
  Discovery& discovery(int node);
  const EndpointId& id(int node) const;
  UdpAddr local_addr(int node) const;
  // A second public address of a public node, with a link of its own. Returns its index.
  int add_alias(int node, LinkConfig link);
  UdpAddr alias_addr(int node, int alias) const;
  LinkConfig& alias_link(int node, int alias);
  LinkConfig& link(int node);

  // Relay link of a node (reliable, like the WebSocket it stands for). Nodes start connected.
  void set_relay(int node, bool up);
  void set_relay_delay(Duration one_way) { relay_delay_ = one_way; }
  // QUIC-like traffic every `interval` on each live connection's selected path (none: no traffic).
  void set_app_traffic(std::optional<Duration> interval);

  // Starts a connection as a handshake through the relay would: the client verifies the server after one relay
  // round trip, the server the client half a round trip later. Returns the connection id on the client; the
  // server's is that plus one.
  std::pair<ConnId, ConnId> connect(int client, int server, std::optional<UdpAddr> known_direct = std::nullopt);
  void disconnect(int node, ConnId conn);

  // Drops every UDP packet between these two public addresses (or private ones on a LAN) in both directions.
  void set_blocked(int a, int b, bool blocked);
  // The NAT forgets every mapping and starts from different ports.
  void rebind_nat(int nat);
  // Packets that crossed the core, as seen there (after translation), in order.
  const std::vector<Packet>& tap() const { return tap_; }
  // Puts a packet on the core as if a host on the internet sent it (any source address: spoofing).
  void inject(Packet p, Duration delay = 0ms);
  // Sees every packet that is not injected as it crosses the core: an on-path observer.
  void set_observer(std::function<void(const Packet&)> f) { observer_ = std::move(f); }

  // Runs until `until` or until `stop` holds after an event. Bounded: fails the test on a runaway.
  void run_until(TimePoint until, const std::function<bool()>& stop = {});
  void run_for(Duration d, const std::function<bool()>& stop = {}) { run_until(now_ + d, stop); }

  // What `node` currently publishes for `peer`.
  std::optional<Paths> paths(int node, int peer) const;
  std::optional<Path> selected(int node, int peer) const;
  bool direct(int node, int peer) const;
  const std::vector<PathRecord>& history(int node) const;
  // Both sides use the relay, or both use the same direct path (the addresses each sees of the other over one
  // pair of NAT mappings).
  bool agree(int a, int b) const;
  // The longest stretch, so far, during which `agree(a, b)` was false.
  Duration longest_disagreement(int a, int b) const;
  Duration total_disagreement(int a, int b) const;
  void watch_agreement(int a, int b);

  std::uint64_t udp_sent(int node) const;
  // Prints every published change (for debugging a scenario).
  void set_trace(bool on) { trace_ = on; }

 private:
  struct Nat;
  struct Node;
  struct Event {
    TimePoint at;
    std::uint64_t seq;
    std::function<void()> fn;
    friend bool operator>(const Event& a, const Event& b) { return a.at != b.at ? a.at > b.at : a.seq > b.seq; }
  };
  struct Pair {
    int a, b;
    std::optional<TimePoint> since;
    Duration longest{};
    Duration total{};
  };

  void schedule(Duration after, std::function<void()> fn);
  void handle_actions(int node, Actions actions);
  void send_udp_from(int node, UdpAddr to, std::vector<std::uint8_t> bytes, int ttl,
                     std::optional<IpAddr> source = std::nullopt);
  void refresh_candidates(int node);
  void at_core(Packet p);
  void at_nat(int nat, Packet p);
  void deliver(int node, Packet p);
  void relay_send(int from, const EndpointId& to, std::vector<std::uint8_t> bytes);
  void stun(int node);
  void app_tick();
  void sample_agreement();
  std::optional<int> node_by_id(const EndpointId& id) const;
  std::optional<int> route(const UdpAddr& dst) const;
  std::optional<UdpAddr> seen_source(int node, const UdpAddr& dst) const;
  Duration jittered(const LinkConfig& l);
  bool lost(const LinkConfig& l, const Packet& p);

  std::mt19937_64 rng_;
  TimePoint start_;
  TimePoint now_;
  std::uint64_t seq_ = 0;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> queue_;
  std::vector<std::unique_ptr<Nat>> nats_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::pair<IpAddr, IpAddr>> blocked_;
  std::vector<Packet> tap_;
  std::function<void(const Packet&)> observer_;
  bool trace_ = false;
  std::vector<Pair> pairs_;
  Duration relay_delay_ = 30ms;
  std::optional<Duration> app_interval_;
  bool app_scheduled_ = false;
  ConnId next_conn_ = 1;
  UdpAddr stun_addr_;
};

}  // namespace vesk::discovery::sim
