// The endpoint's side of path discovery and the relay: one relay client, one discovery state machine, and the
// per-connection routes they decide. QUIC packets of a connection go to the direct address its peer's selected
// path names, else through the relay; every change of a peer's paths is published to its connections' watches.
//
// Threading: every public function may be called from any thread. The state machine is guarded by one mutex;
// actions are carried out after it is released, so no socket send or relay queueing happens under it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "vesk/discovery/discovery.hpp"
#include "vesk/endpoint.hpp"
#include "vesk/strand_op.hpp"
#include "vesk/relay/relay_client.hpp"
#include "vesk/relay/stun.hpp"

namespace vesk::detail {

// The source a packet that came through the relay is delivered with: no UDP datagram comes from port 0.
inline const UdpAddr RELAY_FROM{};
inline bool is_relay_from(const UdpAddr& a) { return a.port() == 0; }

// Where one outgoing QUIC packet goes.
struct Route {
  enum class Kind { None, Direct, Relay };
  Kind kind = Kind::None;
  UdpAddr addr;  // Direct
  // Direct: the local address to send from, the one the connection's packets from `addr` last arrived at (on a
  // host with several, the peer expects answers from the address it sends to); unspecified: the route's choice.
  boost::asio::ip::address source;
  // The largest packet the route carries: a direct path what discovery proved of it, the relay any size we use.
  std::size_t packet_size = discovery::BASE_PACKET_SIZE;
};

// One connection as the path layer sees it. Shared by the connection and the driver.
class ConnLink {
 public:
  ConnLink(discovery::ConnId id, bool server) : id(id), server(server) {}
  const discovery::ConnId id;
  const bool server;

  // Set before the first packet goes out (client) or at creation (server), not changed after.
  std::optional<EndpointId> peer;        // the dialled id, or the relay source of an Initial through the relay
  std::optional<UdpAddr> handshake_direct;  // where the handshake runs when it runs directly
  // Publishes a snapshot to the connection's watchers (runs on any thread; must not block).
  std::function<void(PathSnapshot)> publish;

  Route route() const;
  // The connection's strand: its last authentic packet from `remote` arrived at local address `local`.
  void note_arrival(const UdpAddr& remote, const boost::asio::ip::address& local) {
    std::lock_guard lock(mu_);
    arrival_remote_ = remote;
    arrival_local_ = local;
  }
  bool started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  // The peer as verified by TLS (the driver's view).
  std::optional<EndpointId> verified_peer() const {
    std::lock_guard lock(mu_);
    return started_ ? std::optional<EndpointId>(verified_) : std::nullopt;
  }

 private:
  friend class PathDriver;
  mutable std::mutex mu_;
  bool started_ = false;
  bool ended_ = false;
  EndpointId verified_;
  std::optional<discovery::Path> selected_;
  // Throttling of liveness reports from this connection's packets.
  std::optional<UdpAddr> last_from_;
  bool last_from_relay_ = false;
  std::chrono::steady_clock::time_point last_report_{};
  // One (remote, local) pair, not a map: the remote of the selected path rarely changes.
  UdpAddr arrival_remote_;
  boost::asio::ip::address arrival_local_;
};

// Long-header packets carry the handshake: they go first through the relay.
relay::Priority packet_priority(std::span<const std::uint8_t> pkt);

struct PathDriverConfig {
  relay::ClientConfig relay{};
  discovery::Config discovery{};
  std::chrono::milliseconds stun_interval{25'000};
};

class PathDriver : public std::enable_shared_from_this<PathDriver> {
 public:
  // Sends one datagram directly; `ttl` for this datagram only, from local address `source` when given.
  using UdpSend = std::function<void(const UdpAddr& to, std::span<const std::uint8_t> data,
                                     std::optional<std::uint8_t> ttl, const std::optional<boost::asio::ip::address>& source)>;
  // A QUIC packet that came through the relay from `source`.
  using RelayQuic = std::function<void(const EndpointId& source, std::span<const std::uint8_t> pkt)>;

  PathDriver(boost::asio::any_io_executor ex, SecretKey key, RelayUrl relay_url, PathDriverConfig config,
             const std::atomic<bool>* block_direct);
  ~PathDriver();

  // Starts the relay client and the timers. `ports` are the bound ports (v4, v6).
  Result<void> start(UdpSend udp_send, RelayQuic relay_quic, std::optional<std::uint16_t> port4,
                     std::optional<std::uint16_t> port6);
  void stop();
  boost::asio::awaitable<void> join();

  RelayStatus relay_status() const;
  const RelayUrl& relay_url() const { return relay_url_; }
  std::optional<std::chrono::microseconds> relay_rtt() const;

  std::shared_ptr<ConnLink> new_link(bool server);

  // Inputs.
  // `local` is the address the datagram came to, unspecified when unknown.
  void on_discovery_udp(std::span<const std::uint8_t> data, const UdpAddr& from,
                        const boost::asio::ip::address& local);
  void on_stun_udp(std::span<const std::uint8_t> data, const UdpAddr& from);
  // A packet of `link` decrypted; `from` is none when it came through the relay. Cheap when nothing changed.
  void quic_authenticated(ConnLink& link, std::optional<UdpAddr> from);
  void connection_started(const std::shared_ptr<ConnLink>& link, const EndpointId& peer);
  void connection_ended(ConnLink& link);

  bool relay_send(const EndpointId& to, std::span<const std::uint8_t> pkt, relay::Priority prio);

  // Snapshot of a connection's paths in the endpoint's terms.
  std::optional<PathSnapshot> snapshot(const ConnLink& link) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Pending {
    discovery::Actions actions;
  };
  void execute(discovery::Actions actions);
  void rearm_locked();
  // Arms the timer for `at` (no earlier than DEADLINE_SPACING after the last tick) unless it fires sooner already.
  void arm_locked(Clock::time_point at);
  void on_timer();
  void on_relay_status(const relay::Status& st);
  void stun_round();
  // One Binding Request to each address (each goes out on the socket of its family).
  void send_stun(const std::vector<UdpAddr>& servers);
  void refresh_candidates_locked(discovery::Actions& out);
  PathSnapshot to_snapshot(const discovery::Paths& p) const;
  void update_routes_locked(const EndpointId& peer);

  boost::asio::any_io_executor ex_;
  Strand strand_;
  const SecretKey key_;
  const RelayUrl relay_url_;
  PathDriverConfig config_;
  const std::atomic<bool>* block_direct_;
  UdpSend udp_send_;
  RelayQuic relay_quic_;
  std::shared_ptr<relay::RelayClient> client_;
  std::optional<std::uint16_t> port4_, port6_;
  std::atomic<bool> stopped_{false};

  mutable std::mutex mu_;
  discovery::Discovery disc_;
  StrandTimer timer_;
  std::optional<Clock::time_point> armed_;
  // When the deadlines were last computed, and when discovery last ticked: each costs a walk over every peer.
  std::optional<Clock::time_point> last_rearm_;
  std::optional<Clock::time_point> last_tick_;
  StrandTimer stun_timer_;
  std::map<discovery::ConnId, std::weak_ptr<ConnLink>> links_;
  discovery::ConnId next_conn_ = 1;
  std::vector<stun::TransactionId> stun_pending_;
  std::vector<UdpAddr> reflexive_;
  std::vector<UdpAddr> last_candidates_;
  bool relay_connected_ = false;
  std::optional<std::string> relay_error_;
};

}  // namespace vesk::detail
