// Two core sessions, a client and a server, over a simulated link with a virtual clock: one-way delay, seeded
// loss, and a switch per direction that silences it. Nothing here sleeps or touches a socket, so a minute of
// connection life runs in milliseconds and the same seed gives the same run.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vesk/core/datagram_queue.hpp"
#include "vesk/core/receive_credit.hpp"
#include "vesk/core/send_scheduler.hpp"
#include "vesk/core/session.hpp"
#include "vesk/quic_conn.hpp"
#include "vesk/tls.hpp"

namespace vesk::core::test {

using namespace std::chrono_literals;

inline constexpr Timestamp T0 = 1'000'000'000;  // virtual time starts here, clear of zero

inline Timestamp ns(std::chrono::nanoseconds d) { return static_cast<Timestamp>(d.count()); }

struct LinkConfig {
  std::chrono::nanoseconds delay = 20ms;  // one way
  std::chrono::nanoseconds jitter = 0ms;  // uniform extra delay per packet, which reorders them
  double loss = 0;                        // per packet, each way
  std::uint64_t seed = 1;
};

// A stream as the pair's application sees it: what it sends through the core's scheduler, what it received.
struct SimStream : SendHalf, RecvHalf {
  SimStream(std::int64_t id, bool local, bool bidi, const std::shared_ptr<detail::ChunkPool>& pool)
      : SendHalf(id, pool), RecvHalf(local, bidi) {}
  std::vector<std::uint8_t> received;
  std::size_t unread = 0;  // received bytes whose credit is not yet returned
};

// One side of the pair: the ngtcp2 machine, the core session that decides its life, and the little a driver
// does around them (packets out to the link, the timer, returning credit as the application reads).
class Peer final : public detail::QuicEvents, public detail::QuicSource {
 public:
  Peer(bool server, TransportConfig config, std::uint64_t key_seed) : server_(server), config_(config) {
    std::array<std::uint8_t, SecretKey::SIZE> seed{};
    std::mt19937_64 rng(key_seed);
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    identity_ = *detail::TlsIdentity::create(SecretKey::from_bytes(seed));
    for (auto& b : reset_secret_) b = static_cast<std::uint8_t>(rng());
  }

  bool start_client(Timestamp now) {
    detail::QuicConn::Params p = params(now);
    p.dcid = detail::random_cid();
    p.scid = detail::random_cid();
    p.client_alpn = "core";
    return adopt(detail::QuicConn::create(p, *this));
  }
  // The server's machine comes from the client's first Initial, as the endpoint makes it.
  bool start_server(std::span<const std::uint8_t> initial, Timestamp now) {
    auto h = detail::decode_packet_header(initial);
    if (!h) return false;
    detail::QuicConn::Params p = params(now);
    p.dcid = h->scid;
    p.scid = detail::random_cid();
    p.original_dcid = h->dcid;
    p.version = h->version;
    p.server_alpns = {"core"};
    return adopt(detail::QuicConn::create(p, *this));
  }
  bool started() const { return quic_ != nullptr; }

  Session& session() { return session_; }
  bool established() const { return established_; }
  bool torn_down() const { return session_.phase() == Session::Phase::Closed; }
  std::optional<Timestamp> ended_at() const { return ended_at_; }
  Timestamp last_authentic() const { return last_authentic_; }
  std::size_t packets_sent() const { return packets_sent_; }

  // Datagrams through the core's queues, as the connection sends and reads them.
  std::optional<std::size_t> max_datagram() const {
    return quic_ ? quic_->max_datagram_payload(detail::QUIC_PACKET_SIZE) : std::nullopt;
  }
  void send_datagram(std::span<const std::uint8_t> d) { dgram_out_.push(d, config_.datagram_send_buffer_size); }
  std::vector<std::vector<std::uint8_t>> take_datagrams() {
    std::vector<std::vector<std::uint8_t>> out;
    while (!dgram_in_.empty()) out.push_back(dgram_in_.pop({}));
    return out;
  }
  std::size_t datagrams_dropped() const { return dgram_dropped_; }

