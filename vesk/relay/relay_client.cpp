/*
 * Keeps one login to a relay alive over WebSocket, plain or TLS, and carries packets between the
 * caller and peers named by id. RelayClient is a thin handle on ClientState, whose run() loop
 * connects, logs in, serves the session and reconnects until stop(). Outgoing frames go from
 * send(), on any thread, into two queues that the writer empties; incoming ones go from the reader
 * to the handlers. The coroutines, timers and sockets share one strand, m_ guards what other
 * threads touch, and cb_m_ serialises the handlers. start() sets up TLS before it launches the
 * loop.
 */
#include "vesk/relay/relay_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <deque>
#include <mutex>
#include <random>
#include <unordered_map>

#include "util/log.hpp"
#include "vesk/core/backoff.hpp"
#include "vesk/relay/log_target.hpp"
#include "vesk/core/relay_wire.hpp"

namespace vesk::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using namespace asio::experimental::awaitable_operators;
namespace lg = quillet::log;

namespace {

// Errors come back as the first tuple element instead of being thrown, so a cancelled timer or a
// closed socket is an ordinary result that the coroutines test.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Frames from the relay are bounded by its own limit; this only guards against a misbehaving server.
constexpr std::size_t CLIENT_READ_MAX = 64 * 1024;
constexpr std::size_t ID_CACHE_MAX = 4096;

// Packs the leading bytes of the id into a size_t, first byte highest: bytes 01 02 give 0x0102
// after two rounds. The ids are public keys, whose bytes are already well spread, so no further
// mixing is done. RawId must be at least sizeof(size_t) bytes long.
struct RawIdHash {
  std::size_t operator()(const RawId& id) const {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(h); ++i) h = (h << 8) | id[i];
    return h;
  }
};

struct Queued {
  // When send() took the frame; expire() measures its age from here, including time spent
  // disconnected.
  Clock::time_point at;
  std::vector<std::uint8_t> frame;
};

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// What one connection attempt, and the session it may become, ended with.
struct SessionEnd {
  std::optional<std::string> error;
  bool logged_in = false;
  // Set when the relay reports a login with the same id elsewhere; run() then waits displaced_wait
  // instead of using the backoff.
  bool displaced = false;
};

}  // namespace

std::string StunServer::to_string() const { return join_host_port(host, port); }

namespace detail {

// Must be owned by a shared_ptr: run(), join() and the closures posted to the strand each hold
// one, so the state can outlive the RelayClient that started it. The run() coroutine keeps it
// alive until stop() ends the loop.
class ClientState : public std::enable_shared_from_this<ClientState> {
 public:
  ClientState(asio::any_io_executor ex, SecretKey key, RelayUrl url, Handlers handlers, ClientConfig cfg)
      : strand_(asio::make_strand(ex)),
        key_(std::move(key)),
        id_(key_.public_id()),
        url_(std::move(url)),
        cfg_(std::move(cfg)),
        handlers_(std::move(handlers)),
        wake_(strand_),
        backoff_timer_(strand_),
        done_(strand_, Clock::time_point::max()),
        rng_(std::random_device{}()) {
    tls_ = url_.scheme() == "https" || url_.scheme() == "wss";
  }

  // Must succeed before launch(), because connect_tls() dereferences ssl_ctx_. For http and ws it
  // does nothing and the context stays empty.
  Result<void> init_tls() {
    if (!tls_) return {};
    boost::system::error_code ec;
    ssl_ctx_.emplace(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ssl_ctx_->native_handle(), TLS1_2_VERSION);
    ssl_ctx_->set_default_verify_paths(ec);
    if (ec) return Error(fmt::format("无法加载系统证书库: {}", ec.message()));
    // The extra CA is added to the system store and does not replace it, so relays with publicly
    // issued certificates still verify.
    if (!cfg_.extra_ca_pem.empty()) {
      ssl_ctx_->add_certificate_authority(asio::buffer(cfg_.extra_ca_pem), ec);
      if (ec) return Error(fmt::format("无法加载附加的 CA 证书: {}", ec.message()));
    }
    ssl_ctx_->set_verify_mode(asio::ssl::verify_peer);
    return {};
  }

  void launch() {
    asio::co_spawn(strand_, run(shared_from_this()), asio::detached);
  }

  // ---- any thread ----

