/*
 * Runs a QUIC endpoint over an IPv4 socket, an IPv6 socket where the host has one, and a relay.
 * Packets are looked up by destination connection id: a known id goes to its ConnState, while a
 * long header for an unknown id passes address screening and a half-open budget before it can
 * reach the accept queue. mu_ guards the routes, connections, budgets, handlers and TLS identity;
 * the accept queue and its waiters belong to the strand. Startup opens the sockets, starts path
 * discovery, then receives; close() ends connections, then discovery, then the descriptors.
 */
#include "vesk/endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <gnutls/crypto.h>

#include <fmt/format.h>

#include "util/log.hpp"
#include "vesk/conn_state.hpp"
#include "vesk/endpoint_state.hpp"
#include "vesk/log_target.hpp"

namespace vesk {

namespace detail {

namespace {

namespace log = quillet::log;

std::string addr_text(const UdpAddr& a) {
  return a.address().is_v6() ? fmt::format("[{}]:{}", a.address().to_string(), a.port())
                             : fmt::format("{}:{}", a.address().to_string(), a.port());
}

// An IPv4 address written as IPv4-mapped IPv6 goes out on the IPv4 socket.
UdpAddr unmap(const UdpAddr& a) {
  if (a.address().is_v6() && a.address().to_v6().is_v4_mapped())
    return UdpAddr(asio::ip::make_address_v4(asio::ip::v4_mapped, a.address().to_v6()), a.port());
  return a;
}

}  // namespace

// strand and id are built from the members ex and key, since the parameters are already moved
// from; ex and key therefore have to be declared before them.
EndpointState::EndpointState(asio::any_io_executor e, SecretKey k, RelayUrl r, std::vector<std::string> a,
                             TransportConfig c)
    : ex(std::move(e)),
      strand(make_local_strand(ex)),
      key(std::move(k)),
      id(key.public_id()),
      relay(std::move(r)),
      alpns(std::move(a)),
      config(c) {
  // Drawn anew for each endpoint, so a retry token made by another endpoint does not verify here.
  gnutls_rnd(GNUTLS_RND_KEY, reset_secret.data(), reset_secret.size());
  gnutls_rnd(GNUTLS_RND_KEY, retry_secret_.data(), retry_secret_.size());
}

Result<void> EndpointState::open_sockets() {
  auto tls = TlsIdentity::create(key);
  if (!tls) return std::move(tls).error().context("cannot set up TLS with the node key");
  {
    // Nothing else sees the endpoint yet; locked as every other access to the identity is.
    quillet::util::Lock lock(mu_);
    tls_ = std::move(*tls);
  }
  // Port 0 lets the system choose, so the IPv4 and IPv6 ports can differ; start_paths reads back
  // both. Without an IPv4 socket the endpoint does not open.
  auto v4 = UdpSocket::open(ex, UdpAddr(asio::ip::address_v4::any(), 0));
  if (!v4) return std::move(v4).error();
  sock4_ = std::move(*v4);
  auto v6 = UdpSocket::open(ex, UdpAddr(asio::ip::address_v6::any(), 0));
  if (v6) {
    sock6_ = std::move(*v6);
  } else {
    // Hosts without IPv6 still work over IPv4.
    QLOG_DEBUG(log::target::vesk, "no IPv6 socket", log::field("error", v6.error()));
  }
  return {};
}

void EndpointState::start() {
  // The socket belongs to this state and holds the callback, so strong pointers in the callback
  // would form a cycle and keep both alive. Locking both for the length of a batch keeps either
  // from going away under on_batch.
  std::weak_ptr<EndpointState> weak = shared_from_this();
  for (auto& sock : {sock4_, sock6_}) {
    if (!sock) continue;
    std::weak_ptr<UdpSocket> wsock = sock;
    sock->start_receiving([weak, wsock](std::span<const UdpSocket::Datagram> batch) {
      auto self = weak.lock();
      auto s = wsock.lock();
      if (self && s) self->on_batch(s, batch);
    });
  }
}

// Needs the ports from open_sockets, and has to finish before start() so that the handlers are in
// place for the first batch.
Result<void> EndpointState::start_paths() {
  paths = std::make_shared<PathDriver>(ex, key, relay, PathDriverConfig{}, &block_direct);
  std::weak_ptr<EndpointState> weak = shared_from_this();
  auto udp_send = [weak](const UdpAddr& to, std::span<const std::uint8_t> data, std::optional<std::uint8_t> ttl,
                         const std::optional<asio::ip::address>& source) {
    auto self = weak.lock();
    if (!self) return;
    const UdpAddr dest = unmap(to);
    std::optional<asio::ip::address> src = source;
    if (src && src->is_v6() && src->to_v6().is_v4_mapped())
      src = asio::ip::make_address_v4(asio::ip::v4_mapped, src->to_v6());
    if (auto sock = self->socket_for(dest)) sock->send_with_ttl(dest, data, ttl, src);
  };
  auto relay_quic = [weak](const EndpointId& src, std::span<const std::uint8_t> pkt) {
    if (auto self = weak.lock()) self->on_relay_quic(src, pkt);
  };
  std::weak_ptr<PathDriver> wpaths = paths;
  set_discovery_handler([wpaths](std::span<const std::uint8_t> data, const UdpAddr& from,
                                 const asio::ip::address& local, const std::shared_ptr<UdpSocket>&) {
    if (auto p = wpaths.lock()) p->on_discovery_udp(data, from, local);
  });
  set_stun_handler([wpaths](std::span<const std::uint8_t> data, const UdpAddr& from, const asio::ip::address&,
                            const std::shared_ptr<UdpSocket>&) {
    if (auto p = wpaths.lock()) p->on_stun_udp(data, from);
  });
  std::optional<std::uint16_t> p4, p6;
  if (sock4_) p4 = sock4_->local_addr().port();
  if (sock6_) p6 = sock6_->local_addr().port();
  return paths->start(std::move(udp_send), std::move(relay_quic), p4, p6);
}

// Relayed packets have no UDP source, socket or local address, so source, the peer's id, is what
// identifies them. block_direct is not consulted, so the relay keeps working when direct traffic
// is blocked.
void EndpointState::on_relay_quic(const EndpointId& source, std::span<const std::uint8_t> pkt) {
  if (closed.load(std::memory_order_relaxed)) return;
  auto h = decode_packet_header(pkt);
  if (!h) return;
  std::shared_ptr<ConnState> conn;
  {
    // The shared pointer is copied under the lock and used after it, so deliver does not run with
    // mu_ held and the connection survives a concurrent remove_route.
    quillet::util::Lock lock(mu_);
    auto it = routes_.find(h->dcid);
    if (it != routes_.end()) conn = it->second;
  }
  if (conn) {
    // The relay vouches for the source id: a connection takes relayed packets only from its own peer.
    if (conn->accepts_relay_from(source)) conn->deliver(pkt, RELAY_FROM, {});
    return;
  }
  if (h->long_header) on_new_attempt(nullptr, pkt, RELAY_FROM, {}, *h, source);
}

std::shared_ptr<TlsIdentity> EndpointState::tls() const {
  quillet::util::Lock lock(mu_);
  return tls_;
}

// The new identity is built before the lock is taken, and a failure leaves the current one in
// place.
Result<void> EndpointState::set_present_x509(bool on) {
  auto tls = TlsIdentity::create(key, on);
  if (!tls) return std::move(tls).error();
  quillet::util::Lock lock(mu_);
  tls_ = std::move(*tls);
  return {};
}

std::shared_ptr<UdpSocket> EndpointState::socket_for(const UdpAddr& to) const {
  return to.address().is_v6() ? sock6_ : sock4_;
}

std::vector<UdpAddr> EndpointState::local_addrs() const {
  std::vector<UdpAddr> out;
  for (const auto& s : {sock4_, sock6_})
    if (s) out.push_back(s->local_addr());
  return out;
}

void EndpointState::set_discovery_handler(RawPacketHandler h) {
  quillet::util::Lock lock(mu_);
  discovery_handler_ = std::move(h);
}

void EndpointState::set_stun_handler(RawPacketHandler h) {
  quillet::util::Lock lock(mu_);
  stun_handler_ = std::move(h);
}

// ---- routing ----

void EndpointState::add_route(const Cid& cid, const std::shared_ptr<ConnState>& conn) {
  quillet::util::Lock lock(mu_);
  // A second route for the same id replaces the first. A route shares ownership of its connection,
  // so the connection lives at least as long as the route.
  routes_[cid] = conn;
}

void EndpointState::remove_route(const Cid& cid) {
  quillet::util::Lock lock(mu_);
  routes_.erase(cid);
}

// close() and shutdown() walk this set, so a connection missing from it would not be told to end.
void EndpointState::add_conn(const std::shared_ptr<ConnState>& conn) {
  quillet::util::Lock lock(mu_);
  conns_.insert(conn);
}

void EndpointState::forget_conn(const std::shared_ptr<ConnState>& conn) {
  quillet::util::Lock lock(mu_);
  conns_.erase(conn);
}

// A ticket number means something only in the budget that issued it, which the relayed flag
// records.
void EndpointState::release_half_open(const HalfOpenTicket& t) {
  quillet::util::Lock lock(mu_);
  if (t.relayed)
    half_open_relayed_.release(t.ticket);
  else
    half_open_direct_.release(t.ticket);
}

void EndpointState::half_open_progressed(const HalfOpenTicket& t) {
  quillet::util::Lock lock(mu_);
  if (t.relayed)
    half_open_relayed_.progressed(t.ticket);
  else
    half_open_direct_.progressed(t.ticket);
}

std::size_t EndpointState::half_open_count() const {
  quillet::util::Lock lock(mu_);
  return half_open_direct_.size() + half_open_relayed_.size();
}

// Callers set taken first, so that an attempt is either refused or accepted, and just once.
void EndpointState::refuse(IncomingState& inc) {
  if (inc.conn) inc.conn->refuse();
  QLOG_DEBUG(log::target::vesk, "connection attempt refused", log::field("from", addr_text(inc.from)));
}

void EndpointState::on_batch(const std::shared_ptr<UdpSocket>& sock, std::span<const UdpSocket::Datagram> batch) {
  // This drops STUN and discovery as well as QUIC, and once closed is set, packets for connections
  // that are still closing too.
  if (block_direct.load(std::memory_order_relaxed) || closed.load(std::memory_order_relaxed)) return;
  std::optional<Cid> last_cid;
  std::shared_ptr<ConnState> last_conn;
  const bool alone = batch.size() == 1;
  for (const auto& d : batch) {
    switch (classify_packet(d.data)) {
      case PacketKind::Quic:
        on_quic(sock, d.data, *d.from, *d.local, last_cid, last_conn, alone);
        break;
      case PacketKind::Stun:
      case PacketKind::Discovery: {
        // The handler is copied under the lock and called outside it, so it may be replaced while
        // it runs.
        RawPacketHandler h;
        {
          quillet::util::Lock lock(mu_);
          h = classify_packet(d.data) == PacketKind::Stun ? stun_handler_ : discovery_handler_;
        }
        if (h) h(d.data, *d.from, *d.local, sock);
        break;
      }
      case PacketKind::Drop:
        break;
    }
  }
}

void EndpointState::on_quic(const std::shared_ptr<UdpSocket>& sock, std::span<const std::uint8_t> pkt,
                            const UdpAddr& from, const asio::ip::address& local, std::optional<Cid>& last_cid,
                            std::shared_ptr<ConnState>& last_conn, bool alone) {
  auto h = decode_packet_header(pkt);
  if (!h) return;
  // Consecutive packets of one batch usually belong to one connection.
  if (last_conn && last_cid && *last_cid == h->dcid) {
    // Skips the lock and the map. A route removed during the batch still counts for the rest of
    // it, and last_conn keeps the connection alive meanwhile.
    last_conn->deliver(pkt, from, local, alone);
    return;
  }
  std::shared_ptr<ConnState> conn;
  {
    quillet::util::Lock lock(mu_);
    auto it = routes_.find(h->dcid);
    if (it != routes_.end()) conn = it->second;
  }
  if (conn) {
    conn->deliver(pkt, from, local, alone);
    // Remembered only after a successful lookup, and moved after deliver has used it. A new
    // attempt does not fill the cache, so its next packet is looked up.
    last_conn = std::move(conn);
    last_cid = h->dcid;
    return;
  }
  if (h->long_header) on_new_attempt(sock, pkt, from, local, *h);
  // Anything else (a short header for an id we do not know, a stray handshake packet) is dropped.
}

// The caller holds mu_. Either limit is enough: many attempts in total, or many from one address.
bool EndpointState::must_validate(const asio::ip::address& from) const {
  return half_open_direct_.size() >= VALIDATE_ABOVE_HALF_OPEN ||
         half_open_direct_.count(from) >= VALIDATE_ABOVE_HALF_OPEN_PER_IP;
}

void EndpointState::send_retry(const std::shared_ptr<UdpSocket>& sock, const UdpAddr& to,
                               const asio::ip::address& local, const PacketHeader& h) {
  if (!sock) return;
  const Cid retry_scid = random_cid();
  // No state is kept for a Retry. The client returns the token and uses retry_scid as its next
  // destination id, so version, address, both ids and the time go into the token to be checked
  // then.
  const auto token = make_retry_token(retry_secret_, h.version, to, retry_scid, h.dcid, now_ts());
  if (token.empty()) return;
  // Smaller than the Initial it answers, so a spoofed source gets less back than was sent in its name.
  std::array<std::uint8_t, 256> buf;
  const std::size_t n = write_retry(buf, h.version, h.scid, retry_scid, h.dcid, token);
  if (n > 0) sock->send(to, buf.data(), n, n, local);
}

// The verdict comes with the client's first destination id when a token proved good. Relayed
// attempts are settled before the address tests, because from does not describe them.
EndpointState::Screened EndpointState::screen_initial(std::span<const std::uint8_t> token, const UdpAddr& from,
                                                     const PacketHeader& h, bool relayed) {
  // A token vouches for an address, which a packet through the relay does not have: the direct copy of that
  // Initial is the one that counts.
  if (relayed) return {token.empty() ? Screened::Admit : Screened::Drop, std::nullopt};
  // No real datagram comes from the unspecified address; its count is the relay's, kept apart.
  if (from.address().is_unspecified()) return {Screened::Drop, std::nullopt};
  if (!token.empty()) {
    // A token that is not good is dropped: the client would refuse a handshake without the Retry it answered.
    auto odcid =
        verify_retry_token(token, retry_secret_, h.version, from, h.dcid, config.handshake_timeout, now_ts());
    // A good token skips must_validate, so a client that proved its address is not sent a second
    // Retry. The id it carries goes on to start_server, as QUIC has the server confirm the
    // original destination id after a Retry.
    return {odcid ? Screened::Admit : Screened::Drop, odcid};
  }
  quillet::util::Lock lock(mu_);
  return {must_validate(from.address()) ? Screened::Retry : Screened::Admit, std::nullopt};
}

std::optional<HalfOpenTicket> EndpointState::take_half_open_place(const UdpAddr& from,
                                                                  const std::optional<EndpointId>& relay_source) {
  // Direct attempts are counted by IP address without the port, relayed ones by endpoint id; the 0
  // is replaced once admit hands out a ticket.
  HalfOpenTicket ticket{relay_source.has_value(), 0};
  std::weak_ptr<ConnState> evicted;
  {
    quillet::util::Lock lock(mu_);
    auto take = [&](auto& budget, const auto& source) {
      auto place = budget.admit(source);
      if (!place) return false;
      ticket.ticket = place->ticket;
      if (place->evicted) evicted = *place->evicted;
      return true;
    };
    if (!(relay_source ? take(half_open_relayed_, *relay_source) : take(half_open_direct_, from.address())))
      return std::nullopt;
  }
  // Outside the lock, so that whatever evict leads to can take mu_. There is nobody to evict here
  // when the loser has no connection attached yet; its own on_new_attempt finds out when attach
  // fails.
  if (auto victim = evicted.lock()) victim->evict();
  return ticket;
}

void EndpointState::on_new_attempt(const std::shared_ptr<UdpSocket>& sock, std::span<const std::uint8_t> pkt,
                                   const UdpAddr& from, const asio::ip::address& local, const PacketHeader& h,
                                   std::optional<EndpointId> relay_source) {
  if (closed.load()) return;
  // No value ends the attempt here, whereas an Initial without a token gives an empty one and goes
  // on to screening.
  const auto token = initial_token(pkt);
  if (!token) return;
  const Screened screened = screen_initial(*token, from, h, relay_source.has_value());
  if (screened.verdict == Screened::Retry) return send_retry(sock, from, local, h);
  if (screened.verdict == Screened::Drop) return;
  // Half-open attempts cost memory and a handshake each: bound them per kind and per source. A full budget gives
  // an attempt's place to the newcomer rather than refuse it.
  const auto ticket = take_half_open_place(from, relay_source);
  if (!ticket) return;
  auto inc = std::make_shared<IncomingState>();
  inc->ep = shared_from_this();
  inc->from = from;
  inc->sock = sock;
  inc->header = h;
  inc->relay_source = relay_source;
  inc->retry_odcid = screened.retry_odcid;
  inc->token = *token;
  inc->half_open = *ticket;
  // The connection now owns the half-open place and gives it back when the handshake ends either way.
  auto conn = ConnState::start_server(shared_from_this(), *inc);
  // Cleared once start_server is done with it, because inc outlives pkt, the buffer the token was
  // read from.
  inc->token = {};
  if (!conn) {
    // No connection exists to give the place back, so it is returned here.
    release_half_open(*ticket);
    QLOG_DEBUG(log::target::vesk, "cannot start a server connection", log::field("error", conn.error()));
    return;
  }
  // attach ties the ticket to the connection so that a later admit can name it for eviction. The
  // lock was free while the connection was being made, so the place may be gone already.
  bool placed;
  {
    quillet::util::Lock lock(mu_);
    placed = ticket->relayed ? half_open_relayed_.attach(ticket->ticket, *conn)
                             : half_open_direct_.attach(ticket->ticket, *conn);
  }
  // A newer attempt took the place while this one was being made.
  if (!placed) return (*conn)->evict();
  // Order matters: conn is set before the callback can announce inc, and the callback is
  // registered before the first deliver, which could otherwise decrypt the Initial with nobody
  // listening.
  inc->conn = *conn;
  std::weak_ptr<EndpointState> weak = shared_from_this();
  // Only an Initial that decrypts becomes an attempt the application sees.
  (*conn)->on_first_packet([weak, inc] {
    if (auto self = weak.lock()) self->announce(inc);
  });
  (*conn)->deliver(pkt, from, local);
}

// Moves the attempt onto the strand that owns the queue. If accepting ended in the meantime it is
// refused, since no accept() would pick it up.
void EndpointState::announce(const std::shared_ptr<IncomingState>& inc) {
  asio::post(strand, [self = shared_from_this(), inc] {
    quillet::util::assert_on_strand(self->strand);
    if (self->accept_closed_) {
      if (!inc->taken.exchange(true)) self->refuse(*inc);
      return;
    }
    self->accept_queue_.push_back(inc);
    self->acceptors_.wake_all();
  });
}

asio::awaitable<std::optional<Incoming>> EndpointState::accept() {
  using R = std::optional<Incoming>;
  auto self = shared_from_this();
  // The attempt runs on the strand, so between finding the queue empty and parking it cannot miss
  // an entry that announce adds.
  return strand_op<R>(
      strand,
      [self]() -> Attempt<R> {
        quillet::util::assert_on_strand(self->strand);
        while (!self->accept_queue_.empty()) {
          auto inc = std::move(self->accept_queue_.front());
          self->accept_queue_.pop_front();
          if (inc->taken) continue;
          return Attempt<R>::done(R(Incoming(std::move(inc))));
        }
        if (self->accept_closed_) return Attempt<R>::done(R());
        return Attempt<R>::park(self->acceptors_);
      },
      [] { return R(); });
}

void EndpointState::close_sockets(bool release) {
  if (sock4_) sock4_->close(release);
  if (sock6_) sock6_->close(release);
}

asio::awaitable<void> EndpointState::close() {
  // Set first, so that on_batch and on_relay_quic stop delivering and new attempts end early. It
  // also makes the shutdown() from a later ~Endpoint return at once.
  closed = true;
  auto self = shared_from_this();
  // No more attempts: queued ones are refused and accept() reports the end.
  auto stop_accepting = [self]() {
    quillet::util::assert_on_strand(self->strand);
    self->accept_closed_ = true;
    // Taken out whole before refusing; a moved-from container may still hold elements, hence the
    // clear.
    auto queue = std::move(self->accept_queue_);
    self->accept_queue_.clear();
    for (auto& inc : queue)
      if (!inc->taken.exchange(true)) self->refuse(*inc);
    self->acceptors_.wake_all();
    return Attempt<std::monostate>::done(std::monostate{});
  };
  // Named, not a temporary inside co_await: g++ 12 may destroy such temporaries twice.
  auto stopped = strand_op<std::monostate>(strand, std::move(stop_accepting), [] { return std::monostate{}; });
  co_await std::move(stopped);
  // A copy, so that no lock is held across co_await and forget_conn can change the set while the
  // loop runs.
  std::vector<std::shared_ptr<ConnState>> conns;
  {
    quillet::util::Lock lock(mu_);
    conns.assign(conns_.begin(), conns_.end());
  }
  for (auto& c : conns) {
    auto closing = c->close_now(CloseReason::Kind::EndpointClosed);
    co_await std::move(closing);
  }
  {
    quillet::util::Lock lock(mu_);
    routes_.clear();
    conns_.clear();
  }
  // Path discovery stops sending first (it needs no socket to stop), so no discovery datagram can reach a
  // descriptor that closed or was reused meanwhile.
  if (paths) {
    paths->stop();
    auto joined = paths->join();
    co_await std::move(joined);
  }
  // Every connection has sent its last packet and discovery sends no more: the descriptors can go.
  close_sockets(true);
  QLOG_DEBUG(log::target::vesk, "endpoint closed", log::field("id", id));
}

// The variant for callers that cannot wait, such as the destructor: it sets the closing steps
// going and returns. The exchange lets it run once, and not at all after close().
void EndpointState::shutdown() {
  if (closed.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(strand, [self] {
    quillet::util::assert_on_strand(self->strand);
    self->accept_closed_ = true;
    auto queue = std::move(self->accept_queue_);
    self->accept_queue_.clear();
    for (auto& inc : queue)
      if (!inc->taken.exchange(true)) self->refuse(*inc);
    self->acceptors_.wake_all();
  });
  std::vector<std::shared_ptr<ConnState>> conns;
  {
    quillet::util::Lock lock(mu_);
    conns.assign(conns_.begin(), conns_.end());
  }
  for (auto& c : conns)
    asio::co_spawn(c->strand(), c->close_now(CloseReason::Kind::EndpointClosed), asio::detached);
  // Connections close on their own strands and may still send: the descriptors stay until the last owner goes.
  close_sockets(false);
  if (paths) paths->stop();
}

}  // namespace detail

// ---- Incoming ----

Incoming::Incoming(std::shared_ptr<detail::IncomingState> s) : s_(std::move(s)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
// The attempt held so far is refused before it is replaced; a defaulted assignment would drop it
// unanswered.
Incoming& Incoming::operator=(Incoming&& o) noexcept {
  if (this != &o) {
    refuse();
    s_ = std::move(o.s_);
  }
  return *this;
}
Incoming::~Incoming() { refuse(); }

boost::asio::any_io_executor Incoming::executor() const {
  if (!s_) return {};  // refused or accepted already
  return s_->conn->strand().get_inner_executor();
}

// Valid while the attempt is held: accept() and refuse() empty s_. A relayed attempt reports the
// relay, since from is not the peer's address then.
PathAddr Incoming::remote_addr() const {
  if (s_->relay_source) return PathAddr(RelayPath{s_->ep->relay});
  return PathAddr(s_->from);
}

// Emptying s_ makes a second call do nothing, and taken covers an attempt already answered through
// another holder.
void Incoming::refuse() {
  if (!s_) return;
  auto s = std::move(s_);
  if (s->taken.exchange(true)) return;
  s->ep->refuse(*s);
}

awaitable<Result<ConnectionPtr>> Incoming::accept() {
  // The attempt moves into the coroutine, so destroying the Incoming during the handshake does not
  // refuse it. The body starts when awaited, so the Incoming has to exist until then.
  auto s = std::move(s_);
  if (!s || s->taken.exchange(true)) co_return Error("this connection attempt was already accepted or refused");
  if (s->ep->closed) co_return Error("the endpoint is closed");
  auto established = s->conn->wait_established();
  auto r = co_await std::move(established);
  if (!r) {
    s->conn->abandon();
    co_return std::move(r).error().context(
        s->relay_source ? fmt::format("the handshake with {} through the relay failed", s->relay_source->to_string())
                        : fmt::format("the handshake with {} failed", detail::addr_text(s->from)));
  }
  co_return std::make_shared<Connection>(s->conn);
}

// ---- Endpoint ----

Result<std::shared_ptr<Endpoint>> Endpoint::bind(boost::asio::any_io_executor executor, SecretKey secret_key,
                                                 RelayUrl relay_url, std::vector<std::string> alpns,
                                                 TransportConfig config) {
  const auto& scheme = relay_url.scheme();
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss")
    return Error(fmt::format("the relay URL {} cannot serve as a relay: its scheme must be http, https, ws or wss",
                             relay_url.str()));
  if (relay_url.host().empty())
    return Error(fmt::format("the relay URL {} cannot serve as a relay: it has no host", relay_url.str()));
  if (!detail::find_io_executor(executor)) return Error("an endpoint runs on an io_context's executor");
  if (alpns.empty()) return Error("at least one application protocol is needed");
  // TLS writes the length of a protocol name in one byte and forbids an empty name.
  for (const auto& a : alpns)
    if (a.empty() || a.size() > 255) return Error("an application protocol must be 1 to 255 bytes long");
  auto s = std::make_shared<detail::EndpointState>(std::move(executor), std::move(secret_key), std::move(relay_url),
                                                   std::move(alpns), config);
  auto r = s->open_sockets();
  if (!r) return std::move(r).error();
  // Path discovery first: a connection attempt that arrives once the sockets receive links itself to it.
  if (auto started = s->start_paths(); !started) {
    // No Endpoint exists yet whose destructor would stop what start_paths began.
    s->shutdown();
    return std::move(started).error().context("cannot start the relay client");
  }
  s->start();
  QLOG_DEBUG(quillet::log::target::vesk, "endpoint bound", quillet::log::field("id", s->id));
  return std::make_shared<Endpoint>(std::move(s));
}

Endpoint::Endpoint(std::shared_ptr<detail::EndpointState> s) : s_(std::move(s)) {}
Endpoint::~Endpoint() {
  if (s_) s_->shutdown();
}

const EndpointId& Endpoint::id() const { return s_->id; }
const RelayUrl& Endpoint::relay_url() const { return s_->relay; }
std::vector<UdpAddr> Endpoint::local_addrs() const { return s_->local_addrs(); }

awaitable<std::optional<Incoming>> Endpoint::accept() { return s_->accept(); }

awaitable<Result<ConnectionPtr>> Endpoint::connect(EndpointId peer, RelayUrl, std::optional<UdpAddr> direct_addr,
                                                   std::string alpn) {
  // A copy, so that the state outlives the Endpoint if that is destroyed during the handshake.
  auto s = s_;
  if (s->closed) co_return Error("the endpoint is closed");
  if (alpn.empty() || alpn.size() > 255) co_return Error("the application protocol must be 1 to 255 bytes long");
  // Without a direct address the handshake runs through the relay; path discovery takes it from there.
  std::optional<UdpAddr> addr;
  std::shared_ptr<detail::UdpSocket> sock;
  if (direct_addr) {
    addr = detail::unmap(*direct_addr);
    if (addr->address().is_unspecified() || addr->port() == 0)
      co_return Error(fmt::format("{} is not an address a peer can be reached at", detail::addr_text(*addr)));
    sock = s->socket_for(*addr);
    if (!sock) co_return Error(fmt::format("no socket of this endpoint can reach {}", detail::addr_text(*addr)));
  }
  // The connection lives with its dialler (see ConnState).
  boost::asio::any_io_executor home = co_await boost::asio::this_coro::executor;
  // A caller that is not on an io_context's executor cannot host the connection, so the endpoint's
  // executor takes over.
  if (!detail::find_io_executor(home)) home = s->ex;
  auto conn = detail::ConnState::start_client(s, peer, addr, std::move(sock), alpn, home);
  if (!conn) co_return std::move(conn).error().context("cannot start the connection");
  auto established = (*conn)->wait_established();
  auto r = co_await std::move(established);
  if (!r) {
    (*conn)->abandon();
    co_return std::move(r).error().context(
        addr ? fmt::format("cannot connect to {} at {}", peer.to_string(), detail::addr_text(*addr))
             : fmt::format("cannot connect to {} through the relay", peer.to_string()));
  }
  co_return std::make_shared<Connection>(std::move(*conn));
}

RelayStatus Endpoint::relay_status() const {
  if (!s_->paths) return RelayStatus{false, std::string("relay client not started")};
  return s_->paths->relay_status();
}

awaitable<void> Endpoint::close() { return s_->close(); }

void Endpoint::set_test_hooks(TestHooks hooks) {
  s_->block_direct = hooks.block_direct_udp;
  // The identity is rebuilt only when the setting changes. If that fails the old certificate
  // stays, and the warning in the log is the one sign of it.
  if (hooks.present_x509_certificate == s_->tls()->x509()) return;
  if (auto r = s_->set_present_x509(hooks.present_x509_certificate); !r)
    QLOG_WARN(quillet::log::target::vesk, "cannot switch the TLS certificate", quillet::log::field("error", r.error()));
}

}  // namespace vesk
