#include "vesk/quic_conn.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace vesk::detail {

namespace {

constexpr std::uint64_t TLS_ALERT_BAD_CERTIFICATE = 42;
constexpr std::uint64_t CRYPTO_ERROR_BASE = 0x100;
// Bounds one packet's frame packing so a misbehaving source cannot spin the loop.
constexpr int MAX_FRAMES_PER_PACKET = 64;

// The one path ngtcp2 ever sees. Its addresses are never used to send anything.
struct VirtualPath {
  sockaddr_in local{}, remote{};
  ngtcp2_path path{};
  VirtualPath() {
    local.sin_family = AF_INET;
    local.sin_port = htons(1);
    local.sin_addr.s_addr = htonl(0x7f000001);
    remote = local;
    remote.sin_port = htons(2);
    path.local = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof(local)};
    path.remote = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof(remote)};
  }
};
const VirtualPath& virtual_path() {
  static const VirtualPath p;
  return p;
}

ngtcp2_cid to_ngtcp2(const Cid& c) {
  ngtcp2_cid out;
  ngtcp2_cid_init(&out, c.bytes.data(), c.len);
  return out;
}

void random_bytes(std::uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_NONCE, p, n); }

// Set by a packet that decrypted during the read in progress on this thread. ngtcp2 reports a packet it
// silently discards (one that fails to decrypt among them) exactly as it reports an authentic one; only a
// successful decrypt tells them apart. A read is one synchronous call on one thread, and its decrypt callback has
// no connection to hand, so a thread-local flag is the cheapest way through.
thread_local bool decrypted_in_read = false;

int decrypt_and_note(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce,
                     std::size_t noncelen, const std::uint8_t* aad, std::size_t aadlen) {
  const int rv =
      ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  if (rv == 0) decrypted_in_read = true;
  return rv;
}

std::uint64_t ns(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

}  // namespace

std::optional<PacketHeader> decode_packet_header(std::span<const std::uint8_t> pkt) {
  // ngtcp2 asserts on an empty packet rather than refusing it.
  if (pkt.empty()) return std::nullopt;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), CID_LEN);
  if (rv != 0) return std::nullopt;  // also NGTCP2_ERR_VERSION_NEGOTIATION: an unknown version is not ours
  // A Version Negotiation packet may carry ids of up to 255 bytes; Cid would cut them short, and no id that long
  // is one of ours.
  if (vc.dcidlen > MAX_CID_LEN || vc.scidlen > MAX_CID_LEN) return std::nullopt;
  PacketHeader h;
  h.long_header = (pkt[0] & 0x80) != 0;
  h.version = vc.version;
  h.dcid = Cid(vc.dcid, vc.dcidlen);
  if (vc.scid) h.scid = Cid(vc.scid, vc.scidlen);
  return h;
}

bool is_acceptable_initial(std::span<const std::uint8_t> pkt) {
  ngtcp2_pkt_hd hd;
  // A client's first destination id is at least 8 bytes (RFC 9000, 7.2), and so is any id of ours a token may
  // have named; ngtcp2 0.12 waives the minimum for an Initial that carries a token.
  return ngtcp2_accept(&hd, pkt.data(), pkt.size()) == 0 && hd.type == NGTCP2_PKT_INITIAL &&
         hd.dcid.datalen >= NGTCP2_MIN_INITIAL_DCIDLEN;
}

std::optional<std::span<const std::uint8_t>> initial_token(std::span<const std::uint8_t> pkt) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL) return std::nullopt;
  return std::span<const std::uint8_t>(hd.token.base, hd.token.len);
}

std::vector<std::uint8_t> make_retry_token(std::span<const std::uint8_t> secret, std::uint32_t version,
                                           const UdpAddr& client, const Cid& retry_scid, const Cid& odcid,
                                           Timestamp now) {
  std::vector<std::uint8_t> token(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN);
  const ngtcp2_cid scid = to_ngtcp2(retry_scid), od = to_ngtcp2(odcid);
  const auto n = ngtcp2_crypto_generate_retry_token(token.data(), secret.data(), secret.size(), version,
                                                    reinterpret_cast<const ngtcp2_sockaddr*>(client.data()),
                                                    static_cast<ngtcp2_socklen>(client.size()), &scid, &od, now);
  token.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return token;
}

