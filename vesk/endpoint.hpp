// The peer-to-peer QUIC endpoint: one UDP socket per address family, connections named by EndpointId,
// reached through one relay server and, once hole punching succeeds, over a direct UDP path.
//
// Threading: every awaitable here may be awaited from any io_context's executor and honours Asio per-operation
// cancellation. Each connection's QUIC state lives on its own strand: a dialled connection's on the io_context of
// its dialler, an accepted one's where the util::WorkerPlacement handed to the endpoint's io_context (if any) places
// work from it. The sockets stay on the io_context the endpoint was bound on, which receives every packet; a
// connection sends its own from its strand, and the endpoint's io_context sends only what waited for room in a full
// socket.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/core/close_reason.hpp"
#include "vesk/identity.hpp"

namespace vesk {

template <class T>
using awaitable = boost::asio::awaitable<T>;
using UdpAddr = boost::asio::ip::udp::endpoint;

namespace detail {
class ConnState;
class StreamState;
class EndpointState;
class IncomingState;
class PathWatchState;
}  // namespace detail

// Where tests reach inside a connection or an endpoint (tests/vesk/peers.hpp).
namespace test {
class ConnectionPeer;
class EndpointPeer;
}  // namespace test

struct TransportConfig {
  std::uint64_t max_concurrent_bidi_streams = 64;
  std::uint64_t max_concurrent_uni_streams = 64;
  std::uint64_t stream_receive_window = 256 * 1024;
  std::uint64_t receive_window = 2 * 1024 * 1024;
  std::size_t datagram_receive_buffer_size = 256 * 1024;
  std::size_t datagram_send_buffer_size = 256 * 1024;
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive_interval{10'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  std::chrono::milliseconds initial_rtt{10};
};

// A remote address of a path: a direct UDP address, the relay, or something else.
struct RelayPath {
  RelayUrl url;
  friend bool operator==(const RelayPath&, const RelayPath&) = default;
};
using PathAddr = std::variant<UdpAddr, RelayPath, std::string>;

struct PathInfo {
  std::uint32_t id = 0;
  PathAddr remote;
  // The selected path: the connection's own smoothed round trip, fresh in every snapshot. Another path: what path
  // discovery measured when it last published. None before any measurement.
  std::optional<std::chrono::microseconds> rtt;
};

struct PathSnapshot {
  std::vector<PathInfo> paths;
  std::optional<std::uint32_t> selected;
  bool closed = false;
  std::uint64_t version = 0;
};

// A watch on one connection's path information. `current()` reads the latest snapshot and marks it seen;
// `changed()` returns as soon as there is a version newer than the last one seen (at once if there already is).
class PathWatch {
 public:
  PathWatch(PathWatch&&) noexcept;
  PathWatch& operator=(PathWatch&&) noexcept;
  ~PathWatch();
  PathSnapshot current();
  awaitable<void> changed();

 private:
  friend class Connection;
  explicit PathWatch(std::shared_ptr<detail::PathWatchState> s);
  std::shared_ptr<detail::PathWatchState> s_;
  std::uint64_t seen_ = 0;
};

// Sending half of a QUIC stream. Dropping it unfinished resets the stream; a finished one still delivers.
class SendStream {
 public:
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();
  std::int64_t id() const;
  awaitable<Result<void>> write_all(std::span<const std::uint8_t> data);
  // Returns once the FIN is queued.
  awaitable<Result<void>> finish();
  void reset(std::uint64_t code = 0);

 private:
  friend class detail::ConnState;
  explicit SendStream(std::shared_ptr<detail::StreamState> s);
  std::shared_ptr<detail::StreamState> s_;
};

// Receiving half of a QUIC stream. Dropping it before its end sends STOP_SENDING.
class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();
  std::int64_t id() const;
  // 0 bytes: the stream ended cleanly.
  awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
  // Fills the buffer; an end before it is full is an error.
  awaitable<Result<void>> read_exact(std::span<std::uint8_t> buffer);
  void stop(std::uint64_t code = 0);

 private:
  friend class detail::ConnState;
  explicit RecvStream(std::shared_ptr<detail::StreamState> s);
  std::shared_ptr<detail::StreamState> s_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// One QUIC connection to a peer. Held through shared_ptr; dropping the last handle closes it (code 0, no reason).
class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::ConnState> s);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  const EndpointId& remote_id() const;
  const std::string& alpn() const;