  bool send(const EndpointId& dest, std::span<const std::uint8_t> payload, Priority priority) {
    // The payload is measured with its header against the current frame limit before anything is
    // encoded. Encoding then runs outside the lock, so a large copy does not hold up the writer or
    // other senders.
    if (payload.empty()) return false;
    std::vector<std::uint8_t> frame;
    {
      std::lock_guard lock(m_);
      if (stopped_ || payload.size() + SEND_HEADER > max_frame_) return false;
    }
    frame = encode(SendPacket{dest.bytes(), priority == Priority::High, payload});
    const auto now = Clock::now();
    std::lock_guard lock(m_);
    // Stale frames go first, so they do not count against the limits checked below.
    expire(now);
    auto& lane = priority == Priority::High ? high_ : normal_;
    const auto limit = priority == Priority::High ? cfg_.priority_queue_packets : cfg_.queue_packets;
    // The packet limit is per lane but the byte limit covers both: a normal lane full by count
    // still leaves room for high priority, while one that has used up queue_bytes does not. A
    // refused frame is dropped and the caller gets false.
    if (lane.size() >= limit || queued_bytes_ + frame.size() > cfg_.queue_bytes) return false;
    queued_bytes_ += frame.size();
    lane.push_back(Queued{now, std::move(frame)});
    // The flag is cleared here, so a burst of sends posts one wake-up and not one per frame. The
    // cancel is posted, not called, because wake_ belongs to the strand; it therefore runs after
    // the writer has gone from pop() into its wait, and cannot come too early.
    if (writer_waiting_) {
      writer_waiting_ = false;
      asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
    }
    return true;
  }

  Status status() const {
    std::lock_guard lock(m_);
    return status_;
  }
  std::optional<StunServer> stun_server() const {
    std::lock_guard lock(m_);
    return stun_;
  }
  std::optional<std::chrono::microseconds> rtt() const {
    std::lock_guard lock(m_);
    return rtt_;
  }
  // on_login() accepts only an announced limit above SEND_HEADER, so such a limit cannot make this
  // subtraction wrap.
  std::size_t max_payload() const {
    std::lock_guard lock(m_);
    return max_frame_ - SEND_HEADER;
  }

  // Taking cb_m_ first waits for a handler running on another thread; with the handlers emptied
  // under it, no later one starts. The two locks are taken one after the other, never together. A
  // second call returns at stopped_ without posting again.
  void stop() {
    {
      std::lock_guard cb(cb_m_);
      handlers_ = {};
    }
    {
      std::lock_guard lock(m_);
      if (stopped_) return;
      stopped_ = true;
      high_.clear();
      normal_.clear();
      queued_bytes_ = 0;
    }
    // Socket and timers may only be touched on the strand. Between them the three calls end
    // whichever wait the loop is in: abort_ covers a login or session, backoff_timer_ the pause
    // between attempts, wake_ an idle writer.
    asio::post(strand_, [self = shared_from_this()] {
      if (self->abort_) self->abort_();
      self->backoff_timer_.cancel();
      self->wake_.cancel();
    });
  }

  // Only waits; without a stop() the loop does not finish. The check of finished_ runs on the
  // strand, where run() sets it, so the end cannot fall between the check and the wait. The body
  // starts when the result is awaited, so the state must still exist then.
  awaitable<void> join() {
    // Named, not temporaries of the co_await expression: g++ 12 destroys such temporaries twice.
    auto wait_done = [self = shared_from_this()]() -> awaitable<void> {
      if (!self->finished_) co_await self->done_.async_wait(nothrow);
    };
    auto op = asio::co_spawn(strand_, std::move(wait_done), asio::use_awaitable);
    co_await std::move(op);
  }

  bool stopped() const {
    std::lock_guard lock(m_);
    return stopped_;
  }

  const EndpointId& id() const { return id_; }
  const RelayUrl& url() const { return url_; }

 private:
  // Per-connection state that the reader, writer, pinger and watchdog share; lives in the connection's frame.
  struct Session {
    SessionEnd end;
    Clock::time_point last_rx = Clock::now();
    std::uint64_t ping_seq = 0;
    Clock::time_point ping_sent{};
    bool ended = false;
    // The first reason wins. When one coroutine fails and closes the socket, the others fail too,
    // and their follow-on errors must not hide the cause.
    void fail(std::string why) {
      if (!end.error) end.error = std::move(why);
    }
  };