  // Streams. A reader that keeps up returns credit as data arrives; one that does not, only in read().
  void set_reading(bool on) { reading_ = on; }
  std::optional<std::int64_t> open_bi() {
    auto id = quic_->open_stream(true, nullptr);
    if (id) make_stream(*id, true);
    return id;
  }
  void send(std::int64_t id, std::size_t n, bool fin) {
    send(id, std::vector<std::uint8_t>(n, static_cast<std::uint8_t>(id)), fin);
  }
  void send(std::int64_t id, const std::vector<std::uint8_t>& data, bool fin) {
    SimStream& st = *streams_.at(id);
    st.send_buf.append(data);
    st.fin_requested = st.fin_requested || fin;
    sched_.schedule(st);
  }
  // As a connection does when one of the peer's streams is done: room for `n` more.
  void grant_bidi_streams(std::size_t n) { quic_->extend_max_streams(true, n); }
  // Whether the peer has said since the last look that more streams may open.
  bool may_open_more() { return std::exchange(may_open_more_, false); }
  void read(std::int64_t id) {
    SimStream& st = *streams_.at(id);
    credit(st, std::exchange(st.unread, 0));
  }
  SimStream* stream(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  std::vector<std::int64_t> stream_ids() const {
    std::vector<std::int64_t> ids;
    for (const auto& [id, st] : streams_) ids.push_back(id);
    return ids;
  }
  std::size_t bytes_received() const {
    std::size_t n = 0;
    for (const auto& [id, st] : streams_) n += st->received.size();
    return n;
  }

  Timestamp deadline() const { return quic_ ? session_.deadline() : NO_EXPIRY; }

  void receive(std::span<const std::uint8_t> pkt, Timestamp now) {
    switch (session_.receive(pkt, now)) {
      case Session::Received::Authentic:
        last_authentic_ = now;
        retry_blocked();
        break;
      case Session::Received::Ignored:
      case Session::Received::Gone:
        break;
      case Session::Received::RepeatClose:
        send_close();
        break;
      case Session::Received::PeerClosed:
        ended(now);
        break;
      case Session::Received::Failed:
        fail(now);
        break;
      case Session::Received::Dropped:
        ended(now);
        session_.torn_down();
        break;
    }
  }

  void on_timer(Timestamp now) {
    if (session_.winding_down()) {
      if (session_.teardown_due(now)) session_.torn_down();
      return;
    }
    switch (session_.service_expiry(now)) {
      case Session::Expiry::NotDue:
      case Session::Expiry::Handled:
        break;
      case Session::Expiry::Ended:
        ended(now);
        session_.torn_down();
        break;
      case Session::Expiry::Failed:
        fail(now);
        break;
    }
  }

  void close(std::uint64_t code, const std::string& reason, Timestamp now) {
    if (!session_.close(CloseReason{CloseReason::Kind::LocallyClosed, code, reason}, now)) return;
    ended(now);
    send_close();
  }

  // What QUIC has to send now, one packet per entry.
  void write(Timestamp now) {
    if (!quic_ || !session_.open()) return;
    for (int round = 0; round < 64; ++round) {
      auto w = quic_->write(buf_.data(), BATCH, detail::QUIC_PACKET_SIZE, now, *this);
      if (w.failed) {
        fail(now);
        return;
      }
      for (std::size_t off = 0; off < w.bytes; off += w.seg)
        emit({buf_.data() + off, std::min(w.seg, w.bytes - off)});
      if (w.count == 0 || !w.more) return;
    }
  }

  std::vector<std::vector<std::uint8_t>> take_outbox() { return std::exchange(outbox_, {}); }

  // QuicEvents: the identity is trusted as the endpoint would after its checks; no streams are opened here.
  Result<void> on_handshake_completed() override {
    if (auto id = quic_->tls().peer_id(); !id) return std::move(id).error();
    if (server_) on_handshake_confirmed();
    return {};
  }
  void on_handshake_confirmed() override {
    established_ = true;
    session_.establish();
  }
  void on_stream_open(std::int64_t id) override { make_stream(id, false); }
  void on_stream_data(std::int64_t, void* user, std::span<const std::uint8_t> data, bool fin) override {
    auto* st = static_cast<SimStream*>(user);
    if (!st) return;
    st->received.insert(st->received.end(), data.begin(), data.end());
    st->fin_received = st->fin_received || fin;
    if (reading_)
      credit(*st, data.size());
    else
      st->unread += data.size();
  }
  void on_stream_acked(std::int64_t, void* user, std::uint64_t offset, std::uint64_t len) override {
    auto* st = static_cast<SimStream*>(user);
    if (!st || offset + len <= st->send_acked) return;
    st->send_buf.consume(static_cast<std::size_t>(offset + len - st->send_acked));
    st->send_acked = offset + len;
  }
  void on_stream_close(std::int64_t, void* user, std::optional<std::uint64_t>) override {
    if (auto* st = static_cast<SimStream*>(user)) st->quic_closed = true;
  }
  void on_stream_reset(std::int64_t, void*, std::uint64_t) override {}
  void on_stream_stop_sending(std::int64_t, void*, std::uint64_t) override {}
  void on_extend_max_local_streams(bool bidi) override { may_open_more_ = may_open_more_ || bidi; }
  void on_extend_max_stream_data(std::int64_t, void* user) override {
    auto* st = static_cast<SimStream*>(user);
    if (!st) return;
    st->flow_blocked = false;
    sched_.schedule(*st);
  }
  void on_datagram(std::span<const std::uint8_t> d) override {
    dgram_in_.push(d, config_.datagram_receive_buffer_size);
  }
  void on_new_cid(const detail::Cid&) override {}
  void on_retire_cid(const detail::Cid&) override {}

  // QuicSource: the core's round robin over streams, and datagrams.
  bool next_stream(StreamChunk& c) override {
    const SendHalf* st = sched_.current();
    if (!st) return false;
    c.id = st->id;
    detail::ConstBuf bufs[MAX_VECS];
    c.nvec = st->send_buf.peek(static_cast<std::size_t>(st->send_sent - st->send_acked), bufs, MAX_VECS, 64 * 1024);
    c.bytes = 0;
    for (std::size_t i = 0; i < c.nvec; ++i) {
      c.vecs[i] = bufs[i];
      c.bytes += bufs[i].len;
    }
    c.fin = st->fin_requested && !st->fin_sent && c.bytes == st->unsent();
    return true;
  }
  void stream_written(std::int64_t id, std::size_t n, bool fin) override { sched_.written(id, n, fin); }
  void stream_blocked(std::int64_t id) override {
    if (SendHalf* st = sched_.block(id)) blocked_.push_back(st);
  }
  void stream_shut(std::int64_t id) override { sched_.shut(id); }
  const std::vector<std::uint8_t>* next_datagram() override {
    if (dgram_cur_valid_) return &dgram_cur_;
    if (dgram_out_.empty()) return nullptr;
    dgram_cur_ = dgram_out_.pop(std::move(dgram_cur_));
    dgram_cur_valid_ = true;
    return &dgram_cur_;
  }
  void datagram_done(bool sent) override {
    dgram_cur_valid_ = false;
    if (!sent) ++dgram_dropped_;
  }

 private:
  static constexpr std::size_t BATCH = 8;

  detail::QuicConn::Params params(Timestamp now) const {
    detail::QuicConn::Params p;
    p.server = server_;
    p.config = config_;
    p.reset_secret = reset_secret_;
    p.identity = identity_;
    p.now = now;
    return p;
  }
  bool adopt(Result<std::unique_ptr<detail::QuicConn>> q) {
    if (!q) return false;
    quic_ = std::move(*q);
    session_.attach(*quic_);
    return true;
  }
  void make_stream(std::int64_t id, bool local) {
    auto st = std::make_unique<SimStream>(id, local, detail::QuicConn::is_bidi_stream(id), pool_);
    quic_->set_stream_user(id, st.get());
    streams_[id] = std::move(st);
  }
  void credit(SimStream& st, std::size_t n) { return_credit(*quic_, st.id, st, n); }
  // As the connection does: flow control that held a stream back is tried again with each authentic packet.
  void retry_blocked() {
    for (SendHalf* st : std::exchange(blocked_, {})) {
      st->flow_blocked = false;
      sched_.schedule(*st);
    }
  }
  void ended(Timestamp now) {
    if (!ended_at_) ended_at_ = now;
  }
  void fail(Timestamp now) {
    if (!session_.fail(now)) return;
    ended(now);
    send_close();
  }
  void send_close() {
    auto pkt = session_.close_packet();
    if (!pkt.empty()) emit(pkt);
  }
  void emit(std::span<const std::uint8_t> pkt) {
    outbox_.emplace_back(pkt.begin(), pkt.end());
    ++packets_sent_;
  }

  const bool server_;
  const TransportConfig config_;
  std::shared_ptr<detail::TlsIdentity> identity_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::unique_ptr<detail::QuicConn> quic_;
  Session session_;
  bool established_ = false;
  std::optional<Timestamp> ended_at_;
  Timestamp last_authentic_ = 0;
  std::size_t packets_sent_ = 0;
  std::vector<std::vector<std::uint8_t>> outbox_;
  DatagramQueue dgram_out_, dgram_in_;
  std::shared_ptr<detail::ChunkPool> pool_ = std::make_shared<detail::ChunkPool>();
  std::map<std::int64_t, std::unique_ptr<SimStream>> streams_;
  SendScheduler sched_;
  std::vector<SendHalf*> blocked_;
  bool reading_ = true;
  bool may_open_more_ = false;
  std::vector<std::uint8_t> dgram_cur_;
  bool dgram_cur_valid_ = false;
  std::size_t dgram_dropped_ = 0;
  std::array<std::uint8_t, BATCH * detail::QUIC_PACKET_SIZE> buf_{};
};

class SimPair {
 public:
  explicit SimPair(LinkConfig link = {}, TransportConfig config = {})
      : link_(link),
        rng_(link.seed),
        client_(false, config, link.seed * 2 + 1),
        server_(true, config, link.seed * 2 + 2) {
    EXPECT_TRUE(client_.start_client(now_));
  }