  // Waits while the peer's stream limit is reached.
  awaitable<Result<BiStream>> open_bi();
  awaitable<Result<BiStream>> accept_bi();
  awaitable<Result<SendStream>> open_uni();
  awaitable<Result<RecvStream>> accept_uni();

  // Never waits. Refused when the peer takes no datagrams, the datagram exceeds max_datagram_size(),
  // or the connection is gone; a full send buffer drops the oldest queued datagrams instead. An empty datagram is
  // a datagram like any other: the peer reads it as empty.
  // `more`: the caller has another datagram for this connection at hand. This one then waits for it, at the
  // longest until the caller's handler returns, so a burst leaves in shared packets and one send instead of one
  // send each; the last of a burst (or a lone datagram) goes out at once.
  Result<void> send_datagram(std::span<const std::uint8_t> data, bool more = false);
  // `spare`: a buffer the caller is done with (an earlier datagram), which the next datagram in may reuse.
  awaitable<Result<std::vector<std::uint8_t>>> read_datagram(std::vector<std::uint8_t> spare = {});
  // None when the peer accepts no datagrams.
  std::optional<std::size_t> max_datagram_size() const;

  void close(std::uint64_t code, std::string_view reason);
  // Present from the moment close() is called locally, or after a peer close, a timeout or the endpoint's close.
  std::optional<CloseReason> close_reason() const;
  // Returns once the connection is closed.
  awaitable<CloseReason> closed();

  PathSnapshot path_snapshot() const;
  PathWatch watch_paths();

  // Where the connection's state runs. Tasks that serve the connection and are started from here share its thread,
  // so what they hand it (and it them) needs no other thread to wake up.
  boost::asio::any_io_executor executor() const;

 private:
  friend class test::ConnectionPeer;
  std::shared_ptr<detail::ConnState> s_;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// An incoming connection attempt: refuse it, or complete the handshake.
class Incoming {
 public:
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();  // dropping an attempt refuses it
  // Where the first packet came from.
  PathAddr remote_addr() const;
  // Where the connection this attempt completes into runs (see Connection::executor); empty once refused or
  // accepted.
  boost::asio::any_io_executor executor() const;
  void refuse();
  awaitable<Result<ConnectionPtr>> accept();

 private:
  friend class detail::EndpointState;
  explicit Incoming(std::shared_ptr<detail::IncomingState> s);
  std::shared_ptr<detail::IncomingState> s_;
};

struct RelayStatus {
  bool connected = false;
  std::optional<std::string> last_error;
};

// Test-only switches, so tests can model a network that drops direct UDP.
struct TestHooks {
  bool block_direct_udp = false;
  // Present a self-signed X.509 certificate of the node key instead of the raw key (peers must refuse it).
  bool present_x509_certificate = false;
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Binds the sockets and starts the relay client in the background (an unreachable relay is not an error).
  // Refuses a relay URL whose scheme is not http, https, ws or wss, or that has no host.
  static Result<std::shared_ptr<Endpoint>> bind(boost::asio::any_io_executor executor, SecretKey secret_key,
                                                RelayUrl relay_url, std::vector<std::string> alpns,
                                                TransportConfig config = {});
  explicit Endpoint(std::shared_ptr<detail::EndpointState> s);
  ~Endpoint();

  const EndpointId& id() const;
  const RelayUrl& relay_url() const;
  // Local addresses of the bound sockets (unspecified address with the bound port).
  std::vector<UdpAddr> local_addrs() const;

  // None once the endpoint is closed: no more attempts will come.
  awaitable<std::optional<Incoming>> accept();
  awaitable<Result<ConnectionPtr>> connect(EndpointId peer, RelayUrl relay_url, std::optional<UdpAddr> direct_addr,
                                           std::string alpn);
  RelayStatus relay_status() const;
  // Closes every connection; accept() then reports the end.
  awaitable<void> close();

  void set_test_hooks(TestHooks hooks);

 private:
  friend class test::EndpointPeer;
  std::shared_ptr<detail::EndpointState> s_;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

}  // namespace vesk