std::optional<Cid> verify_retry_token(std::span<const std::uint8_t> token, std::span<const std::uint8_t> secret,
                                      std::uint32_t version, const UdpAddr& client, const Cid& dcid,
                                      std::chrono::nanoseconds lifetime, Timestamp now) {
  if (token.empty() || token[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return std::nullopt;
  ngtcp2_cid odcid;
  const ngtcp2_cid d = to_ngtcp2(dcid);
  if (ngtcp2_crypto_verify_retry_token(&odcid, token.data(), token.size(), secret.data(), secret.size(), version,
                                       reinterpret_cast<const ngtcp2_sockaddr*>(client.data()),
                                       static_cast<ngtcp2_socklen>(client.size()), &d,
                                       static_cast<ngtcp2_duration>(lifetime.count()), now) != 0)
    return std::nullopt;
  return Cid(odcid.data, odcid.datalen);
}

std::size_t write_retry(std::span<std::uint8_t> buf, std::uint32_t version, const Cid& client_scid,
                        const Cid& retry_scid, const Cid& odcid, std::span<const std::uint8_t> token) {
  const ngtcp2_cid d = to_ngtcp2(client_scid), s = to_ngtcp2(retry_scid), od = to_ngtcp2(odcid);
  const auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), version, &d, &s, &od, token.data(), token.size());
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

Cid random_cid() {
  Cid c;
  c.len = CID_LEN;
  random_bytes(c.bytes.data(), CID_LEN);
  return c;
}

struct QuicConn::ConnRef {
  ngtcp2_crypto_conn_ref ref;
};

struct QuicConn::CloseError {
  ngtcp2_connection_close_error err;
  std::string reason;
};

struct QuicConn::Callbacks {
  static QuicConn& self(void* user_data) { return *static_cast<QuicConn*>(user_data); }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                   void* user_data) {
    auto& q = self(user_data);
    random_bytes(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, q.reset_secret_.data(), q.reset_secret_.size(), cid) !=
        0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    q.events_.on_new_cid(Cid(cid->data, cid->datalen));
    return 0;
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    self(user_data).events_.on_retire_cid(Cid(cid->data, cid->datalen));
    return 0;
  }

  static int recv_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                              const std::uint8_t* data, std::size_t len, void* user_data) {
    if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE) self(user_data).peer_handshake_data_ = true;
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, user_data);
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto& q = self(user_data);
    auto r = q.events_.on_handshake_completed();
    if (!r) {
      q.failure_ = fmt::format("{:#}", r.error());
      q.set_transport_close(CRYPTO_ERROR_BASE + TLS_ALERT_BAD_CERTIFICATE, q.failure_);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    self(user_data).events_.on_handshake_confirmed();
    return 0;
  }

  static int stream_open(ngtcp2_conn* conn, std::int64_t id, void* user_data) {
    auto& q = self(user_data);
    ngtcp2_conn_extend_max_stream_offset(conn, id, q.stream_credit_ahead_);
    q.events_.on_stream_open(id);
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user_data, void* stream_user) {
    self(user_data).events_.on_stream_data(id, stream_user, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    return 0;
  }

  static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                                      void* user_data, void* stream_user) {
    self(user_data).events_.on_stream_acked(id, stream_user, offset, len);
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user_data,
                          void* stream_user) {
    std::optional<std::uint64_t> app;
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) app = code;
    self(user_data).events_.on_stream_close(id, stream_user, app);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data,
                          void* stream_user) {
    self(user_data).events_.on_stream_reset(id, stream_user, code);
    return 0;
  }

  static int stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user_data,
                                 void* stream_user) {
    self(user_data).events_.on_stream_stop_sending(id, stream_user, code);
    return 0;
  }

  static int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* user_data) {
    self(user_data).events_.on_extend_max_local_streams(true);
    return 0;
  }
  static int extend_max_local_streams_uni(ngtcp2_conn*, std::uint64_t, void* user_data) {
    self(user_data).events_.on_extend_max_local_streams(false);
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                                    void* stream_user) {
    self(user_data).events_.on_extend_max_stream_data(id, stream_user);
    return 0;
  }

  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                           void* user_data) {
    self(user_data).events_.on_datagram({data, len});
    return 0;
  }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn_; }
};