  // ---- strand only ----

  static awaitable<void> run(std::shared_ptr<ClientState> self) {
    Backoff backoff(self->cfg_.backoff_initial, self->cfg_.backoff_max, self->cfg_.backoff_jitter);
    std::optional<std::string> previous_error;
    while (!self->stopped()) {
      // Not a conditional expression: g++ 12 mishandles the lifetime of a co_await result inside one.
      SessionEnd end;
      if (self->tls_) {
        end = co_await self->connect_tls();
      } else {
        end = co_await self->connect_plain();
      }
      if (self->stopped()) break;
      const std::string error = end.error.value_or("中继连接已结束");
      self->set_status(Status{false, error, end.displaced});
      std::chrono::milliseconds delay;
      if (end.displaced) {
        delay = self->cfg_.displaced_wait;
        QLOG_WARN(lg::target::relay, "同一节点身份已在别处登录该中继，暂停重连", lg::field("relay", self->url_),
                  lg::field("wait_secs", delay.count() / 1000));
      } else {
        // A session that got as far as login starts the backoff over, so a dropped connection is
        // retried at the initial delay; failed attempts in a row keep lengthening it.
        if (end.logged_in) backoff.reset();
        delay = backoff.next(self->rng_);
        if (end.logged_in) {
          QLOG_WARN(lg::target::relay, "与中继的连接已断开", lg::field("relay", self->url_), lg::field("error", error));
        } else if (previous_error != error) {
          QLOG_WARN(lg::target::relay, "连接中继失败", lg::field("relay", self->url_), lg::field("error", error),
                    lg::field("retry_ms", delay.count()));
        } else {
          QLOG_DEBUG(lg::target::relay, "连接中继失败", lg::field("relay", self->url_), lg::field("error", error),
                     lg::field("retry_ms", delay.count()));
        }
      }
      // Remembers the last failure so that the same error repeated is logged at debug level only.
      // A successful login clears it, so the next failure is a warning again even if its text is
      // the same.
      previous_error = end.logged_in ? std::nullopt : std::optional<std::string>(error);
      // No suspension lies between this check and the wait below. A stop() that comes after the
      // check posts its cancel behind this code on the strand, so it finds the timer already
      // waiting.
      if (self->stopped()) break;
      self->backoff_timer_.expires_after(delay);
      co_await self->backoff_timer_.async_wait(nothrow);
    }
    // Set before the cancel, so a join() arriving later returns at once. done_ never expires by
    // itself; the cancel releases all current waiters together.
    self->finished_ = true;
    self->done_.cancel();
  }

  awaitable<SessionEnd> connect_plain() {
    websocket::stream<tcp::socket> ws(strand_);
    co_return co_await connect_and_serve(ws);
  }
  awaitable<SessionEnd> connect_tls() {
    websocket::stream<asio::ssl::stream<tcp::socket>> ws(strand_, *ssl_ctx_);
    co_return co_await connect_and_serve(ws);
  }

