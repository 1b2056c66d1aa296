// The shared state behind Connection and its streams. All QUIC state lives on the connection's strand; the few
// things callers may read or change synchronously from any thread (close reason, path snapshot, datagram send
// queue, datagram size, inbound packets) have their own locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vesk/cid.hpp"
#include "vesk/core/datagram_queue.hpp"
#include "vesk/core/receive_credit.hpp"
#include "vesk/core/send_scheduler.hpp"
#include "vesk/core/session.hpp"
#include "vesk/endpoint.hpp"
#include "vesk/half_open.hpp"
#include "vesk/path_router.hpp"
#include "vesk/quic_conn.hpp"
#include "vesk/strand_op.hpp"
#include "vesk/udp_socket.hpp"

namespace vesk::detail {

class EndpointState;
class IncomingState;

class StreamState : public core::SendHalf, public core::RecvHalf {
 public:
  StreamState(std::shared_ptr<ConnState> conn, std::int64_t id, bool local, bool bidi,
              const std::shared_ptr<ChunkPool>& pool);
  ~StreamState();
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  const std::shared_ptr<ConnState> conn;
  bool has_send() const { return bidi || local; }
  bool has_recv() const { return bidi || !local; }

  // Send half (strand): the bookkeeping in SendHalf, and what the operations on it wait for.
  std::optional<Error> send_error;
  bool in_blocked = false;  // listed in the connection's blocked_streams_
  WaitList writers;

  // Receive half (strand): the flow-control bookkeeping in RecvHalf, and the bytes.
  ByteQueue recv_buf;
  bool eof_delivered = false;
  bool recv_discard = false;  // stopped or dropped by us: arriving data is thrown away with its credit returned
  std::optional<Error> recv_error;
  WaitList readers;

  bool wake_pending = false;
};

class ConnState final : public std::enable_shared_from_this<ConnState>, public QuicEvents, public QuicSource {
  friend class StreamState;  // counts itself in live_streams_

 public:
  // Each stream buffers at most this much unacknowledged data before write_all waits.
  static constexpr std::size_t STREAM_SEND_BUFFER = 1024 * 1024;
  static constexpr std::size_t TX_BATCH = UdpSocket::MAX_GSO_SEGMENTS;
  // Batches written ahead of the sends: enough for the strand to go on writing while another thread sends or the
  // socket has no room.
  static constexpr std::size_t TX_BUFFERS = 4;

  // `home`: where the connection's state lives. Placed from the endpoint's own context, connections spread over the
  // run time's workers; placed from a worker, a connection stays with the tasks that dialled it.
  ConnState(std::shared_ptr<EndpointState> ep, bool server, const asio::any_io_executor& home);
  ~ConnState() override;

  // A client connection to `peer` at `addr`, or through the relay without one; it starts its handshake at once.
  static Result<std::shared_ptr<ConnState>> start_client(const std::shared_ptr<EndpointState>& ep,
                                                         const EndpointId& peer, const std::optional<UdpAddr>& addr,
                                                         std::shared_ptr<UdpSocket> sock, const std::string& alpn,
                                                         const asio::any_io_executor& home);
  // A server connection for an accepted attempt; the attempt's buffered packets are fed to it.
  static Result<std::shared_ptr<ConnState>> start_server(const std::shared_ptr<EndpointState>& ep,
                                                         IncomingState& incoming);

  // Any thread: a packet for this connection arrived on a real path (`from` is RELAY_FROM for the relay) at local
  // address `local` (unspecified when not known, or through the relay). `alone`: nothing else arrived with it, so
  // it is handled on this thread at once if the connection is free, rather than handed to another thread to wake
  // up for (a lone packet is usually someone waiting for an answer).
  void deliver(std::span<const std::uint8_t> pkt, const UdpAddr& from, const asio::ip::address& local,
               bool alone = false);
  // Any thread: whether a packet the relay delivered from `source` may be fed to this connection.
  bool accepts_relay_from(const EndpointId& source) const;

