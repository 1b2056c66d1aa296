// The endpoint's shared state: sockets, the connection-id routing table, incoming attempts and the hooks the
// path-discovery layer registers for its messages on the shared sockets.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/thread_annotations.hpp"
#include "vesk/cid.hpp"
#include "vesk/endpoint.hpp"
#include "vesk/half_open.hpp"
#include "vesk/path_driver.hpp"
#include "vesk/quic_conn.hpp"
#include "vesk/strand_op.hpp"
#include "vesk/tls.hpp"
#include "vesk/udp_socket.hpp"

namespace vesk::detail {

class ConnState;

// A client's first Initial for an id nobody knows. Its server connection starts at once (so garbage that merely
// looks like an Initial never reaches accept()); the application then awaits or refuses it.
class IncomingState {
 public:
  std::shared_ptr<EndpointState> ep;
  UdpAddr from;
  std::shared_ptr<UdpSocket> sock;
  PacketHeader header;
  // Set when the Initial came through the relay: the relay vouches that this id sent it.
  std::optional<EndpointId> relay_source;
  // Set when the Initial came back with a valid Retry token: the id of the Initial the Retry answered.
  std::optional<Cid> retry_odcid;
  std::span<const std::uint8_t> token;  // only while the connection is being created
  // Its place among the half-open handshakes of its kind.
  HalfOpenTicket half_open{};
  std::shared_ptr<ConnState> conn;
  std::atomic<bool> taken{false};  // accepted or refused
};

// A message on the shared sockets that is not QUIC: `data` came from `from` to local address `local` (unspecified
// when unknown) on `sock`.
using RawPacketHandler = std::function<void(std::span<const std::uint8_t> data, const UdpAddr& from,
                                            const asio::ip::address& local, const std::shared_ptr<UdpSocket>& sock)>;

class EndpointState : public std::enable_shared_from_this<EndpointState> {
 public:
  // Of each kind: direct attempts and attempts through the relay have a budget each, so a flood of one kind does
  // not crowd out visitors who come the other way.
  static constexpr std::size_t MAX_HALF_OPEN = 256;
  static constexpr std::size_t MAX_HALF_OPEN_PER_IP = 8;
  // Attempts through the relay all come from the relay's address: they are counted by the id the relay vouches
  // for instead, so one relay client cannot use up the share of every other visitor.
  static constexpr std::size_t MAX_HALF_OPEN_PER_RELAY_SOURCE = 8;
  // A direct Initial that finds this many direct handshakes half-open (or its own address with half its share)
  // gets a Retry instead of a connection: a source address then holds a place only once it has shown it receives
  // what is sent to it, so replayed or spoofed Initials cost a small stateless answer and nothing more. Below it a
  // visitor pays no extra round trip.
  static constexpr std::size_t VALIDATE_ABOVE_HALF_OPEN = 16;
  static constexpr std::size_t VALIDATE_ABOVE_HALF_OPEN_PER_IP = MAX_HALF_OPEN_PER_IP / 2;

  EndpointState(asio::any_io_executor ex, SecretKey key, RelayUrl relay, std::vector<std::string> alpns,
                TransportConfig config);

  Result<void> open_sockets();
  void start();
  // Starts the relay client and path discovery on the bound sockets.
  Result<void> start_paths();

  const asio::any_io_executor ex;
  Strand strand;
  const SecretKey key;
  const EndpointId id;
  const RelayUrl relay;
  const std::vector<std::string> alpns;
  const TransportConfig config;
  std::array<std::uint8_t, 32> reset_secret{};
  std::atomic<bool> block_direct{false};
  std::atomic<bool> closed{false};
  std::shared_ptr<PathDriver> paths;

  std::shared_ptr<TlsIdentity> tls() const;
  Result<void> set_present_x509(bool on);
  std::shared_ptr<UdpSocket> socket_for(const UdpAddr& to) const;
  std::vector<UdpAddr> local_addrs() const;
  std::shared_ptr<UdpSocket> sock4() const { return sock4_; }
  std::shared_ptr<UdpSocket> sock6() const { return sock6_; }
  // A QUIC packet the relay delivered from `source`.
  void on_relay_quic(const EndpointId& source, std::span<const std::uint8_t> pkt);