// Counts what ngtcp2 holds, so a leak shows as a number rather than as a process that slowly grows. Each block
// carries its size in front of it.
struct QuicConn::Allocator {
  static constexpr std::size_t HEADER = alignof(std::max_align_t);
  static QuicHeap& heap(void* user) { return *static_cast<QuicHeap*>(user); }
  static void* account(void* raw, std::size_t size, void* user) {
    if (!raw) return nullptr;
    std::memcpy(raw, &size, sizeof(size));
    heap(user).bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    heap(user).blocks.fetch_add(1, std::memory_order_relaxed);
    return static_cast<std::uint8_t*>(raw) + HEADER;
  }
  static void* base(void* ptr, std::size_t& size) {
    auto* raw = static_cast<std::uint8_t*>(ptr) - HEADER;
    std::memcpy(&size, raw, sizeof(size));
    return raw;
  }
  static void* malloc_fn(std::size_t size, void* user) { return account(std::malloc(size + HEADER), size, user); }
  static void free_fn(void* ptr, void* user) {
    if (!ptr) return;
    std::size_t size = 0;
    void* raw = base(ptr, size);
    heap(user).bytes.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    heap(user).blocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(raw);
  }
  static void* calloc_fn(std::size_t n, std::size_t size, void* user) {
    if (size != 0 && n > (SIZE_MAX - HEADER) / size) return nullptr;
    return account(std::calloc(1, n * size + HEADER), n * size, user);
  }
  static void* realloc_fn(void* ptr, std::size_t size, void* user) {
    if (!ptr) return malloc_fn(size, user);
    std::size_t old = 0;
    void* raw = base(ptr, old);
    void* grown = std::realloc(raw, size + HEADER);
    if (!grown) return nullptr;
    heap(user).bytes.fetch_sub(static_cast<std::int64_t>(old), std::memory_order_relaxed);
    heap(user).blocks.fetch_sub(1, std::memory_order_relaxed);
    return account(grown, size, user);
  }
};

QuicConn::QuicConn(QuicEvents& events) : events_(events) {}