  // Completes once the handshake is confirmed and the peer verified.
  asio::awaitable<Result<void>> wait_established();
  // Closes and releases the connection without waiting for the peer (endpoint shutdown, abandoned handshake).
  asio::awaitable<bool> close_now(CloseReason::Kind kind);
  void abandon();
  // Server: refuses the attempt with CONNECTION_REFUSED (any thread).
  void refuse();
  // Server: ends a half-open attempt whose place a newer one took, without a word to the peer, which may not be
  // at the address it claims (any thread).
  void evict();
  // Server: `fn` runs once, on the strand, after the first packet decrypted.
  void on_first_packet(std::function<void()> fn) { on_first_packet_ = std::move(fn); }

  // Any thread.
  void close(std::uint64_t code, std::string_view reason);
  std::optional<CloseReason> close_reason() const;
  PathSnapshot snapshot() const;
  Result<void> send_datagram(std::span<const std::uint8_t> data, bool more);
  std::optional<std::size_t> max_datagram_size() const;

  // Strand.
  Strand& strand() { return strand_; }
  const Strand& strand() const { return strand_; }
  const EndpointId& remote_id() const { return remote_id_; }
  const std::string& alpn() const { return alpn_; }
  Error closed_error() const;

  asio::awaitable<Result<BiStream>> open_bi();
  asio::awaitable<Result<BiStream>> accept_bi();
  asio::awaitable<Result<SendStream>> open_uni();
  asio::awaitable<Result<RecvStream>> accept_uni();
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_datagram(std::vector<std::uint8_t> spare);
  asio::awaitable<CloseReason> closed();
  asio::awaitable<void> path_changed(std::uint64_t seen);

  // Stream operations (strand).
  Attempt<Result<void>> attempt_write(StreamState& s, std::span<const std::uint8_t> data, std::size_t& written);
  Attempt<Result<void>> attempt_finish(StreamState& s);
  Attempt<Result<std::size_t>> attempt_read(StreamState& s, std::span<std::uint8_t> buf);
  Attempt<Result<void>> attempt_read_exact(StreamState& s, std::span<std::uint8_t> buf, std::size_t& got);
  void reset_stream(StreamState& s, std::uint64_t code);
  void stop_stream(StreamState& s, std::uint64_t code);
  void release_send(StreamState& s);
  void release_recv(StreamState& s);
  const std::shared_ptr<ChunkPool>& pool() const { return pool_; }
  // Stream bytes QUIC has delivered to us (read or not); tests watch flow control with it.
  std::uint64_t stream_bytes_received() const { return stream_rx_bytes_.load(); }
  // What QUIC holds on the heap, and how many streams exist on our side; tests watch for leaks with them.
  const QuicHeap& quic_heap() const { return *heap_; }
  std::int64_t live_streams() const { return live_streams_.load(std::memory_order_relaxed); }
  // Strand: the ids the peer may address us by; tests forge packets with them.
  const std::vector<Cid>& source_ids() const { return cids_; }

  // QuicEvents
  Result<void> on_handshake_completed() override;
  void on_handshake_confirmed() override;
  void on_stream_open(std::int64_t id) override;
  void on_stream_data(std::int64_t id, void* user, std::span<const std::uint8_t> data, bool fin) override;
  void on_stream_acked(std::int64_t id, void* user, std::uint64_t offset, std::uint64_t len) override;
  void on_stream_close(std::int64_t id, void* user, std::optional<std::uint64_t> app_error) override;
  void on_stream_reset(std::int64_t id, void* user, std::uint64_t code) override;
  void on_stream_stop_sending(std::int64_t id, void* user, std::uint64_t code) override;
  void on_extend_max_local_streams(bool bidi) override;
  void on_extend_max_stream_data(std::int64_t id, void* user) override;
  void on_datagram(std::span<const std::uint8_t> data) override;
  void on_new_cid(const Cid& cid) override;
  void on_retire_cid(const Cid& cid) override;

  // QuicSource
  bool next_stream(StreamChunk& out) override;
  void stream_written(std::int64_t id, std::size_t n, bool fin) override;
  void stream_blocked(std::int64_t id) override;
  void stream_shut(std::int64_t id) override;
  const std::vector<std::uint8_t>* next_datagram() override;
  void datagram_done(bool sent) override;

 private:
  using State = core::Session::Phase;

