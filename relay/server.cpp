#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sodium.h>

#include <atomic>
#include <deque>
#include <list>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "address_limits.hpp"
#include "hosts.hpp"
#include "stun_responder.hpp"
#include "throttled_stream.hpp"
#include "util/log.hpp"
#include "util/thread_annotations.hpp"
#include "vesk/identity.hpp"
#include "vesk/relay/log_target.hpp"
#include "vesk/core/token_bucket.hpp"
#include "vesk/core/relay_wire.hpp"

namespace quillet::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ip = boost::asio::ip;
namespace wire = vesk::relay;
namespace lg = quillet::log;
using tcp = ip::tcp;
using udp = ip::udp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using quillet::util::Error;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t HTTP_HEADER_LIMIT = 8 * 1024;
// How long a displaced or refused client gets to read its last message and answer our close.
constexpr std::chrono::milliseconds GRACEFUL_CLOSE{2'000};
// Bound on the ids a client is remembered to have been told "peer gone" about; an endpoint talks to a handful of
// peers at a time, and the memory is the client's to fill.
constexpr std::size_t PEER_GONE_MEMORY = 64;
constexpr std::chrono::milliseconds ACCEPT_ERROR_PAUSE{100};
constexpr double PING_RATE = 1.0;  // per second
constexpr double PING_BURST = 10;
// Source addresses whose login rate is remembered; beyond that, new ones share one larger allowance.
constexpr std::size_t LOGIN_RATE_SOURCES = 65'536;

struct RawIdHash {
  std::size_t operator()(const wire::RawId& id) const {
    std::size_t h = 0;
    for (std::size_t i = 0; i < sizeof(h); ++i) h = (h << 8) | id[i];
    return h;
  }
};

struct Counters {
  std::atomic<std::uint64_t> connections{0}, clients{0}, logins{0}, refused_logins{0}, displaced{0}, forwarded{0},
      dropped_no_peer{0}, dropped_queue_full{0}, rejected_connections{0}, rejected_per_address{0},
      evicted_pending{0}, refused_login_rate{0}, protocol_errors{0}, throttled{0}, stun_answered{0};
};

std::string id_text(const wire::RawId& raw) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (auto b : raw) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

}  // namespace

Result<void> validate(const ServerConfig& c) {
  if (c.tls_cert_file.empty() != c.tls_key_file.empty()) return Error("--tls-cert 与 --tls-key 必须同时给出");
  if (c.max_frame < 64 || c.max_frame > 65535) return Error("帧大小上限须在 64 到 65535 字节之间");
  if (c.max_clients == 0) return Error("客户端数上限必须大于 0");
  if (c.max_pending == 0 || c.max_clients_per_address == 0 || c.max_pending_per_address == 0)
    return Error("未登录连接数上限与每个来源地址的连接数上限必须大于 0");
  if (!(c.login_rate > 0) || !(c.login_burst >= 1)) return Error("登录速率必须大于 0，突发量至少为 1");
  if (!(c.client_rate > 0) || !(c.client_burst >= static_cast<double>(c.max_frame)))
    return Error("客户端速率必须大于 0，突发量不得小于帧大小上限");
  if (c.idle_timeout.count() <= 0 || c.login_timeout.count() <= 0) return Error("超时时间必须大于 0");
  if (c.queue_packets == 0 || c.queue_bytes < c.max_frame) return Error("每个目标的队列至少要能容纳一帧");
  if (c.total_queue_bytes < c.queue_bytes) return Error("总队列上限不得小于每个目标的队列上限");
  if (!(c.stun_rate > 0) || !(c.stun_burst >= 1)) return Error("STUN 速率必须大于 0");
  if (!c.stun_advertise.empty()) {
    if (auto hp = wire::split_host_port(c.stun_advertise); !hp.ok()) return std::move(hp).error();
  }
  return {};
}

namespace detail {

// One TCP connection, from accept to close. Only touched on the server's strand.
struct Conn {
  Conn(asio::any_io_executor ex, const ServerConfig& cfg, std::atomic<std::uint64_t>* pauses)
      : wake(ex), watchdog_timer(ex), throttle(cfg.client_rate, cfg.client_burst, pauses),
        pings(PING_RATE, PING_BURST, Clock::now()) {}