Result<std::unique_ptr<QuicConn>> QuicConn::create(const Params& p, QuicEvents& events) {
  std::unique_ptr<QuicConn> q(new QuicConn(events));
  q->heap_ = p.heap ? p.heap : std::make_shared<QuicHeap>();
  q->mem_ = std::make_unique<ngtcp2_mem>(ngtcp2_mem{q->heap_.get(), &Allocator::malloc_fn, &Allocator::free_fn,
                                                    &Allocator::calloc_fn, &Allocator::realloc_fn});
  q->reset_secret_.assign(p.reset_secret.begin(), p.reset_secret.end());
  q->close_ = std::make_unique<CloseError>();
  ngtcp2_connection_close_error_default(&q->close_->err);
  q->conn_ref_ = std::make_unique<ConnRef>();
  q->conn_ref_->ref.get_conn = &Callbacks::get_conn;
  q->conn_ref_->ref.user_data = q.get();

  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = &Callbacks::recv_crypto_data;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = &decrypt_and_note;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  if (p.server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.rand = &Callbacks::rand;
  cb.get_new_connection_id = &Callbacks::get_new_connection_id;
  cb.remove_connection_id = &Callbacks::remove_connection_id;
  cb.handshake_completed = &Callbacks::handshake_completed;
  cb.handshake_confirmed = &Callbacks::handshake_confirmed;
  cb.stream_open = &Callbacks::stream_open;
  cb.recv_stream_data = &Callbacks::recv_stream_data;
  cb.acked_stream_data_offset = &Callbacks::acked_stream_data_offset;
  cb.stream_close = &Callbacks::stream_close;
  cb.stream_reset = &Callbacks::stream_reset;
  cb.stream_stop_sending = &Callbacks::stream_stop_sending;
  cb.extend_max_local_streams_bidi = &Callbacks::extend_max_local_streams_bidi;
  cb.extend_max_local_streams_uni = &Callbacks::extend_max_local_streams_uni;
  cb.extend_max_stream_data = &Callbacks::extend_max_stream_data;
  cb.recv_datagram = &Callbacks::recv_datagram;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = p.now;
  settings.initial_rtt = ns(p.config.initial_rtt);
  // Packets are as large as the buffer each write is given (the route's size), never above the largest.
  settings.max_tx_udp_payload_size = MAX_QUIC_PACKET_SIZE;
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.no_pmtud = 1;
  settings.handshake_timeout = ns(p.config.handshake_timeout);
  // Not CUBIC: 0.12's CUBIC (and Reno) stops growing the window beyond 2.89 x the best delivery rate x the
  // smallest round trip ever seen. On a path with a sub-millisecond round trip, one quiet early sample and a
  // round trip that grows under load (queueing, busy CPUs) pin the window at about 64 KB for the whole
  // connection: loopback and LAN transfers ran at a third of their rate, or at full rate, by chance of that
  // first sample. BBRv2 models the bottleneck instead, and still backs off on loss.
  settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
  // No window auto-tuning: the windows are exactly what the transport settings say.
  settings.max_window = 0;
  settings.max_stream_window = 0;
  // qlog stays off (settings.qlog.write is null).

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // ngtcp2 returns credit once half its initial window is consumed, so with the whole window advertised up front
  // a bulk sender stalls for a round trip every half window. Advertising half and granting the other half as soon
  // as a stream (or the connection) opens keeps the same window while credit flows back every quarter of it.
  const std::uint64_t stream_initial = p.config.stream_receive_window - p.config.stream_receive_window / 2;
  const std::uint64_t conn_initial = p.config.receive_window - p.config.receive_window / 2;
  q->stream_credit_ahead_ = p.config.stream_receive_window / 2;
  params.initial_max_stream_data_bidi_local = stream_initial;
  params.initial_max_stream_data_bidi_remote = stream_initial;
  params.initial_max_stream_data_uni = stream_initial;
  params.initial_max_data = conn_initial;
  params.initial_max_streams_bidi = p.config.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = p.config.max_concurrent_uni_streams;
  params.max_idle_timeout = ns(p.config.idle_timeout);
  params.active_connection_id_limit = 4;
  params.max_datagram_frame_size = p.config.datagram_receive_buffer_size > 0 ? 65535 : 0;
  params.disable_active_migration = 1;
  // The fixed bit tells QUIC apart from STUN and discovery messages on the shared socket.
  params.grease_quic_bit = 0;

  ngtcp2_cid dcid = to_ngtcp2(p.dcid), scid = to_ngtcp2(p.scid);
  ngtcp2_path path = virtual_path().path;
  int rv;
  if (p.server) {
    params.original_dcid = to_ngtcp2(p.original_dcid);
    if (p.retry_scid) {
      params.retry_scid = to_ngtcp2(*p.retry_scid);
      params.retry_scid_present = 1;
      settings.token = ngtcp2_vec{const_cast<std::uint8_t*>(p.token.data()), p.token.size()};
    }
    params.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, q->reset_secret_.data(),
                                                     q->reset_secret_.size(), &scid) != 0)
      return Error("cannot derive a stateless reset token");
    rv = ngtcp2_conn_server_new(&q->conn_, &dcid, &scid, &path, p.version, &cb, &settings, &params, q->mem_.get(),
                                q.get());
  } else {
    rv = ngtcp2_conn_client_new(&q->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                q->mem_.get(), q.get());
  }
  if (rv != 0) return Error(fmt::format("cannot create the QUIC connection: {}", ngtcp2_strerror(rv)));
  ngtcp2_conn_set_keep_alive_timeout(q->conn_, ns(p.config.keep_alive_interval));
  q->conn_credit_ahead_ = p.config.receive_window / 2;

  auto tls = p.server ? TlsSession::server(p.identity, p.server_alpns, &q->conn_ref_->ref)
                      : TlsSession::client(p.identity, p.client_alpn, &q->conn_ref_->ref);
  if (!tls) return std::move(tls).error();
  q->tls_ = std::move(*tls);
  ngtcp2_conn_set_tls_native_handle(q->conn_, q->tls_->native());
  return q;
}

QuicConn::~QuicConn() {
  if (conn_) ngtcp2_conn_del(conn_);
}

