// The QUIC protocol state as the core's session sees it: packets and `now` in, statuses and deadlines out. The
// ngtcp2 one is QuicConn; a test may drive a session with its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vesk::core {

// Nanoseconds on the monotonic clock, as ngtcp2 counts time.
using Timestamp = std::uint64_t;
inline constexpr Timestamp NO_EXPIRY = UINT64_MAX;

// How the peer (or the idle timer) closed the connection.
struct PeerClose {
  enum class Type { Transport, Application, Idle, VersionNegotiation } type = Type::Transport;
  std::uint64_t code = 0;
  std::string reason;
};

class QuicMachine {
 public:
  enum class ReadStatus {
    Ok,         // authentic: at least one packet in it decrypted
    Discarded,  // nothing in it decrypted (forged, stale or corrupt): it changed nothing and proves nothing
    Draining,   // the peer closed: peer_close() says how
    Closing,    // we are already closing
    Failed,     // fatal: send write_close(), then drop
    Dropped,    // drop the connection without a word
  };
  enum class ExpiryStatus { Ok, IdleTimeout, HandshakeTimeout, Failed };

  virtual ~QuicMachine() = default;
  virtual ReadStatus read(std::span<const std::uint8_t> pkt, Timestamp now) = 0;
  virtual Timestamp expiry() const = 0;
  virtual ExpiryStatus handle_expiry(Timestamp now) = 0;
  virtual void set_application_close(std::uint64_t code, std::string_view reason) = 0;
  virtual void set_transport_close(std::uint64_t code, std::string_view reason) = 0;
  virtual bool close_set() const = 0;
  // The CONNECTION_CLOSE packet, or 0 bytes when none can be written.
  virtual std::size_t write_close(std::uint8_t* buf, std::size_t len, Timestamp now) = 0;
  virtual PeerClose peer_close() const = 0;
  // The local error behind a Failed read or expiry, in words.
  virtual const std::string& failure() const = 0;
  virtual Timestamp pto() const = 0;
  // A TLS alert's name, for the texts of a peer's transport error.
  virtual std::string alert_name(unsigned alert) const = 0;

  // Receive-side flow control: `n` more bytes the peer may send on the connection, or on stream `id`, and `n`
  // more streams it may open.
  virtual void extend_offset(std::uint64_t n) = 0;
  virtual void extend_stream_offset(std::int64_t id, std::uint64_t n) = 0;
  virtual void extend_max_streams(bool bidi, std::size_t n) = 0;
};

}  // namespace vesk::core