  void process_inbox();
  void flush();
  // Writes what QUIC has to send; false when nothing more should happen now (closed, failed, socket full).
  bool write_packets();
  // The current route's packet size; keeps the datagram limit in step with it.
  std::size_t current_packet_size();
  void request_flush();
  // Any thread: a flush on the strand soon (one at a time is waiting).
  void kick();
  void on_timer();
  // Lets QUIC act on a deadline that has passed; false when that ended the connection.
  bool service_expiry(Timestamp now);
  void arm_timer();
  void run_deferred();
  // Once, when the handshake ends either way.
  void give_back_half_open();
  // run_deferred() soon on the strand, for wakes that the write loop queued.
  void request_deferred();
  void retry_blocked_streams();
  void wake_stream(StreamState& s);
  void credit_discarded(StreamState& s, std::size_t n);
  void maybe_return_stream_credit(StreamState& s);
  void forget_ended_streams();

  // The ways a connection ends.
  void close_locally(CloseReason reason, bool teardown_now);
  // The session has started closing: the close goes out and the connection ends.
  void closed_locally(CloseReason reason, bool teardown_now);
  void on_peer_closed();
  void fail(CloseReason reason);
  void finish(CloseReason reason);
  void teardown();
  void schedule_teardown();
  void send_close_packet(bool first);

  void publish_paths();
  void attach_paths(std::optional<EndpointId> peer, std::optional<UdpAddr> direct);
  std::shared_ptr<StreamState> make_stream(std::int64_t id, bool local, bool bidi);

  std::shared_ptr<EndpointState> ep_;
  Strand strand_;
  const bool server_;
  std::shared_ptr<ChunkPool> pool_;

  // Strand.
  core::Session session_;  // when the connection ends, and the close it owes the peer
  std::unique_ptr<QuicConn> quic_;
  EndpointId expected_peer_;
  EndpointId remote_id_;
  std::string alpn_;
  bool confirmed_ = false;
  bool ended_ = false;  // finish() ran: every operation now fails
  std::optional<Error> handshake_error_;
  std::vector<Cid> cids_;
  std::optional<Cid> initial_dcid_route_;
  std::function<void()> on_first_packet_;  // server: the client's first destination id, routed until confirmed
  bool half_open_ = false;
  bool half_open_progressed_ = false;
  HalfOpenTicket half_open_ticket_;
  PathRouter router_;
  std::shared_ptr<ConnLink> link_;  // set at creation, before the connection is shared
  StrandTimer timer_;
  Timestamp timer_at_ = NO_EXPIRY;
  std::uint64_t timer_gen_ = 0;
  bool flush_posted_ = false;
  // Set while process_inbox wakes the operations its packets unblocked; `inbox_read_` records that one of them
  // took stream data or a datagram, whose reader then runs before our own answer (often a bare acknowledgement)
  // goes out.
  bool in_inbox_ = false;
  bool inbox_read_ = false;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  core::SendScheduler sched_;
  std::deque<std::shared_ptr<StreamState>> incoming_bi_, incoming_uni_;
  std::vector<std::shared_ptr<StreamState>> wake_streams_, wake_spare_;
  // Streams QUIC's flow control held back. ngtcp2 tells us of the peer's STOP_SENDING only as "shut" on the next
  // write, and a peer that stopped reading never sends the credit that would bring one, so each batch of authentic
  // packets puts these back in the rotation to meet either.
  std::vector<std::shared_ptr<StreamState>> blocked_streams_, blocked_spare_;
  bool deferred_posted_ = false;
  std::vector<std::shared_ptr<StreamState>> closed_streams_;
  std::vector<std::int64_t> ended_uni_streams_;  // peer streams whose last byte is in: dropped after the QUIC call
  bool wake_accept_bi_ = false, wake_accept_uni_ = false, wake_open_bi_ = false, wake_open_uni_ = false;
  bool wake_dgram_ = false, wake_handshake_ = false;
  WaitList accept_bi_waiters_, accept_uni_waiters_, open_bi_waiters_, open_uni_waiters_;
  WaitList dgram_waiters_, handshake_waiters_, closed_waiters_, path_waiters_;