QuicConn::ReadStatus QuicConn::read(std::span<const std::uint8_t> pkt, Timestamp now) {
  ngtcp2_path path = virtual_path().path;
  ngtcp2_pkt_info pi{};
  decrypted_in_read = false;
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt.data(), pkt.size(), now);
  // Not earlier: the handshake commits the advertised parameters, which resets the connection's receive limit.
  if (conn_credit_ahead_ && ngtcp2_conn_get_handshake_completed(conn_)) {
    ngtcp2_conn_extend_max_offset(conn_, conn_credit_ahead_);
    conn_credit_ahead_ = 0;
  }
  // ngtcp2 0.12 always advertises greasing support and then clears the fixed bit on some connections when the
  // peer advertised it, whatever grease_quic_bit says. The fixed bit is what tells QUIC apart from STUN and
  // discovery on the shared socket, so forget the peer's offer as soon as it arrives: no packet is written
  // inside read_pkt, so none goes out greased. (The parameters are heap data of the connection; only the
  // accessor is const.)
  if (const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_); rp && rp->grease_quic_bit)
    const_cast<ngtcp2_transport_params*>(rp)->grease_quic_bit = 0;
  switch (rv) {
    case 0:
      return decrypted_in_read ? ReadStatus::Ok : ReadStatus::Discarded;
    case NGTCP2_ERR_DRAINING:
      return ReadStatus::Draining;
    case NGTCP2_ERR_CLOSING:
      return ReadStatus::Closing;
    case NGTCP2_ERR_DROP_CONN:
      return ReadStatus::Dropped;
    case NGTCP2_ERR_CRYPTO:
      if (!close_set_) {
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        failure_ = fmt::format("TLS handshake failed ({})", TlsSession::alert_name(alert));
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&close_->err, alert, nullptr, 0);
        close_set_ = true;
      }
      return ReadStatus::Failed;
    default:
      if (!close_set_) {
        failure_ = fmt::format("QUIC error: {}", ngtcp2_strerror(rv));
        ngtcp2_connection_close_error_set_transport_error_liberr(&close_->err, rv, nullptr, 0);
        close_set_ = true;
      }
      return ReadStatus::Failed;
  }
}

