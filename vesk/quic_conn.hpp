// One QUIC connection's protocol state: ngtcp2 behind our own types. It does no I/O and knows nothing of
// strands; its owner feeds packets in, takes packets out, drives the timer and hears events through
// QuicEvents. Every ngtcp2 call of the endpoint lives in quic_conn.cpp (and the handshake glue in tls.cpp).
//
// ngtcp2 always sees one fixed virtual path: the owner decides which real path each packet travels.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vesk/cid.hpp"
#include "vesk/core/byte_queue.hpp"
#include "vesk/core/quic_machine.hpp"
#include "vesk/endpoint.hpp"
#include "vesk/tls.hpp"

struct ngtcp2_conn;
struct ngtcp2_mem;

namespace vesk::detail {

using core::Timestamp;
inline Timestamp now_ts() {
  return static_cast<Timestamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}
using core::NO_EXPIRY;

// QUIC packet sizes. ngtcp2's own path MTU discovery stays off: its one virtual path may be the relay, which
// carries any size, or a direct path that carries less. The path layer proves each real path's size and the
// connection writes packets of the size of the route they take, from the base size up to the largest.
inline constexpr std::size_t QUIC_PACKET_SIZE = 1200;
inline constexpr std::size_t MAX_QUIC_PACKET_SIZE = 8952;
// One write's packets leave in one UDP send (GSO), whose whole must stay below 64 KiB.
inline constexpr std::size_t MAX_BATCH_BYTES = 65000;

// What the endpoint needs to route a packet before any connection has seen it.
struct PacketHeader {
  bool long_header = false;
  std::uint32_t version = 0;
  Cid dcid, scid;
};
// Short headers are read with our fixed id length.
std::optional<PacketHeader> decode_packet_header(std::span<const std::uint8_t> pkt);
// A client Initial that may open a connection.
bool is_acceptable_initial(std::span<const std::uint8_t> pkt);
// The token of a client Initial that may open a connection (empty when it carries none); none when it is not one.
std::optional<std::span<const std::uint8_t>> initial_token(std::span<const std::uint8_t> pkt);
Cid random_cid();

// Address validation with Retry. A token is sealed with the endpoint's secret and names the client's address, the
// id the Retry gave it and the id of the Initial it answered, so only a client that receives at that address can
// come back with it.
inline constexpr std::size_t RETRY_SECRET_LEN = 32;
std::vector<std::uint8_t> make_retry_token(std::span<const std::uint8_t> secret, std::uint32_t version,
                                           const UdpAddr& client, const Cid& retry_scid, const Cid& odcid,
                                           Timestamp now);
// The id of the Initial the token answered; none when the token is not ours, has expired (older than
// `lifetime`), or was issued to another address or for another id.
std::optional<Cid> verify_retry_token(std::span<const std::uint8_t> token, std::span<const std::uint8_t> secret,
                                      std::uint32_t version, const UdpAddr& client, const Cid& dcid,
                                      std::chrono::nanoseconds lifetime, Timestamp now);
// The Retry answering a client Initial (`client_scid` and `odcid` its ids) with `token`, into `buf`; 0 bytes when
// it does not fit.
std::size_t write_retry(std::span<std::uint8_t> buf, std::uint32_t version, const Cid& client_scid,
                        const Cid& retry_scid, const Cid& odcid, std::span<const std::uint8_t> token);

// Callbacks from inside QuicConn calls, on the owner's strand. `user` is the pointer given for the stream.
class QuicEvents {
 public:
  virtual ~QuicEvents() = default;
  // The TLS handshake has completed: check the peer; an error closes the connection.
  virtual Result<void> on_handshake_completed() = 0;
  virtual void on_handshake_confirmed() = 0;
  virtual void on_stream_open(std::int64_t id) = 0;
  virtual void on_stream_data(std::int64_t id, void* user, std::span<const std::uint8_t> data, bool fin) = 0;
  virtual void on_stream_acked(std::int64_t id, void* user, std::uint64_t offset, std::uint64_t len) = 0;
  virtual void on_stream_close(std::int64_t id, void* user, std::optional<std::uint64_t> app_error) = 0;
  virtual void on_stream_reset(std::int64_t id, void* user, std::uint64_t code) = 0;
  virtual void on_stream_stop_sending(std::int64_t id, void* user, std::uint64_t code) = 0;
  virtual void on_extend_max_local_streams(bool bidi) = 0;
  virtual void on_extend_max_stream_data(std::int64_t id, void* user) = 0;
  virtual void on_datagram(std::span<const std::uint8_t> data) = 0;
  virtual void on_new_cid(const Cid& cid) = 0;
  virtual void on_retire_cid(const Cid& cid) = 0;
};

// What the write loop may send, as the owner's scheduler picks it.
class QuicSource {
 public:
  static constexpr std::size_t MAX_VECS = 4;
  struct StreamChunk {
    std::int64_t id = -1;
    ConstBuf vecs[MAX_VECS];
    std::size_t nvec = 0;
    std::size_t bytes = 0;
    bool fin = false;  // the chunk reaches the end of the stream
  };
  virtual ~QuicSource() = default;
  // The stream whose turn it is, with its unsent bytes.
  virtual bool next_stream(StreamChunk& out) = 0;
  // `n` bytes (and the FIN, if `fin`) went into a packet; the stream's turn ends.
  virtual void stream_written(std::int64_t id, std::size_t n, bool fin) = 0;
  // The stream cannot send now (flow control, or shut): it leaves the rotation until woken.
  virtual void stream_blocked(std::int64_t id) = 0;
  // The stream can never send again (the peer's STOP_SENDING made QUIC reset it).
  virtual void stream_shut(std::int64_t id) = 0;
  virtual const std::vector<std::uint8_t>* next_datagram() = 0;
  // The datagram at the front was sent (true) or cannot be sent and is dropped (false).
  virtual void datagram_done(bool sent) = 0;
};

// What one connection's QUIC state holds on the heap: every ngtcp2 allocation goes through it. Readable from any
// thread, and shared so it outlives the connection state it counts.
struct QuicHeap {
  std::atomic<std::int64_t> bytes{0};
  std::atomic<std::int64_t> blocks{0};
};

using core::PeerClose;

class QuicConn final : public core::QuicMachine {
 public:
  struct Params {
    bool server = false;
    TransportConfig config;
    Cid dcid, scid;         // client: a random destination and its own id; server: the client's id and its own
    Cid original_dcid;      // server: the destination id of the client's first Initial
    // Server, after a Retry: the id the Retry gave the client (its Initial's destination now) and the token it
    // came back with, already verified.
    std::optional<Cid> retry_scid;
    std::span<const std::uint8_t> token;
    std::uint32_t version = 0;  // server: the client's version
    std::span<const std::uint8_t> reset_secret;
    std::shared_ptr<TlsIdentity> identity;
    std::string client_alpn;
    std::vector<std::string> server_alpns;
    Timestamp now = 0;
    std::shared_ptr<QuicHeap> heap;  // optional
  };
  static Result<std::unique_ptr<QuicConn>> create(const Params& params, QuicEvents& events);
  ~QuicConn() override;
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  ReadStatus read(std::span<const std::uint8_t> pkt, Timestamp now) override;