  // Received datagrams, under their own lock: a reader on another thread takes what is queued without a trip
  // through the strand and back, which would cap a datagram flow at one per two thread wake-ups.
  std::mutex dgram_in_mu_;  // guards the member below
  core::DatagramQueue dgram_in_;
  std::optional<std::vector<std::uint8_t>> take_datagram(std::vector<std::uint8_t>& spare);
  std::vector<std::uint8_t> dgram_cur_;
  bool dgram_cur_valid_ = false;

  PathSnapshot paths_;  // strand copy; published_ mirrors it
  // The path driver's version of the newest snapshot taken in. Its snapshots are made under its lock but reach this
  // strand by separate posts from any thread, so an older one can arrive after a newer one and must not undo it.
  std::uint64_t driver_version_ = 0;
  bool take_driver_snapshot(const PathSnapshot& snap);

  // Inbound packets, filled by the sockets' strands.
  std::mutex inbox_mu_;
  struct RxPkt {
    std::size_t off, len;
    UdpAddr from;
    asio::ip::address local;
  };
  // Strand: the pair last handed to the link, so that it is told only of a change.
  UdpAddr arrival_remote_;
  asio::ip::address arrival_local_;
  std::vector<std::uint8_t> inbox_data_, rx_data_;
  std::vector<RxPkt> inbox_pkts_, rx_pkts_;
  bool drain_posted_ = false;

  // Outgoing GSO batches, each at most MAX_BATCH_BYTES (one UDP send) whatever the packet size. The strand
  // encrypts into a free buffer, queues it and sends what is queued itself, in queue order. A full socket holds the
  // queue rather than the strand: the endpoint's executor sends what waited once there is room. Only one thread at a
  // time sends (`tx_sending_`); a close sends its packet at once from wherever it is made.
  struct TxBatch {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t bytes = 0, seg = 0;
  };
  using TxBuffer = std::unique_ptr<std::uint8_t[]>;
  // None when every buffer is queued (unless `always`): the stage asks for another flush once it frees one.
  TxBuffer take_tx_buffer(bool always);
  void give_back_tx_buffer(TxBuffer buf);
  // Queues the batch and sends what is queued unless another thread is at it already (the endpoint's, once the
  // socket had no room), which then sends this one too.
  void queue_and_send(TxBuffer buf, std::size_t bytes, std::size_t seg);
  // Sends what is queued before returning, waiting for a sender that is at it (the sockets close next).
  void send_queued_now();
  void run_tx();
  void drain_tx(std::unique_lock<std::mutex>& lock);
  std::mutex tx_mu_;  // guards the members below
  std::condition_variable tx_idle_;
  std::deque<TxBatch> tx_queue_;
  std::vector<TxBuffer> tx_free_;
  std::size_t tx_buffers_ = 0;
  bool tx_sending_ = false;        // a thread is sending the queue
  bool tx_posted_ = false;         // a send stage is posted and has not started
  bool tx_writable_wait_ = false;  // the socket was full: the stage resumes once it takes more
  bool tx_starved_ = false;        // the strand stopped writing for want of a free buffer

  std::atomic<bool> kick_posted_{false};
  std::atomic<std::size_t> dgram_queued_{0};
  std::atomic<std::uint64_t> stream_rx_bytes_{0};
  std::atomic<std::int64_t> live_streams_{0};
  const std::shared_ptr<QuicHeap> heap_ = std::make_shared<QuicHeap>();
  std::atomic<std::int64_t> quic_rtt_us_{0};  // 0 until QUIC has measured one

  mutable std::mutex mu_;  // guards the members below
  std::optional<CloseReason> close_reason_;
  PathSnapshot published_;
  core::DatagramQueue dgram_out_;
  std::size_t max_dgram_ = 0;
  bool dgram_supported_ = false;
  bool established_ = false;
  std::size_t packet_size_ = QUIC_PACKET_SIZE;  // of the current route; written on the strand
};

class PathWatchState {
 public:
  explicit PathWatchState(std::shared_ptr<ConnState> c) : conn(std::move(c)) {}
  const std::shared_ptr<ConnState> conn;
};

}  // namespace vesk::detail