QuicConn::WriteResult QuicConn::write(std::uint8_t* buf, std::size_t max_pkts, std::size_t packet_size, Timestamp now,
                                      QuicSource& src) {
  WriteResult r;
  const std::size_t mtu = std::min(packet_size, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  max_pkts = std::min({max_pkts, std::max<std::size_t>(1, quantum / mtu), MAX_BATCH_BYTES / mtu});
  ngtcp2_pkt_info pi{};
  std::uint8_t* pos = buf;
  while (r.count < max_pkts) {
    long n = write_one(pos, mtu, now, src, &pi);
    if (n < 0) {
      r.failed = true;
      break;
    }
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    if (r.count == 0) r.seg = len;
    pos += len;
    r.bytes += len;
    ++r.count;
    // One GSO batch is equal-sized packets with at most a shorter last one.
    if (len < r.seg || len < mtu) break;
  }
  r.more = !r.failed && r.count == max_pkts && r.seg == mtu;
  ngtcp2_conn_update_pkt_tx_time(conn_, now);
  return r;
}

long QuicConn::write_one(std::uint8_t* dest, std::size_t destlen, Timestamp now, QuicSource& src, void* pi_ptr) {
  auto* pi = static_cast<ngtcp2_pkt_info*>(pi_ptr);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  for (int frames = 0;; ++frames) {
    const bool may_pack = frames < MAX_FRAMES_PER_PACKET;
    if (const auto* d = may_pack ? src.next_datagram() : nullptr) {
      int accepted = 0;
      ngtcp2_vec v{const_cast<std::uint8_t*>(d->data()), d->size()};
      // An empty datagram is valid, but ngtcp2 asserts that every piece it is given has bytes: give it none.
      ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &ps.path, pi, dest, destlen, &accepted,
                                                   NGTCP2_WRITE_DATAGRAM_FLAG_MORE, dgram_seq_++, &v,
                                                   d->empty() ? 0 : 1, now);
      if (n == NGTCP2_ERR_WRITE_MORE) {
        dgram_refusals_ = 0;
        src.datagram_done(true);
        continue;
      }
      if (n == NGTCP2_ERR_INVALID_ARGUMENT) {
        src.datagram_done(false);
        continue;
      }
      if (n < 0) return n;
      if (accepted) {
        dgram_refusals_ = 0;
        src.datagram_done(true);
      } else if (n > 0 && ++dgram_refusals_ >= 2) {
        // It did not fit even into a packet of its own.
        dgram_refusals_ = 0;
        src.datagram_done(false);
      }
      if (n > 0 || accepted) return n;
      // Nothing written: congestion-limited (streams wait as well), or the datagram fits nowhere.
      if (ngtcp2_conn_get_cwnd_left(conn_) >= destlen) {
        dgram_refusals_ = 0;
        src.datagram_done(false);
        continue;
      }
      return 0;
    }

    QuicSource::StreamChunk c;
    bool have = may_pack && src.next_stream(c);
    // Data beyond the connection's credit would only spin the packing loop.
    if (have && c.bytes > 0 && ngtcp2_conn_get_max_data_left(conn_) == 0) have = false;
    ngtcp2_vec vecs[QuicSource::MAX_VECS];
    for (std::size_t i = 0; have && i < c.nvec; ++i)
      vecs[i] = ngtcp2_vec{const_cast<std::uint8_t*>(c.vecs[i].data), c.vecs[i].len};
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (have && c.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, pi, dest, destlen, &ndatalen, flags,
                                               have ? c.id : -1, have ? vecs : nullptr, have ? c.nvec : 0, now);
    if (n == NGTCP2_ERR_WRITE_MORE) {
      if (have && ndatalen >= 0)
        src.stream_written(c.id, static_cast<std::size_t>(ndatalen),
                           c.fin && static_cast<std::size_t>(ndatalen) == c.bytes);
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      if (have) src.stream_blocked(c.id);
      continue;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      if (have) src.stream_shut(c.id);
      continue;
    }
    if (n < 0) {
      if (!close_set_) {
        failure_ = fmt::format("QUIC error: {}", ngtcp2_strerror(static_cast<int>(n)));
        ngtcp2_connection_close_error_set_transport_error_liberr(&close_->err, static_cast<int>(n), nullptr, 0);
        close_set_ = true;
      }
      return n;
    }
    if (have && ndatalen >= 0)
      src.stream_written(c.id, static_cast<std::size_t>(ndatalen),
                         c.fin && static_cast<std::size_t>(ndatalen) == c.bytes);
    return n;
  }
}

Timestamp QuicConn::expiry() const { return ngtcp2_conn_get_expiry(conn_); }

QuicConn::ExpiryStatus QuicConn::handle_expiry(Timestamp now) {
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) return ExpiryStatus::Ok;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return ExpiryStatus::IdleTimeout;
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) return ExpiryStatus::HandshakeTimeout;
  if (!close_set_) {
    failure_ = fmt::format("QUIC error: {}", ngtcp2_strerror(rv));
    ngtcp2_connection_close_error_set_transport_error_liberr(&close_->err, rv, nullptr, 0);
    close_set_ = true;
  }
  return ExpiryStatus::Failed;
}

namespace {

// The close goes out as one packet of the base size, so its reason must leave room for the headers (and during
// the handshake for a second, coalesced packet carrying it again). Cut at a character boundary: the peer shows it.
constexpr std::size_t MAX_CLOSE_REASON = 1000;

std::string_view cut_reason(std::string_view reason, std::size_t max) {
  if (reason.size() <= max) return reason;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xc0) == 0x80) --n;
  return reason.substr(0, n);
}

}  // namespace

void QuicConn::set_application_close(std::uint64_t code, std::string_view reason) {
  close_->reason.assign(cut_reason(reason, MAX_CLOSE_REASON));
  ngtcp2_connection_close_error_set_application_error(
      &close_->err, code, reinterpret_cast<const std::uint8_t*>(close_->reason.data()), close_->reason.size());
  close_set_ = true;
}

void QuicConn::set_transport_close(std::uint64_t code, std::string_view reason) {
  close_->reason.assign(cut_reason(reason, MAX_CLOSE_REASON));
  ngtcp2_connection_close_error_set_transport_error(
      &close_->err, code, reinterpret_cast<const std::uint8_t*>(close_->reason.data()), close_->reason.size());
  close_set_ = true;
}