  Peer& client() { return client_; }
  Peer& server() { return server_; }
  Timestamp now() const { return now_; }
  // Packets from `from` vanish from now on (or flow again).
  void silence(const Peer& from, bool on = true) { silenced_[&from == &client_ ? 0 : 1] = on; }

  // Runs the pair until `until` (virtual), or earlier once `done` holds; false when it ran out of steps.
  template <class Done>
  bool run_until(Timestamp until, Done done) {
    for (int step = 0; step < MAX_STEPS; ++step) {
      pump(client_, 0);
      pump(server_, 1);
      if (done()) return true;
      const Timestamp next = std::min({next_arrival(), client_.deadline(), server_.deadline()});
      if (next > until) {
        now_ = until;
        return true;
      }
      now_ = std::max(now_, next);
      deliver_due();
      if (client_.deadline() <= now_) client_.on_timer(now_);
      if (server_.deadline() <= now_) server_.on_timer(now_);
    }
    ADD_FAILURE() << "the simulation did not settle within " << MAX_STEPS << " steps";
    return false;
  }
  bool run_for(std::chrono::nanoseconds d) {
    return run_until(now_ + ns(d), [] { return false; });
  }
  bool handshake() {
    run_until(now_ + ns(30s), [&] { return client_.established() && server_.established(); });
    return client_.established() && server_.established();
  }