  template <class Ws>
  awaitable<SessionEnd> connect_and_serve(Ws& ws) {
    Session s;
    tcp::resolver resolver(strand_);
    // Ends the attempt from whatever point it has reached: the resolver and socket calls fail
    // their pending operations, and wake_ releases a writer that sleeps without touching the
    // socket. It may run several times, since each session coroutine calls it on its way out.
    abort_ = [&] {
      s.ended = true;
      resolver.cancel();
      boost::system::error_code ec;
      beast::get_lowest_layer(ws).close(ec);
      wake_.cancel();
    };
    // abort_ refers to s, resolver and ws, which live in this frame and its caller's. Declared
    // after s and resolver, the guard is destroyed before them, so the strand never finds an
    // abort_ that points at dead objects.
    struct Clear {
      std::function<void()>& f;
      ~Clear() { f = nullptr; }
    } clear{abort_};
    // Catches a stop() whose posted closure ran before abort_ was set. A later one finds abort_ in
    // place.
    if (stopped()) co_return s.end;

    // Whichever side finishes first decides the index: 0 is login's result, 1 the timeout. When
    // login wins, the timer is cancelled and abort_after() sees an error, so it leaves the socket
    // open.
    auto login_result = co_await (login(ws, resolver) || abort_after(cfg_.connect_timeout));
    if (login_result.index() == 1) {
      s.fail("连接中继超时");
      co_return s.end;
    }
    auto ok = std::get<0>(std::move(login_result));
    if (!ok.ok()) {
      abort_();
      s.fail(ok.error().message());
      co_return s.end;
    }
    if (stopped()) co_return s.end;
    s.end.logged_in = true;
    s.last_rx = Clock::now();
    on_login(*ok);

    // Beast calls this from within a read, so it runs on the strand while the reader is active.
    // Pings and pongs count as traffic for the watchdog. Only a pong that echoes the newest number
    // gives a round trip: once ping 8 is out, a late pong for 7 would be timed against the wrong
    // ping_sent.
    ws.control_callback([this, &s](websocket::frame_type kind, beast::string_view payload) {
      const auto now = Clock::now();
      s.last_rx = now;
      if (kind == websocket::frame_type::pong &&
          std::string_view(payload.data(), payload.size()) == std::to_string(s.ping_seq)) {
        std::lock_guard lock(m_);
        rtt_ = std::chrono::duration_cast<std::chrono::microseconds>(now - s.ping_sent);
      }
    });
    // The first of the four to return cancels the rest, and the await resumes only when all have
    // finished. That is why they can share s and ws by reference.
    co_await (reader(ws, s) || writer(ws, s) || pinger(ws, s) || watchdog(s));
    // The callback holds a reference to s, so it is removed before s goes away.
    ws.control_callback();
    abort_();
    co_return s.end;
  }

  awaitable<void> abort_after(std::chrono::milliseconds d) {
    asio::steady_timer t(strand_, d);
    auto [ec] = co_await t.async_wait(nothrow);
    if (!ec && abort_) abort_();
  }

  template <class Ws>
  awaitable<Result<AuthOk>> login(Ws& ws, tcp::resolver& resolver) {
    const std::string& host = url_.host();
    const auto port = url_.effective_port().value_or(tls_ ? 443 : 80);
    const std::string service = std::to_string(port);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, service, nothrow);
    if (rec) co_return Error(fmt::format("无法解析中继地址 {}: {}", host, rec.message()));
    auto [cec, peer] = co_await asio::async_connect(beast::get_lowest_layer(ws), endpoints, nothrow);
    if (cec) co_return Error(fmt::format("无法连接中继 {}: {}", join_host_port(host, port), cec.message()));
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).set_option(tcp::no_delay(true), ignored);

