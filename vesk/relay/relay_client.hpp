// The relay client: one WebSocket to the relay, logged in with the node key, carrying opaque packets to and from
// other EndpointIds. It reconnects by itself; nothing here ever waits for the relay.
//
// Threading: every public function may be called from any thread. Handlers run on the client's own strand, one at
// a time; they must not block. After stop() returns no handler runs any more, so a handler must not be holding a
// lock that the caller of stop() holds.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "vesk/identity.hpp"

namespace vesk::relay {

struct ClientConfig {
  std::chrono::milliseconds ping_interval{10'000};
  // No frame, ping or pong from the relay for this long: the connection is considered down.
  std::chrono::milliseconds silence_timeout{25'000};
  // TCP connect, TLS, WebSocket upgrade and login together.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds backoff_initial{1'000};
  std::chrono::milliseconds backoff_max{30'000};
  double backoff_jitter = 0.2;  // each wait is the back-off times a factor in [1 - jitter, 1 + jitter]
  // After another login with the same key took over our registration.
  std::chrono::milliseconds displaced_wait{60'000};
  // Send queue bounds. Priority packets have their own lane so bulk traffic cannot starve them.
  std::size_t queue_packets = 256;
  std::size_t priority_queue_packets = 64;
  std::size_t queue_bytes = 1024 * 1024;
  // Packets that waited longer than this (say, while the relay was down) are stale: dropped, not sent.
  std::chrono::milliseconds queue_max_age{2'000};
  // PEM certificates trusted in addition to the system store (private relays, tests).
  std::string extra_ca_pem;
};

struct Status {
  bool connected = false;
  // Why the last attempt or connection ended; kept while reconnecting, cleared by a successful login.
  std::optional<std::string> last_error;
  // Another login with the same key took our registration; we are waiting before trying again.
  bool displaced = false;
};

struct StunServer {
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
  std::string to_string() const;  // "host:port", "[v6]:port"
};

struct Handlers {
  // A packet from another endpoint. The payload is only valid during the call.
  std::function<void(const EndpointId& source, std::span<const std::uint8_t> payload)> on_packet;
  // The relay had nobody registered under this id when we sent to it (at most once per 5 s per id).
  std::function<void(const EndpointId& peer)> on_peer_gone;
  // Every change of status(); the first call reports the first login or the first failure.
  std::function<void(const Status& status)> on_status;
};

enum class Priority : std::uint8_t { Normal, High };

namespace detail {
class ClientState;
}

class RelayClient {
 public:
  // Starts connecting in the background. Refuses a URL whose scheme is not http, https, ws or wss, or that has no
  // host; http and ws use plain WebSocket, https and wss TLS verified against the system store.
  static Result<std::shared_ptr<RelayClient>> start(boost::asio::any_io_executor executor, SecretKey secret_key,
                                                    RelayUrl url, Handlers handlers = {}, ClientConfig config = {});
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;
  ~RelayClient();  // stops

  // Queues one packet for `dest` and returns at once. False when it was dropped: the queue is full, the payload is
  // empty or larger than max_payload(), or the client is stopped. High priority goes before anything normal.
  bool send(const EndpointId& dest, std::span<const std::uint8_t> payload, Priority priority = Priority::Normal);

  Status status() const;
  // The relay's STUN responder as the last login reported it; none before the first login or when it has none.
  std::optional<StunServer> stun_server() const;
  // Round trip to the relay: of the login exchange, then of the latest WebSocket ping. None before a first login.
  std::optional<std::chrono::microseconds> rtt() const;
  // The largest payload send() accepts (from the relay's frame limit).
  std::size_t max_payload() const;

  const EndpointId& id() const;
  const RelayUrl& url() const;

  // Closes the connection and stops reconnecting. Idempotent.
  void stop();
  // Returns once the client's background work has finished after stop().
  boost::asio::awaitable<void> join();

  explicit RelayClient(std::shared_ptr<detail::ClientState> s);

 private:
  std::shared_ptr<detail::ClientState> s_;
};

}  // namespace vesk::relay