  std::string remote;
  ip::address address;
  // Until released, the connection holds a place among the relay's connections and its address's.
  bool counted = false;
  // Its place among the connections that have not logged in, oldest first; none once logged in.
  std::optional<std::list<Conn*>::iterator> pending_at;
  wire::RawId id{};
  bool logged_in = false;
  bool registered = false;  // holds the registry entry for id
  bool ended = false;
  std::deque<std::vector<std::uint8_t>> high, normal;
  std::size_t queued_bytes = 0;
  // Set when this registration was displaced: the writer sends it, closes, and nothing else is queued.
  std::optional<std::vector<std::uint8_t>> final_frame;
  std::optional<Clock::time_point> close_by;
  Clock::time_point last_rx = Clock::now();
  std::optional<Clock::time_point> write_started;
  asio::steady_timer wake, watchdog_timer;
  Throttle throttle;
  // Every ping costs us a pong; a client pings every few seconds, so more than this is abuse.
  vesk::relay::TokenBucket pings;
  std::unordered_map<wire::RawId, Clock::time_point, RawIdHash> gone_sent;
  std::function<void()> abort;
};

class ServerState : public std::enable_shared_from_this<ServerState> {
 public:
  ServerState(asio::any_io_executor ex, ServerConfig cfg)
      : strand_(asio::make_strand(ex)),
        cfg_(std::move(cfg)),
        stun_(cfg_.stun_rate, cfg_.stun_burst),
        addresses_({cfg_.max_clients_per_address, cfg_.max_pending_per_address}),
        logins_(cfg_.login_rate, cfg_.login_burst, LOGIN_RATE_SOURCES),
        done_(strand_, Clock::time_point::max()) {}

  Result<void> bind() {
    if (cfg_.listen.empty()) cfg_.listen.emplace_back(ip::address_v4::any(), DEFAULT_PORT);
    if (!cfg_.tls_cert_file.empty()) {
      boost::system::error_code ec;
      ssl_.emplace(asio::ssl::context::tls_server);
      ssl_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
      // Idle clients are the common case; without this each keeps two full TLS record buffers for its whole life.
      SSL_CTX_set_mode(ssl_->native_handle(), SSL_MODE_RELEASE_BUFFERS);
      ssl_->use_certificate_chain_file(cfg_.tls_cert_file, ec);
      if (ec) return Error(fmt::format("无法读取 TLS 证书 {}: {}", cfg_.tls_cert_file, ec.message()));
      ssl_->use_private_key_file(cfg_.tls_key_file, asio::ssl::context::pem, ec);
      if (ec) return Error(fmt::format("无法读取 TLS 私钥 {}: {}", cfg_.tls_key_file, ec.message()));
    }
    for (const auto& ep : cfg_.listen) {
      if (auto r = bind_one(ep); !r.ok()) return std::move(r).context(fmt::format("无法监听 {}", ep_text(ep)));
    }
    hosts_ = served_hosts(cfg_.hostnames, cfg_.listen);
    return {};
  }

  void launch() {
    auto self = shared_from_this();
    for (auto& a : acceptors_) spawn(accept_loop(self, a.get()));
    for (auto& u : udp_) spawn(stun_loop(self, u.get()));
    std::string listen, hosts;
    for (auto& a : acceptors_) listen += (listen.empty() ? "" : ",") + ep_text(a->local_endpoint());
    for (auto& h : hosts_) hosts += (hosts.empty() ? "" : ",") + h;
    QLOG_INFO(lg::target::relay, "中继服务已启动", lg::field("listen", listen), lg::field("tls", ssl_ ? "on" : "off"),
              lg::field("stun", cfg_.stun ? "on" : "off"), lg::field("hosts", hosts));
  }

  std::vector<tcp::endpoint> tcp_endpoints() const { return tcp_eps_; }
  std::vector<udp::endpoint> udp_endpoints() const { return udp_eps_; }

  ServerStats stats() const {
    ServerStats s;
    s.connections = n_.connections;
    s.clients = n_.clients;
    s.logins = n_.logins;
    s.refused_logins = n_.refused_logins;
    s.displaced = n_.displaced;
    s.forwarded = n_.forwarded;
    s.dropped_no_peer = n_.dropped_no_peer;
    s.dropped_queue_full = n_.dropped_queue_full;
    s.rejected_connections = n_.rejected_connections;
    s.rejected_per_address = n_.rejected_per_address;
    s.evicted_pending = n_.evicted_pending;
    s.refused_login_rate = n_.refused_login_rate;
    s.protocol_errors = n_.protocol_errors;
    s.throttled = n_.throttled;
    s.stun_answered = n_.stun_answered;
    return s;
  }