    // The plain stream has no TLS layer, so this branch must not be compiled for it.
    if constexpr (!std::is_same_v<typename Ws::next_layer_type, tcp::socket>) {
      auto& tls = ws.next_layer();
      // SNI carries host names only, so an IP address is not sent. The verify callback still
      // checks the certificate against the host in both cases; without it, a valid certificate for
      // a different name would pass. It has to be set before the handshake.
      if (!is_ip_literal(host)) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
      tls.set_verify_callback(asio::ssl::host_name_verification(host));
      auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, nothrow);
      if (hec) co_return Error(fmt::format("与中继的 TLS 握手失败: {}", hec.message()));
    }

    // Beast's own timeouts and keep-alive pings are off: connect_timeout covers the login, and
    // pinger() and watchdog() cover the session.
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "vesk-relay-client"); }));
    ws.read_message_max(CLIENT_READ_MAX);
    ws.auto_fragment(false);
    ws.binary(true);
    // A host with a colon is an IPv6 address and needs brackets in the Host header: ::1 with port
    // 8443 becomes [::1]:8443. The port is added only when the URL spells it out.
    std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (url_.port()) authority += ":" + std::to_string(*url_.port());
    const std::string target = websocket_target(url_.path_and_query());
    auto [wec] = co_await ws.async_handshake(authority, target, nothrow);
    if (wec) co_return Error(fmt::format("中继 WebSocket 握手失败: {}", wec.message()));

    beast::flat_buffer buf;
    auto [r1, n1] = co_await ws.async_read(buf, nothrow);
    if (r1) co_return Error(fmt::format("登录中继时连接断开: {}", r1.message()));
    auto challenge = decode(std::span(static_cast<const std::uint8_t*>(buf.data().data()), buf.size()));
    if (!challenge.ok() || !std::holds_alternative<Challenge>(*challenge))
      co_return Error("中继协议错误: 未收到登录挑战");
    const auto& ch = std::get<Challenge>(*challenge);
    if (ch.version != PROTOCOL_VERSION)
      co_return Error(fmt::format("中继协议版本不兼容: 中继 {}，本机 {}", ch.version, PROTOCOL_VERSION));

    Auth auth;
    auth.id = id_.bytes();
    auth.host = host;
    // The signature takes in the nonce of this challenge, so it is made anew for each login. The
    // host signed is the same string as the one sent in auth.host.
    auth.signature = key_.sign(login_message(host, ch.nonce));
    const auto frame = encode(auth);
    const auto auth_sent = Clock::now();
    auto [w1, wn] = co_await ws.async_write(asio::buffer(frame), nothrow);
    if (w1) co_return Error(fmt::format("登录中继时连接断开: {}", w1.message()));

    // async_read appends to the buffer; with the challenge left in it, the answer would be decoded
    // from the challenge's bytes.
    buf.consume(buf.size());
    auto [r2, n2] = co_await ws.async_read(buf, nothrow);
    if (r2) co_return Error(fmt::format("登录中继时连接断开: {}", r2.message()));
    {
      // The login's own round trip is the first estimate; pongs refine it.
      std::lock_guard lock(m_);
      rtt_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - auth_sent);
    }
    auto answer = decode(std::span(static_cast<const std::uint8_t*>(buf.data().data()), buf.size()));
    if (answer.ok()) {
      if (auto* ok = std::get_if<AuthOk>(&*answer)) co_return *ok;
      if (auto* no = std::get_if<AuthRefused>(&*answer))
        co_return Error(fmt::format("中继拒绝登录: {}", no->reason));
    }
    co_return Error("中继协议错误: 登录应答无效");
  }

  void on_login(const AuthOk& ok) {
    std::optional<StunServer> stun;
    if (!ok.stun.empty()) {
      if (auto hp = split_host_port(ok.stun); hp.ok()) stun = StunServer{hp->host, hp->port};
    }
    {
      std::lock_guard lock(m_);
      stun_ = stun;
      // A relay that announces less than a send header could carry nothing; keep the default then.
      if (ok.max_frame > SEND_HEADER) max_frame_ = ok.max_frame;
    }
    QLOG_INFO(lg::target::relay, "已登录中继", lg::field("relay", url_), lg::field("endpoint_id", id_));
    set_status(Status{true, std::nullopt, false});
  }

  // Reports changes only: ten failed attempts with the same error call on_status once. reported_
  // lets the first status through even if it equals the default one. m_ is released before the
  // handler runs, so the handler may call status() or send().
  void set_status(Status st) {
    {
      std::lock_guard lock(m_);
      if (status_.connected == st.connected && status_.last_error == st.last_error &&
          status_.displaced == st.displaced && reported_)
        return;
      status_ = st;
      reported_ = true;
    }
    std::lock_guard cb(cb_m_);
    if (handlers_.on_status) handlers_.on_status(st);
  }

  // Ids arrive as bytes; checking that they are curve points costs a scalar multiplication, so remember the ones
  // already seen.
  std::optional<EndpointId> id_of(const RawId& raw) {
    if (auto it = ids_.find(raw); it != ids_.end()) return it->second;
    auto id = EndpointId::from_bytes(raw);
    if (!id.ok()) return std::nullopt;
    // A full cache is emptied whole: the 4097th distinct id clears the 4096 before it and is then
    // stored alone. Ids that fail the check are not remembered, so each packet from one is checked
    // again.
    if (ids_.size() >= ID_CACHE_MAX) ids_.clear();
    ids_.emplace(raw, *id);
    return *id;
  }

  template <class Ws>
  awaitable<void> reader(Ws& ws, Session& s) {
    beast::flat_buffer buf;
    while (!s.ended) {
      auto [ec, n] = co_await ws.async_read(buf, nothrow);
      if (ec) {
        s.fail(ec == websocket::error::closed ? std::string("中继关闭了连接")
                                              : fmt::format("中继连接断开: {}", ec.message()));
        break;
      }
      s.last_rx = Clock::now();
      if (!ws.got_binary()) {
        s.fail("中继协议错误: 收到文本帧");
        break;
      }
      const std::span frame(static_cast<const std::uint8_t*>(buf.data().data()), buf.size());
      auto m = decode(frame);
      if (!m.ok()) {
        s.fail(fmt::format("中继协议错误: {}", m.error().message()));
        break;
      }
      // A packet whose source is not a valid id is skipped and the session goes on. Handlers run
      // on the strand with cb_m_ held, so a slow one delays reading, writing and pings alike.
      if (auto* p = std::get_if<RecvPacket>(&*m)) {
        if (auto src = id_of(p->source)) {
          std::lock_guard cb(cb_m_);
          if (handlers_.on_packet) handlers_.on_packet(*src, p->payload);
        }
      } else if (auto* g = std::get_if<PeerGone>(&*m)) {
        if (auto peer = id_of(g->id)) {
          std::lock_guard cb(cb_m_);
          if (handlers_.on_peer_gone) handlers_.on_peer_gone(*peer);
        }
      } else if (std::holds_alternative<Displaced>(*m)) {
        s.end.displaced = true;
        s.fail("同一节点身份已在别处登录该中继");
        // Message types the decoder does not know are ignored; a known type that has no place
        // after login ends the session.
        break;
      } else if (!std::holds_alternative<UnknownMessage>(*m)) {
        s.fail("中继协议错误: 意外的消息类型");
        break;
      }
      // frame is a view into buf, so the bytes are released only after the handlers have returned.
      buf.consume(buf.size());
    }
    abort_();
  }

  // Takes the next frame to send, dropping frames that went stale while waiting. Empty: the writer may sleep.
  std::optional<std::vector<std::uint8_t>> pop() {
    std::lock_guard lock(m_);
    expire(Clock::now());
    for (;;) {
      // High priority goes first every time; the normal lane moves only while the high one is
      // empty.
      auto& lane = !high_.empty() ? high_ : normal_;
      if (lane.empty()) {
        // Set under the same lock that found both lanes empty. A send() either queued its frame
        // before this look or sees the flag and posts a wake-up, so no frame is left behind a
        // sleeping writer.
        writer_waiting_ = true;
        return std::nullopt;
      }
      auto frame = std::move(lane.front().frame);
      lane.pop_front();
      queued_bytes_ -= frame.size();
      // Queued for a relay with a larger limit than the one we are now logged in to: sending it would only get us
      // disconnected.
      if (frame.size() > max_frame_) continue;
      return frame;
    }
  }

  // Caller holds m_.
  void expire(Clock::time_point now) {
    for (auto* lane : {&high_, &normal_}) {
      while (!lane->empty() && now - lane->front().at > cfg_.queue_max_age) {
        queued_bytes_ -= lane->front().frame.size();
        lane->pop_front();
      }
    }
  }

  template <class Ws>
  awaitable<void> writer(Ws& ws, Session& s) {
    while (!s.ended) {
      auto frame = pop();
      if (!frame) {
        // Waits with no deadline; send(), abort_ and stop() end it by cancelling. The loop then
        // checks ended and pops again, so a wake-up with nothing queued does no harm.
        wake_.expires_at(Clock::time_point::max());
        co_await wake_.async_wait(nothrow);
        continue;
      }
      auto [ec, n] = co_await ws.async_write(asio::buffer(*frame), nothrow);
      if (ec) {
        s.fail(fmt::format("中继连接断开: {}", ec.message()));
        break;
      }
    }
    {
      std::lock_guard lock(m_);
      // No writer is left to wake, so send() stops posting wake-ups. Frames queued from now on
      // wait for the next session, or until they are too old.
      writer_waiting_ = false;
    }
    abort_();
  }

  template <class Ws>
  awaitable<void> pinger(Ws& ws, Session& s) {
    asio::steady_timer t(strand_);
    while (!s.ended) {
      t.expires_after(cfg_.ping_interval);
      auto [tec] = co_await t.async_wait(nothrow);
      if (tec || s.ended) break;
      // Time and number change together with no suspension between them, so the pong callback
      // always compares matching values.
      s.ping_sent = Clock::now();
      const auto payload = std::to_string(++s.ping_seq);
      auto [ec] = co_await ws.async_ping(websocket::ping_data(payload.c_str()), nothrow);
      if (ec) {
        s.fail(fmt::format("中继连接断开: {}", ec.message()));
        break;
      }
    }
    abort_();
  }

  // Sleeps to the deadline and then recomputes it, so traffic never has to reset the timer. With a
  // 30 s timeout and a frame at 20 s, it wakes at 30, finds the deadline moved to 50 and sleeps
  // again.
  awaitable<void> watchdog(Session& s) {
    asio::steady_timer t(strand_);
    while (!s.ended) {
      const auto deadline = s.last_rx + cfg_.silence_timeout;
      if (Clock::now() >= deadline) {
        s.fail("中继连接无响应");
        break;
      }
      t.expires_at(deadline);
      auto [ec] = co_await t.async_wait(nothrow);
      if (ec) break;
    }
    abort_();
  }

  asio::strand<asio::any_io_executor> strand_;
  SecretKey key_;
  // Computed from key_ in the constructor, so it must stay declared after it.
  EndpointId id_;
  RelayUrl url_;
  ClientConfig cfg_;
  bool tls_ = false;
  std::optional<asio::ssl::context> ssl_ctx_;

  // Recursive, so a stop() called from inside a handler can take it again on the same thread.
  // Handlers may call send(), which takes m_ while this is held; code holding m_ must therefore
  // never take cb_m_.
  std::recursive_mutex cb_m_;
  Handlers handlers_;  // guarded by cb_m_, held while a handler runs

  mutable std::mutex m_;
  std::deque<Queued> high_, normal_;  // guarded by m_
  std::size_t queued_bytes_ = 0;      // guarded by m_
  bool writer_waiting_ = false;       // guarded by m_
  bool stopped_ = false;              // guarded by m_
  bool reported_ = false;             // guarded by m_
  Status status_;                     // guarded by m_
  std::optional<StunServer> stun_;    // guarded by m_
  // Kept when a session ends, like stun_ and max_frame_, so readers see the last known value while
  // disconnected.
  std::optional<std::chrono::microseconds> rtt_;  // guarded by m_
  std::size_t max_frame_ = DEFAULT_MAX_FRAME;     // guarded by m_

  // Strand only.
  asio::steady_timer wake_, backoff_timer_, done_;
  std::function<void()> abort_;
  bool finished_ = false;
  std::unordered_map<RawId, EndpointId, RawIdHash> ids_;
  std::mt19937_64 rng_;
};

}  // namespace detail