std::size_t QuicConn::write_close(std::uint8_t* buf, std::size_t len, Timestamp now) {
  if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, len, &close_->err, now);
  // During the handshake the close rides in up to three coalesced packets, each with the reason: a shorter one
  // (at worst none) beats sending no close at all.
  for (std::size_t keep : {std::size_t{200}, std::size_t{0}}) {
    if (n > 0 || close_->err.reasonlen <= keep) break;
    close_->err.reasonlen = cut_reason(close_->reason, keep).size();
    n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, len, &close_->err, now);
  }
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

PeerClose QuicConn::peer_close() const {
  ngtcp2_connection_close_error e;
  ngtcp2_conn_get_connection_close_error(conn_, &e);
  PeerClose pc;
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      pc.type = PeerClose::Type::Application;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      pc.type = PeerClose::Type::Idle;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      pc.type = PeerClose::Type::VersionNegotiation;
      break;
    default:
      pc.type = PeerClose::Type::Transport;
  }
  pc.code = e.error_code;
  if (e.reason && e.reasonlen) pc.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  return pc;
}

std::optional<std::int64_t> QuicConn::open_stream(bool bidi, void* user) {
  std::int64_t id = -1;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, user) : ngtcp2_conn_open_uni_stream(conn_, &id, user);
  if (rv != 0) return std::nullopt;
  if (bidi) ngtcp2_conn_extend_max_stream_offset(conn_, id, stream_credit_ahead_);
  return id;
}

void QuicConn::set_stream_user(std::int64_t id, void* user) { ngtcp2_conn_set_stream_user_data(conn_, id, user); }
void QuicConn::extend_stream_offset(std::int64_t id, std::uint64_t n) {
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
}
void QuicConn::extend_offset(std::uint64_t n) { ngtcp2_conn_extend_max_offset(conn_, n); }
void QuicConn::extend_max_streams(bool bidi, std::size_t n) {
  if (bidi)
    ngtcp2_conn_extend_max_streams_bidi(conn_, n);
  else
    ngtcp2_conn_extend_max_streams_uni(conn_, n);
}
void QuicConn::shutdown_write(std::int64_t id, std::uint64_t code) { ngtcp2_conn_shutdown_stream_write(conn_, id, code); }
void QuicConn::shutdown_read(std::int64_t id, std::uint64_t code) { ngtcp2_conn_shutdown_stream_read(conn_, id, code); }
bool QuicConn::is_local_stream(std::int64_t id) const { return ngtcp2_conn_is_local_stream(conn_, id) != 0; }
bool QuicConn::is_bidi_stream(std::int64_t id) { return ngtcp2_is_bidi_stream(id) != 0; }
bool QuicConn::handshake_completed() const { return ngtcp2_conn_get_handshake_completed(conn_) != 0; }

std::optional<std::size_t> QuicConn::max_datagram_payload(std::size_t packet_size) const {
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp || rp->max_datagram_frame_size == 0) return std::nullopt;
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
  // 0.12 has no call for this: a short header (1 + id + up to 4 packet-number bytes), the AEAD tag, and the
  // DATAGRAM frame's type and 2-byte length.
  const std::size_t overhead = 1 + dcid->datalen + 4 + 16 + 1 + 2;
  const std::size_t mtu = std::min(packet_size, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  std::size_t path = mtu > overhead ? mtu - overhead : 0;
  std::size_t frame = rp->max_datagram_frame_size > 3 ? rp->max_datagram_frame_size - 3 : 0;
  return std::min(path, frame);
}

std::optional<std::chrono::microseconds> QuicConn::smoothed_rtt() const {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  // Until the first sample the figure is only the configured initial guess.
  if (st.first_rtt_sample_ts == UINT64_MAX) return std::nullopt;
  return std::chrono::microseconds(std::max<std::uint64_t>(st.smoothed_rtt / 1000, 1));
}

Timestamp QuicConn::pto() const { return ngtcp2_conn_get_pto(conn_); }

std::vector<Cid> QuicConn::source_cids() const {
  std::vector<ngtcp2_cid> ids(ngtcp2_conn_get_num_scid(conn_));
  ngtcp2_conn_get_scid(conn_, ids.data());
  std::vector<Cid> out;
  for (const auto& c : ids) out.emplace_back(c.data, c.datalen);
  return out;
}

}  // namespace vesk::detail
