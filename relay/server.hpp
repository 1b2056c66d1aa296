// The relay server: WebSocket (optionally TLS) on one TCP port for login and packet forwarding, and a STUN Binding
// responder on UDP at the same port number.
//
// All of the server's state lives on one strand, so it runs on any io_context (one thread is plenty: the work per
// packet is a table lookup and a copy).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace quillet::relay {

using quillet::util::Result;

inline constexpr std::uint16_t DEFAULT_PORT = 3340;

struct ServerConfig {
  // Each address gets a TCP listener and, with STUN on, a UDP socket with the same port. Port 0: any free port
  // (the same number for both). Empty: 0.0.0.0:3340.
  std::vector<boost::asio::ip::tcp::endpoint> listen;
  // PEM files; both or neither. Without them the relay speaks plain WebSocket (loopback, or behind a TLS proxy).
  std::string tls_cert_file, tls_key_file;
  // Hosts a client may have dialled; empty: localhost and this machine's own addresses.
  std::vector<std::string> hostnames;
  bool stun = true;
  // "host:port" told to clients at login; empty: the host the client dialled, with our UDP port.
  std::string stun_advertise;

  std::size_t max_frame = 4096;
  std::size_t max_clients = 10'000;  // TCP connections, logged in or not
  // Connections that have not logged in yet; when full, the oldest of them is closed to make room for a new one.
  std::size_t max_pending = 2'000;
  // Per source address (IPv6 per /64). Many clients share one NAT address, so these leave room for a crowd of
  // them and only stop one address from taking a large part of the relay.
  std::size_t max_clients_per_address = 1'000;
  std::size_t max_pending_per_address = 256;
  double login_rate = 50;     // logins per second per source address
  double login_burst = 1000;  // logins a source address may make at once: all it may hold, after a relay restart
  double client_rate = 2.0 * 1024 * 1024;   // bytes per second a client may send
  double client_burst = 256.0 * 1024;       // bytes it may send at once
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds login_timeout{10'000};
  std::chrono::milliseconds peer_gone_interval{5'000};
  // Per destination; new packets are dropped when either bound is reached.
  std::size_t queue_packets = 64;
  std::size_t queue_bytes = 256 * 1024;
  // Across all destinations, so many slow readers together cannot exhaust memory.
  std::size_t total_queue_bytes = 128 * 1024 * 1024;
  double stun_rate = 10;  // answers per second per source address
  double stun_burst = 20;
};

Result<void> validate(const ServerConfig& config);

struct ServerStats {
  std::uint64_t connections = 0;  // open TCP connections
  std::uint64_t clients = 0;      // logged-in registrations
  std::uint64_t logins = 0;
  std::uint64_t refused_logins = 0;
  std::uint64_t displaced = 0;
  std::uint64_t forwarded = 0;
  std::uint64_t dropped_no_peer = 0;
  std::uint64_t dropped_queue_full = 0;
  std::uint64_t rejected_connections = 0;  // over max_clients
  std::uint64_t rejected_per_address = 0;  // over a cap of the connection's source address
  std::uint64_t evicted_pending = 0;       // not logged in, closed to make room for a newer connection
  std::uint64_t refused_login_rate = 0;    // logins over their source address's rate
  std::uint64_t protocol_errors = 0;
  std::uint64_t throttled = 0;  // times a client's reading was paused for its rate
  std::uint64_t stun_answered = 0;
};

namespace detail {
class ServerState;
}

class RelayServer {
 public:
  // Binds every listener; an address that cannot be bound is an error.
  static Result<std::shared_ptr<RelayServer>> start(boost::asio::any_io_executor executor, ServerConfig config);
  explicit RelayServer(std::shared_ptr<detail::ServerState> s);
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;
  ~RelayServer();  // stops

  std::vector<boost::asio::ip::tcp::endpoint> tcp_endpoints() const;
  std::vector<boost::asio::ip::udp::endpoint> udp_endpoints() const;
  // The bound port of the first listener.
  std::uint16_t port() const;
  ServerStats stats() const;

  // Closes the listeners and every connection. Idempotent, any thread.
  void stop();
  // Returns once everything the server started has finished after stop().
  boost::asio::awaitable<void> join();

 private:
  std::shared_ptr<detail::ServerState> s_;
};

}  // namespace quillet::relay