// Fails only for an unusable URL or a TLS setup error. Success means the loop has been launched,
// not that the relay was reached; that shows in status() and on_status.
Result<std::shared_ptr<RelayClient>> RelayClient::start(asio::any_io_executor executor, SecretKey secret_key,
                                                        RelayUrl url, Handlers handlers, ClientConfig config) {
  const auto& scheme = url.scheme();
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss")
    return Error(fmt::format("中继 URL 的协议不受支持: {}", url.str()));
  if (url.host().empty()) return Error(fmt::format("中继 URL 缺少主机: {}", url.str()));
  if (url.host().size() > MAX_HOST_SIZE) return Error(fmt::format("中继 URL 的主机名过长: {}", url.str()));
  auto state = std::make_shared<detail::ClientState>(std::move(executor), std::move(secret_key), std::move(url),
                                                     std::move(handlers), std::move(config));
  if (auto r = state->init_tls(); !r.ok()) return std::move(r).error();
  state->launch();
  return std::make_shared<RelayClient>(std::move(state));
}

RelayClient::RelayClient(std::shared_ptr<detail::ClientState> s) : s_(std::move(s)) {}
// Asks the loop to end but does not wait for it; the state is freed once run() and the posted
// closures let go of it. To know that it has finished, await join().
RelayClient::~RelayClient() { s_->stop(); }

bool RelayClient::send(const EndpointId& dest, std::span<const std::uint8_t> payload, Priority priority) {
  return s_->send(dest, payload, priority);
}
Status RelayClient::status() const { return s_->status(); }
std::optional<StunServer> RelayClient::stun_server() const { return s_->stun_server(); }
std::optional<std::chrono::microseconds> RelayClient::rtt() const { return s_->rtt(); }
std::size_t RelayClient::max_payload() const { return s_->max_payload(); }
const EndpointId& RelayClient::id() const { return s_->id(); }
const RelayUrl& RelayClient::url() const { return s_->url(); }
void RelayClient::stop() { s_->stop(); }
asio::awaitable<void> RelayClient::join() { return s_->join(); }

}  // namespace vesk::relay