  // Routing (any thread).
  void add_route(const Cid& cid, const std::shared_ptr<ConnState>& conn);
  void remove_route(const Cid& cid);
  void add_conn(const std::shared_ptr<ConnState>& conn);
  void forget_conn(const std::shared_ptr<ConnState>& conn);
  // When an attempt's handshake ends either way (a place already given to another attempt is not given twice).
  void release_half_open(const HalfOpenTicket& t);
  // The attempt's peer has answered us: a flood can no longer take its place.
  void half_open_progressed(const HalfOpenTicket& t);
  // Both kinds together.
  std::size_t half_open_count() const;
  // Closes the attempt's connection with CONNECTION_REFUSED, sent back the way the attempt came.
  void refuse(IncomingState& inc);

  asio::awaitable<std::optional<Incoming>> accept();
  asio::awaitable<void> close();
  // Without waiting: the endpoint object went away without close().
  void shutdown();

  void set_discovery_handler(RawPacketHandler h);
  void set_stun_handler(RawPacketHandler h);

 private:
  void on_batch(const std::shared_ptr<UdpSocket>& sock, std::span<const UdpSocket::Datagram> batch);
  void on_quic(const std::shared_ptr<UdpSocket>& sock, std::span<const std::uint8_t> pkt, const UdpAddr& from,
               const asio::ip::address& local, std::optional<Cid>& last_cid, std::shared_ptr<ConnState>& last_conn,
               bool alone);
  void on_new_attempt(const std::shared_ptr<UdpSocket>& sock, std::span<const std::uint8_t> pkt,
                      const UdpAddr& from, const asio::ip::address& local, const PacketHeader& h,
                      std::optional<EndpointId> relay_source = std::nullopt);
  // What a new attempt's first Initial earns: nothing, a Retry, or a connection (after a Retry, with the id of the
  // Initial the Retry answered).
  struct Screened {
    enum Verdict { Drop, Retry, Admit } verdict;
    std::optional<Cid> retry_odcid;
  };
  Screened screen_initial(std::span<const std::uint8_t> token, const UdpAddr& from, const PacketHeader& h,
                          bool relayed);
  // A place among the half-open attempts of the kind, the attempt it displaced (if any) ended.
  std::optional<HalfOpenTicket> take_half_open_place(const UdpAddr& from,
                                                     const std::optional<EndpointId>& relay_source);
  // Whether a direct Initial from `from` without a token must first prove its address.
  bool must_validate(const asio::ip::address& from) const REQUIRES(mu_);
  void send_retry(const std::shared_ptr<UdpSocket>& sock, const UdpAddr& to, const asio::ip::address& local,
                  const PacketHeader& h);
  void close_sockets(bool release);
  void announce(const std::shared_ptr<IncomingState>& inc);

  std::shared_ptr<UdpSocket> sock4_, sock6_;

  mutable quillet::util::Mutex mu_;
  std::shared_ptr<TlsIdentity> tls_ GUARDED_BY(mu_);
  std::unordered_map<Cid, std::shared_ptr<ConnState>, CidHash> routes_ GUARDED_BY(mu_);
  std::unordered_set<std::shared_ptr<ConnState>> conns_ GUARDED_BY(mu_);
  HalfOpenBudget<asio::ip::address, std::weak_ptr<ConnState>> half_open_direct_ GUARDED_BY(mu_){
      MAX_HALF_OPEN, MAX_HALF_OPEN_PER_IP};
  HalfOpenBudget<EndpointId, std::weak_ptr<ConnState>> half_open_relayed_ GUARDED_BY(mu_){
      MAX_HALF_OPEN, MAX_HALF_OPEN_PER_RELAY_SOURCE};
  // The key of Retry tokens: made at random for this endpoint, so its tokens are good nowhere else.
  std::array<std::uint8_t, RETRY_SECRET_LEN> retry_secret_{};
  RawPacketHandler discovery_handler_ GUARDED_BY(mu_), stun_handler_ GUARDED_BY(mu_);

  // On `strand` (checked where a handler starts with assert_on_strand).
  std::deque<std::shared_ptr<IncomingState>> accept_queue_;
  WaitList acceptors_;
  bool accept_closed_ = false;
};

}  // namespace vesk::detail
