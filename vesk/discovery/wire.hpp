// Path-discovery messages on the wire, and the sealing that binds each one to its sender, its receiver and its
// type.
//
//   datagram  = MAGIC(5) | version(1) | sender id(32) | nonce(24) | crypto_box(plaintext)
//   plaintext = receiver id(32) | type(1) | tx id(12) | body
//   Ping       body = flags(1) | sender clock in ms(8, big-endian) | zero padding      (>= PING_BODY_SIZE bytes)
//   Pong       body = address                                                           (observed source)
//   Candidates body = count(1, <= 16) | address * count
//   address        = family(1: 4 or 6) | IP (4 or 16) | port(2, big-endian)
//
// The same datagram travels over UDP or, as a relay payload, through the relay.
#pragma once

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vesk/identity.hpp"

namespace vesk::discovery {

using UdpAddr = boost::asio::ip::udp::endpoint;
using IpAddr = boost::asio::ip::address;

// Byte 4 differs from the STUN cookie's first byte (0x21), so no discovery datagram can look like STUN, and the
// first byte is below 0x40, so none can look like QUIC.
inline constexpr std::array<std::uint8_t, 5> MAGIC{0x1d, 'v', 's', 'k', 'd'};
inline constexpr std::uint8_t WIRE_VERSION = 1;
inline constexpr std::size_t TX_ID_SIZE = 12;
inline constexpr std::size_t NONCE_SIZE = 24;
inline constexpr std::size_t MAC_SIZE = 16;
inline constexpr std::size_t MAX_CANDIDATES = 16;
inline constexpr std::size_t ADDRESS_MAX_SIZE = 1 + 16 + 2;
// A Ping is never smaller than the largest Pong it can draw, so answering one never amplifies.
inline constexpr std::size_t PING_BODY_SIZE = 24;
static_assert(PING_BODY_SIZE >= ADDRESS_MAX_SIZE);
inline constexpr std::size_t ENVELOPE_HEADER_SIZE = MAGIC.size() + 1 + EndpointId::SIZE + NONCE_SIZE;
inline constexpr std::size_t PLAINTEXT_HEADER_SIZE = EndpointId::SIZE + 1 + TX_ID_SIZE;

using TxId = std::array<std::uint8_t, TX_ID_SIZE>;
using KeyBytes = std::array<std::uint8_t, EndpointId::SIZE>;

enum class MessageType : std::uint8_t { Ping = 1, Pong = 2, Candidates = 3 };

struct Ping {
  bool nominate = false;
  // The sender's own monotonic clock: lets the receiver tell a replayed Ping from a fresh one.
  std::uint64_t sent_ms = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  UdpAddr observed;
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct Candidates {
  std::vector<UdpAddr> addrs;
  friend bool operator==(const Candidates&, const Candidates&) = default;
};

struct Message {
  TxId tx{};
  std::variant<Ping, Pong, Candidates> body;
  MessageType type() const { return static_cast<MessageType>(body.index() + 1); }
  friend bool operator==(const Message&, const Message&) = default;
};

// The public layer of a datagram. `box` points into the decoded bytes.
struct SealedMessage {
  KeyBytes sender{};
  std::array<std::uint8_t, NONCE_SIZE> nonce{};
  std::span<const std::uint8_t> box;
};

// Any byte string: nothing when it is not a discovery datagram of our version.
std::optional<SealedMessage> decode_discovery_message(std::span<const std::uint8_t> datagram);

struct Plaintext {
  KeyBytes receiver{};
  Message message;
};
std::vector<std::uint8_t> encode_discovery_plaintext(const EndpointId& receiver, const Message& message);
// Any byte string: nothing when the type is unknown or the body does not match it exactly.
std::optional<Plaintext> decode_discovery_plaintext(std::span<const std::uint8_t> plaintext);

// How the endpoint tells apart what arrives on its UDP sockets, in this order.
enum class DatagramKind { Quic, Stun, Discovery, Unknown };
DatagramKind classify_datagram(std::span<const std::uint8_t> datagram);

// Randomness for nonces, tx ids and jitter; tests inject a seeded one.
class Random {
 public:
  virtual ~Random() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
  // Uniform in [0, bound); 0 when bound is 0.
  std::uint64_t below(std::uint64_t bound);
};
// The operating system's random source (libsodium).
class SystemRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

// Seals and opens discovery datagrams for one local identity. Keeps the X25519 shared keys of recent peers.
class Sealer {
 public:
  Sealer(const SecretKey& secret, Random& random);
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  const EndpointId& id() const { return id_; }

  // A Ping can be padded so that the whole datagram has `padded_to` bytes (a probe of the path's packet size);
  // other messages are never padded.
  std::vector<std::uint8_t> seal(const EndpointId& receiver, const Message& message, std::size_t padded_to = 0);

  struct Opened {
    EndpointId sender;
    Message message;
  };
  // Nothing unless the box opens with the claimed sender's key, the sender is not us and the receiver is us.
  std::optional<Opened> open(const SealedMessage& sealed);
  std::optional<Opened> open(std::span<const std::uint8_t> datagram);

  // Whether opening a message from this sender needs no new key agreement.
  bool has_key(const KeyBytes& sender) const { return keys_.contains(sender); }

 private:
  struct SharedKey {
    std::array<std::uint8_t, 32> key{};
    std::uint64_t last_used = 0;
  };
  const SharedKey* shared_key(const KeyBytes& peer);

  Random& random_;
  EndpointId id_;
  std::array<std::uint8_t, 32> x_secret_{};
  std::map<KeyBytes, SharedKey> keys_;
  std::uint64_t use_counter_ = 0;
};

}  // namespace vesk::discovery