  struct WriteResult {
    std::size_t bytes = 0;
    std::size_t seg = 0;  // size of every packet but the last
    std::size_t count = 0;
    bool more = false;  // the batch is full: there may be more to write at once
    bool failed = false;
  };
  // Up to `max_pkts` packets of at most `packet_size` bytes into `buf` (room for max_pkts * packet_size bytes),
  // as one GSO batch.
  WriteResult write(std::uint8_t* buf, std::size_t max_pkts, std::size_t packet_size, Timestamp now,
                    QuicSource& src);

  Timestamp expiry() const override;
  ExpiryStatus handle_expiry(Timestamp now) override;

  // The close to send: set one of these first (a read failure sets its own).
  void set_application_close(std::uint64_t code, std::string_view reason) override;
  void set_transport_close(std::uint64_t code, std::string_view reason) override;
  bool close_set() const override { return close_set_; }
  std::size_t write_close(std::uint8_t* buf, std::size_t len, Timestamp now) override;
  PeerClose peer_close() const override;
  const std::string& failure() const override { return failure_; }
  std::string alert_name(unsigned alert) const override { return TlsSession::alert_name(alert); }

  std::optional<std::int64_t> open_stream(bool bidi, void* user);
  void set_stream_user(std::int64_t id, void* user);
  void extend_stream_offset(std::int64_t id, std::uint64_t n) override;
  void extend_offset(std::uint64_t n) override;
  void extend_max_streams(bool bidi, std::size_t n) override;
  void shutdown_write(std::int64_t id, std::uint64_t code);
  void shutdown_read(std::int64_t id, std::uint64_t code);
  bool is_local_stream(std::int64_t id) const;
  static bool is_bidi_stream(std::int64_t id);

  bool handshake_completed() const;
  // Server: the client has sent handshake data, which it can only do once it has our answer to its Initial.
  bool peer_handshake_data() const { return peer_handshake_data_; }
  // The largest datagram payload the peer takes in packets of `packet_size`; none when it takes no datagrams.
  std::optional<std::size_t> max_datagram_payload(std::size_t packet_size) const;
  // QUIC's smoothed round trip; none before the first sample.
  std::optional<std::chrono::microseconds> smoothed_rtt() const;
  Timestamp pto() const override;
  std::vector<Cid> source_cids() const;
  TlsSession& tls() { return *tls_; }

 private:
  explicit QuicConn(QuicEvents& events);
  long write_one(std::uint8_t* dest, std::size_t destlen, Timestamp now, QuicSource& src, void* pi);

  struct Callbacks;
  struct Allocator;
  QuicEvents& events_;
  std::shared_ptr<QuicHeap> heap_;
  std::unique_ptr<::ngtcp2_mem> mem_;
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<TlsSession> tls_;
  struct ConnRef;
  std::unique_ptr<ConnRef> conn_ref_;
  std::vector<std::uint8_t> reset_secret_;
  // Receive credit granted on top of the advertised initial windows: for each stream when it opens, and for the
  // connection once its handshake has completed.
  std::uint64_t stream_credit_ahead_ = 0;
  std::uint64_t conn_credit_ahead_ = 0;
  std::uint64_t dgram_seq_ = 0;
  int dgram_refusals_ = 0;
  bool close_set_ = false;
  bool peer_handshake_data_ = false;
  struct CloseError;
  std::unique_ptr<CloseError> close_;
  std::string failure_;
};

}  // namespace vesk::detail