  void stop() {
    if (stop_requested_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
      self->assert_on_strand();
      self->stopped_ = true;
      boost::system::error_code ec;
      for (auto& a : self->acceptors_) a->close(ec);
      for (auto& u : self->udp_) u->close(ec);
      // abort() removes nothing from live_ itself, but copy anyway: it may run arbitrary teardown.
      auto live = self->live_;
      for (auto& c : live) self->end(*c);
      self->check_done();
    });
  }

  awaitable<void> join() {
    // Named, not temporaries of the co_await expression: g++ 12 destroys such temporaries twice.
    auto wait_done = [self = shared_from_this()]() -> awaitable<void> {
      if (!(self->stopped_ && self->active_ == 0)) co_await self->done_.async_wait(nothrow);
    };
    auto op = asio::co_spawn(strand_, std::move(wait_done), asio::use_awaitable);
    co_await std::move(op);
  }

 private:
  static std::string ep_text(const tcp::endpoint& ep) {
    return wire::join_host_port(ep.address().to_string(), ep.port());
  }

  Result<void> bind_one(const tcp::endpoint& wanted) {
    // With port 0 the TCP port is chosen first and UDP must take the same number; another process may hold it
    // on UDP, so try a few ports.
    const int attempts = wanted.port() == 0 ? 16 : 1;
    std::string last_error;
    for (int i = 0; i < attempts; ++i) {
      boost::system::error_code ec;
      auto acc = std::make_unique<tcp::acceptor>(strand_);
      acc->open(wanted.protocol(), ec);
      if (!ec && wanted.address().is_v6()) acc->set_option(ip::v6_only(true), ec);
      if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acc->bind(wanted, ec);
      if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return Error(fmt::format("TCP: {}", ec.message()));
      const auto bound = acc->local_endpoint();
      std::unique_ptr<udp::socket> u;
      if (cfg_.stun) {
        u = std::make_unique<udp::socket>(strand_);
        const udp::endpoint uep(bound.address(), bound.port());
        u->open(uep.protocol(), ec);
        if (!ec && uep.address().is_v6()) u->set_option(ip::v6_only(true), ec);
        if (!ec) u->bind(uep, ec);
        if (ec) {
          last_error = fmt::format("UDP: {}", ec.message());
          continue;
        }
        udp_eps_.push_back(u->local_endpoint());
        udp_.push_back(std::move(u));
      }
      tcp_eps_.push_back(bound);
      acceptors_.push_back(std::move(acc));
      return {};
    }
    return Error(last_error);
  }