 private:
  static constexpr int MAX_STEPS = 200'000;
  struct InFlight {
    int to;  // 0 client, 1 server
    std::vector<std::uint8_t> pkt;
  };

  void pump(Peer& p, int side) {
    p.write(now_);
    for (auto& pkt : p.take_outbox()) {
      if (silenced_[side] || std::bernoulli_distribution(link_.loss)(rng_)) continue;
      const Timestamp extra = link_.jitter.count() > 0
                                  ? std::uniform_int_distribution<Timestamp>(0, ns(link_.jitter))(rng_)
                                  : 0;
      in_flight_.emplace(std::pair(now_ + ns(link_.delay) + extra, seq_++), InFlight{1 - side, std::move(pkt)});
    }
  }
  Timestamp next_arrival() const { return in_flight_.empty() ? NO_EXPIRY : in_flight_.begin()->first.first; }
  void deliver_due() {
    while (!in_flight_.empty() && in_flight_.begin()->first.first <= now_) {
      InFlight f = std::move(in_flight_.begin()->second);
      in_flight_.erase(in_flight_.begin());
      Peer& to = f.to == 0 ? client_ : server_;
      if (f.to == 1 && !to.started() && !to.start_server(f.pkt, now_)) continue;
      to.receive(f.pkt, now_);
    }
  }

  LinkConfig link_;
  std::mt19937_64 rng_;
  Peer client_, server_;
  Timestamp now_ = T0;
  bool silenced_[2] = {false, false};
  std::map<std::pair<Timestamp, std::uint64_t>, InFlight> in_flight_;
  std::uint64_t seq_ = 0;
};

}  // namespace vesk::core::test