  void spawn(awaitable<void> a) {
    ++active_;
    asio::co_spawn(strand_, std::move(a),
                   asio::bind_executor(strand_, [self = shared_from_this()](std::exception_ptr e) {
                     self->assert_on_strand();
                     --self->active_;
                     self->check_done();
                     // One connection's failure must not take the relay down with it.
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& ex) {
                         QLOG_ERROR(lg::target::relay, "中继内部错误", lg::field("error", ex.what()));
                       } catch (...) {
                         QLOG_ERROR(lg::target::relay, "中继内部错误");
                       }
                     }
                   }));
  }

  // Everything below strand_ lives on it; each handler that starts there checks so in debug builds.
  void assert_on_strand() const { quillet::util::assert_on_strand(strand_); }

  void check_done() {
    if (stopped_ && active_ == 0) done_.cancel();
  }

  // ---- accepting ----

  static awaitable<void> accept_loop(std::shared_ptr<ServerState> self, tcp::acceptor* acc) {
    self->assert_on_strand();
    asio::steady_timer pause(self->strand_);
    while (!self->stopped_) {
      auto [ec, sock] = co_await acc->async_accept(nothrow);
      if (self->stopped_) break;
      if (ec) {
        // Out of descriptors and the like: keep serving the clients we have and try again shortly.
        QLOG_WARN(lg::target::relay, "接受连接失败", lg::field("error", ec.message()));
        pause.expires_after(ACCEPT_ERROR_PAUSE);
        co_await pause.async_wait(nothrow);
        continue;
      }
      auto c = self->admit(sock);
      if (!c) {
        boost::system::error_code ignored;
        sock.close(ignored);
        continue;
      }
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      if (self->ssl_) {
        self->spawn(serve_tls(self, std::move(sock), std::move(c)));
      } else {
        self->spawn(serve_plain(self, std::move(sock), std::move(c)));
      }
    }
  }

  // A new connection gets a place, or none (the caller closes it). The caps of its own address come first, so that
  // an address over them cannot push out anyone else's connection; then the relay's totals, where the connection
  // that has waited longest without logging in gives way: a real client logs in within a few round trips, so the
  // oldest is most likely one that never will.
  std::shared_ptr<Conn> admit(const tcp::socket& sock) {
    boost::system::error_code ec;
    const auto remote = sock.remote_endpoint(ec);
    if (ec) return nullptr;
    const auto text = wire::join_host_port(remote.address().to_string(), remote.port());
    if (!address_has_room(remote.address(), text) || !make_room(text)) return nullptr;
    auto c = std::make_shared<Conn>(strand_, cfg_, &n_.throttled);
    c->remote = text;
    c->address = remote.address();
    c->counted = true;
    c->pending_at = pending_.insert(pending_.end(), c.get());
    addresses_.add(c->address);
    ++open_;
    live_.insert(c);
    ++n_.connections;
    return c;
  }

  bool address_has_room(const ip::address& address, const std::string& text) {
    switch (addresses_.check(address)) {
      case AddressTable::Verdict::admitted:
        return true;
      case AddressTable::Verdict::too_many_connections:
        ++n_.rejected_per_address;
        QLOG_DEBUG(lg::target::relay, "来源地址的连接数已达上限，拒绝连接", lg::field("remote", text));
        return false;
      case AddressTable::Verdict::too_many_pending:
        ++n_.rejected_per_address;
        QLOG_DEBUG(lg::target::relay, "来源地址的未登录连接数已达上限，拒绝连接", lg::field("remote", text));
        return false;
    }
    return false;
  }

  // At a total, the oldest connection that has not logged in goes; with none to spare, the new one is turned away.
  bool make_room(const std::string& text) {
    if (open_ < cfg_.max_clients && pending_.size() < cfg_.max_pending) return true;
    if (pending_.empty()) {
      ++n_.rejected_connections;
      QLOG_DEBUG(lg::target::relay, "客户端数已达上限，拒绝连接", lg::field("remote", text));
      return false;
    }
    Conn& oldest = *pending_.front();
    ++n_.evicted_pending;
    QLOG_DEBUG(lg::target::relay, "为新连接腾出位置，断开等待最久的未登录连接", lg::field("remote", oldest.remote));
    end(oldest);
    return true;
  }

  // Gives back the connection's places, as soon as its socket is closed: what it held is free again, even while its
  // coroutines are still winding down.
  void release(Conn& c) {
    if (!c.counted) return;
    c.counted = false;
    addresses_.remove(c.address, c.pending_at.has_value());
    if (c.pending_at) pending_.erase(*c.pending_at);
    c.pending_at.reset();
    --open_;
  }

  void mark_logged_in(Conn& c) {
    if (!c.pending_at) return;
    addresses_.logged_in(c.address);
    pending_.erase(*c.pending_at);
    c.pending_at.reset();
  }

  // Ends a connection, also one whose serving has not started yet.
  void end(Conn& c) {
    assert_on_strand();
    if (c.abort) {
      c.abort();
    } else {
      c.ended = true;
      release(c);
    }
  }

  using PlainWs = websocket::stream<ThrottledStream<tcp::socket>>;
  using TlsWs = websocket::stream<asio::ssl::stream<ThrottledStream<tcp::socket>>>;

  static awaitable<void> serve_plain(std::shared_ptr<ServerState> self, tcp::socket sock, std::shared_ptr<Conn> c) {
    PlainWs ws(std::move(sock));
    ws.next_layer().attach(c->throttle);
    co_await self->serve(ws, c);
  }
  static awaitable<void> serve_tls(std::shared_ptr<ServerState> self, tcp::socket sock, std::shared_ptr<Conn> c) {
    TlsWs ws(std::move(sock), *self->ssl_);
    ws.next_layer().next_layer().attach(c->throttle);
    co_await self->serve(ws, c);
  }

  template <class Ws>
  awaitable<void> serve(Ws& ws, const std::shared_ptr<Conn>& c) {
    assert_on_strand();
    c->abort = [this, &ws, c = c.get()] {
      c->ended = true;
      boost::system::error_code ec;
      beast::get_lowest_layer(ws).close(ec);
      c->wake.cancel();
      c->watchdog_timer.cancel();
      release(*c);
    };
    struct Cleanup {
      ServerState& s;
      std::shared_ptr<Conn> c;
      ~Cleanup() {
        if (c->abort) c->abort();
        c->abort = nullptr;
        s.release(*c);
        s.unregister_client(*c);
        s.release_queue(*c);
        s.live_.erase(c);
        --s.n_.connections;
      }
    } cleanup{*this, c};
    // Made room for a newer connection before its serving began.
    if (c->ended) co_return;

    // Pings (and anything else on the control channel) show the client is alive as much as packets do. Each one
    // costs us a pong, so the limit holds from the upgrade on, before any login: an anonymous client is no freer.
    ws.control_callback([this, c](websocket::frame_type kind, beast::string_view) {
      const auto now = Clock::now();
      c->last_rx = now;
      if (kind == websocket::frame_type::ping && !c->pings.try_take(1, now)) {
        ++n_.protocol_errors;
        QLOG_DEBUG(lg::target::relay, "客户端 ping 过于频繁，断开", lg::field("remote", c->remote));
        // Not from inside the read that is delivering the ping.
        asio::post(strand_, [c] {
          if (c->abort) c->abort();
        });
      }
    });
    auto login_result = co_await (login(ws, c) || abort_after(*c, cfg_.login_timeout));
    if (login_result.index() == 0 && std::get<0>(login_result) && !c->ended) {
      co_await (reader(ws, *c) || writer(ws, *c) || watchdog(*c));
    } else if (login_result.index() == 1) {
      QLOG_DEBUG(lg::target::relay, "客户端登录超时", lg::field("remote", c->remote));
    }
  }

  awaitable<void> abort_after(Conn& c, std::chrono::milliseconds d) {
    asio::steady_timer t(strand_, d);
    auto [ec] = co_await t.async_wait(nothrow);
    if (!ec && c.abort) c.abort();
  }

  // ---- login ----

  template <class Ws>
  static void configure(Ws& ws, std::size_t max_frame) {
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "quillet-relay"); }));
    ws.read_message_max(max_frame);
    ws.auto_fragment(false);
    ws.binary(true);
  }

  template <class Stream>
  awaitable<void> http_error(Stream& stream, http::status status, unsigned version, std::string_view body) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::server, "quillet-relay");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    if (status == http::status::upgrade_required) {
      res.set(http::field::connection, "Upgrade");
      res.set(http::field::upgrade, "websocket");
    }
    res.keep_alive(false);
    res.body() = std::string(body);
    res.prepare_payload();
    co_await http::async_write(stream, res, nothrow);
  }

  // The upgrade, the challenge and the signature check. True when the client is logged in.
  template <class Ws>
  awaitable<bool> login(Ws& ws, const std::shared_ptr<Conn>& conn) {
    Conn& c = *conn;
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, nothrow);
      if (ec) {
        QLOG_DEBUG(lg::target::relay, "TLS 握手失败", lg::field("remote", c.remote), lg::field("error", ec.message()));
        co_return false;
      }
    }
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(HTTP_HEADER_LIMIT);
    parser.body_limit(0);
    auto [hec, hn] = co_await http::async_read(ws.next_layer(), buf, parser, nothrow);
    if (hec) {
      if (hec != http::error::end_of_stream)
        QLOG_DEBUG(lg::target::relay, "HTTP 请求无效", lg::field("remote", c.remote), lg::field("error", hec.message()));
      co_return false;
    }
    auto req = parser.release();
    std::string_view target(req.target().data(), req.target().size());
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    if (target != wire::WEBSOCKET_PATH) {
      co_await http_error(ws.next_layer(), http::status::not_found, req.version(), "not found\n");
      co_return false;
    }
    if (!websocket::is_upgrade(req)) {
      co_await http_error(ws.next_layer(), http::status::upgrade_required, req.version(),
                          "this is a quillet relay; connect with a WebSocket client\n");
      co_return false;
    }
    configure(ws, cfg_.max_frame);
    auto [aec] = co_await ws.async_accept(req, nothrow);
    if (aec) {
      QLOG_DEBUG(lg::target::relay, "WebSocket 握手失败", lg::field("remote", c.remote), lg::field("error", aec.message()));
      co_return false;
    }

    wire::Challenge challenge;
    randombytes_buf(challenge.nonce.data(), challenge.nonce.size());
    const auto challenge_frame = wire::encode(challenge);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(challenge_frame), nothrow);
    if (wec) co_return false;

    buf.consume(buf.size());
    auto [rec, rn] = co_await ws.async_read(buf, nothrow);
    if (rec) co_return false;
    const std::span frame(static_cast<const std::uint8_t*>(buf.data().data()), buf.size());
    auto m = wire::decode(frame);
    if (!ws.got_binary() || !m.ok() || !std::holds_alternative<wire::Auth>(*m)) {
      ++n_.protocol_errors;
      QLOG_DEBUG(lg::target::relay, "客户端未按协议登录", lg::field("remote", c.remote));
      co_return false;
    }
    const auto& auth = std::get<wire::Auth>(*m);
    std::string refusal;
    std::optional<vesk::EndpointId> id;
    // First, before the signature costs us its check: a fresh identity is free to make.
    if (!logins_.allow(c.address, Clock::now())) {
      ++n_.refused_login_rate;
      refusal = "too many logins from this address";
    } else if (auth.version != wire::PROTOCOL_VERSION) {
      refusal = "unsupported protocol version";
    } else if (!hosts_.contains(normalise_host(auth.host))) {
      refusal = "host not served by this relay";
    } else if (auto parsed = vesk::EndpointId::from_bytes(auth.id); !parsed.ok()) {
      refusal = "invalid endpoint id";
    } else if (!vesk::verify_signature(*parsed, wire::login_message(auth.host, challenge.nonce), auth.signature)) {
      refusal = "bad signature";
    } else {
      id = *parsed;
    }
    if (!id) {
      ++n_.refused_logins;
      // Debug only: anyone can make the relay refuse them, as often as they can connect.
      QLOG_DEBUG(lg::target::relay, "拒绝客户端登录", lg::field("remote", c.remote), lg::field("host", auth.host),
                 lg::field("reason", refusal));
      const auto no = wire::encode(wire::AuthRefused{refusal});
      auto [nec, nn] = co_await ws.async_write(asio::buffer(no), nothrow);
      if (!nec) co_await close_gracefully(ws, websocket::close_code::policy_error, "login refused");
      co_return false;
    }

    wire::AuthOk ok;
    ok.max_frame = static_cast<std::uint16_t>(cfg_.max_frame);
    if (!cfg_.stun_advertise.empty()) {
      ok.stun = cfg_.stun_advertise;
    } else if (!udp_eps_.empty()) {
      ok.stun = wire::join_host_port(auth.host, udp_eps_.front().port());
    }
    // Registered before the answer goes out, so a client that has read it can be reached at once. Packets for it
    // wait in its queue until its writer starts, after this answer.
    c.id = auth.id;
    c.logged_in = true;
    mark_logged_in(c);
    register_client(conn);
    const auto ok_frame = wire::encode(ok);
    auto [oec, on] = co_await ws.async_write(asio::buffer(ok_frame), nothrow);
    if (oec) co_return false;
    c.last_rx = Clock::now();
    QLOG_DEBUG(lg::target::relay, "客户端已登录", lg::field("remote", c.remote), lg::field("endpoint_id", *id));
    co_return true;
  }

  template <class Ws>
  awaitable<void> close_gracefully(Ws& ws, websocket::close_code code, std::string_view reason) {
    // The close waits for the client's answering close frame; a client that never answers is cut off.
    co_await (ws.async_close(websocket::close_reason(code, reason), nothrow) || sleep(GRACEFUL_CLOSE));
  }

  awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(strand_, d);
    co_await t.async_wait(nothrow);
  }

  // ---- registry ----

  void register_client(const std::shared_ptr<Conn>& c) {
    assert_on_strand();
    ++n_.logins;
    auto& slot = registry_[c->id];
    if (slot) {
      // The newest login wins: the older one is told why and closed.
      ++n_.displaced;
      QLOG_INFO(lg::target::relay, "同一身份重新登录，旧连接被挤下线", lg::field("endpoint_id", id_text(c->id)),
                lg::field("old", slot->remote), lg::field("new", c->remote));
      displace(*slot);
    } else {
      ++n_.clients;
    }
    slot = c;
    c->registered = true;
  }

  void unregister_client(Conn& c) {
    if (!c.registered) return;
    c.registered = false;
    registry_.erase(c.id);
    --n_.clients;
  }

  void displace(Conn& old) {
    old.registered = false;
    release_queue(old);
    old.final_frame = wire::encode(wire::Displaced{});
    old.close_by = Clock::now() + GRACEFUL_CLOSE;
    old.wake.cancel();
    old.watchdog_timer.cancel();
  }

  void release_queue(Conn& c) {
    total_queued_ -= c.queued_bytes;
    c.queued_bytes = 0;
    c.high.clear();
    c.normal.clear();
  }

  bool enqueue(Conn& d, bool priority, std::vector<std::uint8_t> frame) {
    if (d.ended || d.final_frame || d.high.size() + d.normal.size() >= cfg_.queue_packets ||
        d.queued_bytes + frame.size() > cfg_.queue_bytes || total_queued_ + frame.size() > cfg_.total_queue_bytes)
      return false;
    d.queued_bytes += frame.size();
    total_queued_ += frame.size();
    (priority ? d.high : d.normal).push_back(std::move(frame));
    d.wake.cancel();
    return true;
  }

  void forward(Conn& from, const wire::SendPacket& p) {
    assert_on_strand();
    auto it = registry_.find(p.dest);
    if (it == registry_.end()) {
      ++n_.dropped_no_peer;
      tell_peer_gone(from, p.dest);
      return;
    }
    if (enqueue(*it->second, p.priority, wire::encode(wire::RecvPacket{from.id, p.payload}))) {
      ++n_.forwarded;
    } else {
      ++n_.dropped_queue_full;
    }
  }

  void tell_peer_gone(Conn& c, const wire::RawId& dest) {
    const auto now = Clock::now();
    auto it = c.gone_sent.find(dest);
    if (it != c.gone_sent.end()) {
      if (now - it->second < cfg_.peer_gone_interval) return;
      it->second = now;
    } else {
      if (c.gone_sent.size() >= PEER_GONE_MEMORY) {
        std::erase_if(c.gone_sent, [&](auto& e) { return now - e.second >= cfg_.peer_gone_interval; });
        // Still full of recent ids: saying nothing keeps the once-per-interval promise.
        if (c.gone_sent.size() >= PEER_GONE_MEMORY) return;
      }
      c.gone_sent.emplace(dest, now);
    }
    enqueue(c, true, wire::encode(wire::PeerGone{dest}));
  }

  // ---- a logged-in client ----

  template <class Ws>
  awaitable<void> reader(Ws& ws, Conn& c) {
    beast::flat_buffer buf;
    while (!c.ended) {
      auto [ec, n] = co_await ws.async_read(buf, nothrow);
      (void)n;
      if (ec) {
        if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
          ++n_.protocol_errors;
          QLOG_DEBUG(lg::target::relay, "客户端发送的帧过大，断开", lg::field("remote", c.remote));
        }
        break;
      }
      const auto now = Clock::now();
      c.last_rx = now;
      const std::span frame(static_cast<const std::uint8_t*>(buf.data().data()), buf.size());
      auto m = ws.got_binary() ? wire::decode(frame) : Result<wire::Message>(Error("文本帧"));
      if (!m.ok()) {
        ++n_.protocol_errors;
        QLOG_DEBUG(lg::target::relay, "客户端消息无效，断开", lg::field("remote", c.remote),
                   lg::field("error", m.error().message()));
        break;
      }
      if (auto* p = std::get_if<wire::SendPacket>(&*m)) {
        if (!c.final_frame) forward(c, *p);
      } else if (!std::holds_alternative<wire::UnknownMessage>(*m)) {
        ++n_.protocol_errors;
        QLOG_DEBUG(lg::target::relay, "客户端发送了意外的消息类型，断开", lg::field("remote", c.remote));
        break;
      }
      buf.consume(buf.size());
    }
    c.abort();
  }

  template <class Ws>
  awaitable<void> writer(Ws& ws, Conn& c) {
    while (!c.ended) {
      if (c.final_frame) {
        auto frame = std::move(*c.final_frame);
        c.write_started = Clock::now();
        auto [ec, n] = co_await ws.async_write(asio::buffer(frame), nothrow);
        if (!ec) co_await close_gracefully(ws, websocket::close_code::normal, "displaced");
        break;
      }
      auto& lane = !c.high.empty() ? c.high : c.normal;
      if (lane.empty()) {
        c.wake.expires_at(Clock::time_point::max());
        co_await c.wake.async_wait(nothrow);
        continue;
      }
      auto frame = std::move(lane.front());
      lane.pop_front();
      c.queued_bytes -= frame.size();
      total_queued_ -= frame.size();
      c.write_started = Clock::now();
      auto [ec, n] = co_await ws.async_write(asio::buffer(frame), nothrow);
      c.write_started.reset();
      if (ec) break;
    }
    c.abort();
  }

  // Ends a client that has been silent for the idle time, or whose writes have been stuck that long (it stopped
  // reading), or that had its time to close after being displaced.
  awaitable<void> watchdog(Conn& c) {
    while (!c.ended) {
      const auto now = Clock::now();
      auto deadline = c.last_rx + cfg_.idle_timeout;
      if (c.write_started) deadline = std::min(deadline, *c.write_started + cfg_.idle_timeout);
      if (c.close_by) deadline = std::min(deadline, *c.close_by);
      if (now >= deadline) {
        QLOG_DEBUG(lg::target::relay, "客户端空闲超时，断开", lg::field("remote", c.remote));
        break;
      }
      c.watchdog_timer.expires_at(deadline);
      co_await c.watchdog_timer.async_wait(nothrow);
    }
    c.abort();
  }

  // ---- STUN ----

  static awaitable<void> stun_loop(std::shared_ptr<ServerState> self, udp::socket* sock) {
    self->assert_on_strand();
    std::array<std::uint8_t, 1500> buf{};
    udp::endpoint from;
    while (!self->stopped_) {
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, nothrow);
      if (self->stopped_) break;
      if (ec) {
        // ICMP errors from earlier sends surface here on Linux; they say nothing about this socket.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        continue;
      }
      auto reply = self->stun_.answer(std::span(buf.data(), n), from, Clock::now());
      if (!reply) continue;
      ++self->n_.stun_answered;
      co_await sock->async_send_to(asio::buffer(*reply), from, nothrow);
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  ServerConfig cfg_;
  std::optional<asio::ssl::context> ssl_;
  std::set<std::string> hosts_;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors_;
  std::vector<std::unique_ptr<udp::socket>> udp_;
  std::vector<tcp::endpoint> tcp_eps_;
  std::vector<udp::endpoint> udp_eps_;
  StunResponder stun_;
  AddressTable addresses_;
  vesk::SourceLimiter logins_;
  // Connections that have not logged in, in the order they came.
  std::list<Conn*> pending_;
  std::size_t open_ = 0;  // connections holding a place

  std::unordered_set<std::shared_ptr<Conn>> live_;
  std::unordered_map<wire::RawId, std::shared_ptr<Conn>, RawIdHash> registry_;
  std::size_t total_queued_ = 0;
  std::size_t active_ = 0;
  bool stopped_ = false;
  std::atomic<bool> stop_requested_{false};
  asio::steady_timer done_;
  Counters n_;
};

}  // namespace detail

Result<std::shared_ptr<RelayServer>> RelayServer::start(asio::any_io_executor executor, ServerConfig config) {
  if (auto v = validate(config); !v.ok()) return std::move(v).error();
  if (sodium_init() < 0) return Error("libsodium 初始化失败");
  auto state = std::make_shared<detail::ServerState>(std::move(executor), std::move(config));
  if (auto r = state->bind(); !r.ok()) return std::move(r).error();
  state->launch();
  return std::make_shared<RelayServer>(std::move(state));
}

RelayServer::RelayServer(std::shared_ptr<detail::ServerState> s) : s_(std::move(s)) {}
RelayServer::~RelayServer() { s_->stop(); }
std::vector<tcp::endpoint> RelayServer::tcp_endpoints() const { return s_->tcp_endpoints(); }
std::vector<udp::endpoint> RelayServer::udp_endpoints() const { return s_->udp_endpoints(); }
std::uint16_t RelayServer::port() const {
  auto eps = s_->tcp_endpoints();
  return eps.empty() ? 0 : eps.front().port();
}
ServerStats RelayServer::stats() const { return s_->stats(); }
void RelayServer::stop() { s_->stop(); }
asio::awaitable<void> RelayServer::join() { return s_->join(); }

}  // namespace quillet::relay
