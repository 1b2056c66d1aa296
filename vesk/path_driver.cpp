#include "vesk/path_driver.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

#include "util/log.hpp"
#include "vesk/interfaces.hpp"
#include "vesk/log_target.hpp"

namespace vesk::detail {

namespace asio = boost::asio;
namespace log = quillet::log;
using namespace std::chrono_literals;

namespace {

// How far apart the walks over every peer (finding the next deadline, ticking) are at the least; see rearm_locked.
constexpr auto DEADLINE_SPACING = 10ms;

std::string addr_text(const UdpAddr& a) {
  return a.address().is_v6() ? "[" + a.address().to_string() + "]:" + std::to_string(a.port())
                             : a.address().to_string() + ":" + std::to_string(a.port());
}

std::string addrs_text(const std::vector<UdpAddr>& v) {
  std::string out;
  for (const auto& a : v) out += (out.empty() ? "" : " ") + addr_text(a);
  return out;
}

// A relay on loopback means a one-machine setup, where loopback candidates are the direct path.
bool relay_on_loopback(const RelayUrl& url) {
  if (url.host() == "localhost") return true;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(url.host(), ec);
  return !ec && a.is_loopback();
}

// The relay's frames (4 KiB at most) take a 1500-byte link's packets; a direct path carries what discovery proved
// of it.
std::size_t packet_size_of(const discovery::Path& path) {
  return path.direct ? path.packet_size : discovery::MAX_PACKET_SIZE;
}

}  // namespace

relay::Priority packet_priority(std::span<const std::uint8_t> pkt) {
  return !pkt.empty() && (pkt[0] & 0x80) ? relay::Priority::High : relay::Priority::Normal;
}

Route ConnLink::route() const {
  std::lock_guard lock(mu_);
  const auto source_for = [this](const UdpAddr& to) {
    return to == arrival_remote_ ? arrival_local_ : asio::ip::address();
  };
  if (started_ && selected_) {
    if (selected_->direct)
      return Route{Route::Kind::Direct, *selected_->direct, source_for(*selected_->direct), packet_size_of(*selected_)};
    return Route{Route::Kind::Relay, {}, {}, packet_size_of(*selected_)};
  }
  // Before discovery decides, the handshake's own path carries the packets.
  if (handshake_direct) return Route{Route::Kind::Direct, *handshake_direct, source_for(*handshake_direct)};
  if (peer) return Route{Route::Kind::Relay, {}, {}};
  return Route{};
}

PathDriver::PathDriver(asio::any_io_executor ex, SecretKey key, RelayUrl relay_url, PathDriverConfig config,
                       const std::atomic<bool>* block_direct)
    : ex_(ex),
      strand_(make_local_strand(ex)),
      key_(std::move(key)),
      relay_url_(std::move(relay_url)),
      config_([&] {
        auto c = std::move(config);
        if (relay_on_loopback(relay_url_)) c.discovery.allow_loopback_candidates = true;
        return c;
      }()),
      block_direct_(block_direct),
      disc_(key_, config_.discovery),
      timer_(strand_),
      stun_timer_(strand_) {}

PathDriver::~PathDriver() { stop(); }

Result<void> PathDriver::start(UdpSend udp_send, RelayQuic relay_quic, std::optional<std::uint16_t> port4,
                               std::optional<std::uint16_t> port6) {
  udp_send_ = std::move(udp_send);
  relay_quic_ = std::move(relay_quic);
  port4_ = port4;
  port6_ = port6;
  std::weak_ptr<PathDriver> weak = weak_from_this();
  relay::Handlers h;
  h.on_packet = [weak](const EndpointId& src, std::span<const std::uint8_t> payload) {
    auto self = weak.lock();
    if (!self || payload.empty() || self->stopped_) return;
    if (payload[0] < 0x40) {
      discovery::Actions a;
      {
        std::lock_guard lock(self->mu_);
        a = self->disc_.on_relay(src, payload, Clock::now());
        self->rearm_locked();
      }
      self->execute(std::move(a));
    } else if (self->relay_quic_) {
      self->relay_quic_(src, payload);
    }
  };
  h.on_peer_gone = [weak](const EndpointId& peer) {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    discovery::Actions a;
    {
      std::lock_guard lock(self->mu_);
      a = self->disc_.relay_peer_gone(peer, Clock::now());
      self->rearm_locked();
    }
    self->execute(std::move(a));
  };
  h.on_status = [weak](const relay::Status& st) {
    if (auto self = weak.lock()) self->on_relay_status(st);
  };
  auto c = relay::RelayClient::start(ex_, key_, relay_url_, std::move(h), config_.relay);
  if (!c) return std::move(c).error();
  client_ = std::move(*c);
  discovery::Actions a;
  {
    std::lock_guard lock(mu_);
    refresh_candidates_locked(a);
    rearm_locked();
  }
  execute(std::move(a));
  // Interfaces change and STUN mappings expire: both are refreshed on one schedule.
  asio::post(strand_, [weak] {
    if (auto self = weak.lock()) self->stun_round();
  });
  return {};
}

void PathDriver::stop() {
  if (stopped_.exchange(true)) return;
  if (client_) client_->stop();
  asio::post(strand_, [self = weak_from_this()] {
    if (auto s = self.lock()) {
      std::lock_guard lock(s->mu_);
      s->timer_.cancel();
      s->stun_timer_.cancel();
    }
  });
}

asio::awaitable<void> PathDriver::join() {
  if (client_) {
    auto j = client_->join();
    co_await std::move(j);
  }
}

RelayStatus PathDriver::relay_status() const {
  if (!client_) return RelayStatus{false, std::string("relay client not started")};
  auto st = client_->status();
  RelayStatus out{st.connected, st.connected ? std::nullopt : st.last_error};
  if (!st.connected && st.displaced && !out.last_error)
    out.last_error = "another login with the same key took over the relay registration";
  return out;
}

std::optional<std::chrono::microseconds> PathDriver::relay_rtt() const {
  return client_ ? client_->rtt() : std::nullopt;
}

std::shared_ptr<ConnLink> PathDriver::new_link(bool server) {
  std::lock_guard lock(mu_);
  return std::make_shared<ConnLink>(next_conn_++, server);
}

void PathDriver::on_relay_status(const relay::Status& st) {
  if (stopped_) return;
  discovery::Actions a;
  bool came_up = false;
  {
    std::lock_guard lock(mu_);
    if (st.connected != relay_connected_) {
      relay_connected_ = st.connected;
      came_up = st.connected;
      a = st.connected ? disc_.relay_up(Clock::now()) : disc_.relay_down(Clock::now());
      rearm_locked();
    }
  }
  execute(std::move(a));
  if (came_up)
    QLOG_DEBUG(log::target::vesk, "relay connected", log::field("relay", relay_url_.str()));
  // A fresh login may name a STUN responder we have not asked yet.
  if (came_up)
    asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->stun_round();
    });
}

void PathDriver::stun_round() {
  if (stopped_) return;
  std::optional<relay::StunServer> server = client_ ? client_->stun_server() : std::nullopt;
  discovery::Actions a;
  {
    std::lock_guard lock(mu_);
    refresh_candidates_locked(a);
    rearm_locked();
    stun_timer_.expires_after(config_.stun_interval);
    stun_timer_.async_wait([weak = weak_from_this()](boost::system::error_code e) {
      if (e) return;
      if (auto self = weak.lock()) self->stun_round();
    });
  }
  execute(std::move(a));
  if (!server) return;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(server->host, ec);
  if (!ec) {
    send_stun({UdpAddr(ip, server->port)});
    return;
  }
  // The relay names its responder as the client dialled it, which is usually a DNS name: ask it at one address of
  // each family, so each of our sockets learns its own mapping.
  auto resolver = std::make_shared<asio::ip::udp::resolver>(strand_);
  resolver->async_resolve(
      server->host, std::to_string(server->port),
      [weak = weak_from_this(), resolver, host = server->host](
          const boost::system::error_code& rec, const asio::ip::udp::resolver::results_type& results) {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        if (rec) {
          QLOG_DEBUG(log::target::vesk, "cannot resolve the STUN server", log::field("host", host),
                     log::field("error", rec.message()));
          return;
        }
        std::vector<UdpAddr> targets;
        bool v4 = false, v6 = false;
        for (const auto& r : results) {
          const UdpAddr ep = discovery::normalize_addr(r.endpoint());
          bool& seen = ep.address().is_v4() ? v4 : v6;
          if (seen) continue;
          seen = true;
          targets.push_back(ep);
        }
        self->send_stun(targets);
      });
}

void PathDriver::send_stun(const std::vector<UdpAddr>& servers) {
  if (stopped_ || !udp_send_ || (block_direct_ && block_direct_->load())) return;
  std::vector<std::pair<UdpAddr, std::vector<std::uint8_t>>> requests;
  {
    std::lock_guard lock(mu_);
    for (const auto& to : servers) {
      auto req = stun::make_binding_request();
      stun_pending_.push_back(req.transaction);
      if (stun_pending_.size() > 8) stun_pending_.erase(stun_pending_.begin());
      requests.emplace_back(to, std::move(req.bytes));
    }
  }
  for (auto& [to, bytes] : requests) udp_send_(to, bytes, std::nullopt, std::nullopt);
}

void PathDriver::on_stun_udp(std::span<const std::uint8_t> data, const UdpAddr&) {
  if (stopped_ || (block_direct_ && block_direct_->load())) return;
  auto r = stun::parse_binding_success(data);
  if (!r) return;
  discovery::Actions a;
  {
    std::lock_guard lock(mu_);
    auto it = std::find(stun_pending_.begin(), stun_pending_.end(), r->transaction);
    if (it == stun_pending_.end()) return;
    stun_pending_.erase(it);
    const UdpAddr mapped = discovery::normalize_addr(r->mapped);
    // One reflexive address per family: the newest answer replaces the older.
    std::erase_if(reflexive_, [&](const UdpAddr& x) { return x.address().is_v4() == mapped.address().is_v4(); });
    reflexive_.push_back(mapped);
    QLOG_TRACE(log::target::vesk, "STUN answer", log::field("mapped", addr_text(mapped)));
    refresh_candidates_locked(a);
    rearm_locked();
  }
  execute(std::move(a));
}

void PathDriver::refresh_candidates_locked(discovery::Actions& out) {
  auto cands = candidate_addrs(interface_addresses(), port4_, port6_);
  for (const auto& r : reflexive_)
    if (std::find(cands.begin(), cands.end(), r) == cands.end()) cands.push_back(r);
  if (cands == last_candidates_) return;
  last_candidates_ = cands;
  QLOG_DEBUG(log::target::vesk, "local candidates", log::field("addrs", addrs_text(cands)));
  auto a = disc_.set_local_candidates(std::move(cands), Clock::now());
  for (auto& x : a) out.push_back(std::move(x));
}

void PathDriver::on_discovery_udp(std::span<const std::uint8_t> data, const UdpAddr& from,
                                  const asio::ip::address& local) {
  if (stopped_ || (block_direct_ && block_direct_->load())) return;
  discovery::Actions a;
  {
    QLOG_TRACE(log::target::vesk, "discovery received", log::field("from", addr_text(from)),
               log::field("len", data.size()));
    std::lock_guard lock(mu_);
    a = disc_.on_udp(from, data, Clock::now(), local.is_unspecified() ? std::nullopt : std::optional(local));
    rearm_locked();
  }
  execute(std::move(a));
}

void PathDriver::quic_authenticated(ConnLink& link, std::optional<UdpAddr> from) {
  if (stopped_) return;
  const auto now = Clock::now();
  EndpointId peer;
  {
    std::lock_guard lock(link.mu_);
    if (!link.started_ || link.ended_) return;
    // Liveness needs a sign every few seconds, not one per packet; a new source is news at once.
    const bool same = from ? (!link.last_from_relay_ && link.last_from_ == from) : link.last_from_relay_;
    if (same && now - link.last_report_ < 250ms) return;
    link.last_from_ = from;
    link.last_from_relay_ = !from;
    link.last_report_ = now;
    peer = link.verified_;
  }
  discovery::Actions a;
  {
    std::lock_guard lock(mu_);
    a = disc_.on_quic_authenticated(peer, from, now);
    rearm_locked();
  }
  execute(std::move(a));
}

void PathDriver::connection_started(const std::shared_ptr<ConnLink>& link, const EndpointId& peer) {
  if (stopped_) return;
  {
    std::lock_guard lock(link->mu_);
    if (link->started_ || link->ended_) return;
    link->started_ = true;
    link->verified_ = peer;
  }
  discovery::Actions a;
  {
    std::lock_guard lock(mu_);
    links_[link->id] = link;
    a = disc_.connection_started(link->id, peer, link->server ? discovery::Role::Server : discovery::Role::Client,
                                 link->handshake_direct, Clock::now());
    update_routes_locked(peer);
    rearm_locked();
  }
  execute(std::move(a));
}

void PathDriver::connection_ended(ConnLink& link) {
  {
    std::lock_guard lock(link.mu_);
    if (link.ended_) return;
    link.ended_ = true;
    if (!link.started_) return;
  }
  discovery::Actions a;
  {
    std::lock_guard lock(mu_);
    a = disc_.connection_ended(link.id, Clock::now());
    links_.erase(link.id);
    rearm_locked();
  }
  execute(std::move(a));
}

void PathDriver::update_routes_locked(const EndpointId& peer) {
  auto sel = disc_.selected_path(peer);
  for (auto it = links_.begin(); it != links_.end();) {
    auto l = it->second.lock();
    if (!l) {
      it = links_.erase(it);
      continue;
    }
    ++it;
    std::lock_guard lock(l->mu_);
    if (l->started_ && l->verified_ == peer) l->selected_ = sel;
  }
}

PathSnapshot PathDriver::to_snapshot(const discovery::Paths& p) const {
  PathSnapshot s;
  for (const auto& path : p.paths) {
    PathInfo info;
    info.id = path.id;
    if (path.direct)
      info.remote = PathAddr(*path.direct);
    else
      info.remote = PathAddr(RelayPath{relay_url_});
    info.rtt = path.rtt;
    s.paths.push_back(std::move(info));
  }
  s.selected = p.selected;
  s.closed = p.closed;
  s.version = p.version;
  return s;
}

std::optional<PathSnapshot> PathDriver::snapshot(const ConnLink& link) const {
  std::lock_guard lock(mu_);
  auto p = disc_.connection_paths(link.id);
  if (!p) return std::nullopt;
  return to_snapshot(*p);
}

void PathDriver::execute(discovery::Actions actions) {
  struct Publish {
    std::shared_ptr<ConnLink> link;
    PathSnapshot snap;
  };
  std::vector<Publish> publishes;
  for (auto& act : actions) {
    if (auto* u = std::get_if<discovery::SendUdp>(&act)) {
      QLOG_TRACE(log::target::vesk, "discovery send", log::field("to", addr_text(u->to)),
                 log::field("ttl", u->ttl ? static_cast<int>(*u->ttl) : -1), log::field("len", u->bytes.size()));
      if (udp_send_ && !(block_direct_ && block_direct_->load())) udp_send_(u->to, u->bytes, u->ttl, u->source);
    } else if (auto* r = std::get_if<discovery::SendRelay>(&act)) {
      if (client_) client_->send(r->to, r->bytes, relay::Priority::High);
    } else if (auto* pc = std::get_if<discovery::PathsChanged>(&act)) {
      std::lock_guard lock(mu_);
      if (!pc->connection) {
        update_routes_locked(pc->peer);
        const auto sel = disc_.selected_path(pc->peer);
        QLOG_DEBUG(log::target::vesk, "paths changed", log::field("peer", pc->peer.to_string()),
                   log::field("selected", !sel           ? std::string("none")
                                          : sel->direct ? addr_text(*sel->direct)
                                                        : std::string("relay")),
                   log::field("packet_size", sel ? static_cast<int>(packet_size_of(*sel)) : 0));
      }
      for (auto& [cid, weak] : links_) {
        if (pc->connection && *pc->connection != cid) continue;
        auto l = weak.lock();
        if (!l) continue;
        {
          std::lock_guard ll(l->mu_);
          if (l->verified_ != pc->peer) continue;
        }
        auto p = disc_.connection_paths(cid);
        if (p) publishes.push_back(Publish{l, to_snapshot(*p)});
      }
    }
  }
  for (auto& p : publishes)
    if (p.link->publish) p.link->publish(std::move(p.snap));
}

void PathDriver::rearm_locked() {
  if (stopped_) return;
  const auto now = Clock::now();
  // Finding the next deadline and ticking each walk every peer, and with hundreds of connections the events that
  // call this (a sign of life from each connection every 250 ms, pings, pongs) would make that walk thousands of
  // times a second. Discovery's deadlines are hundreds of milliseconds apart at the least, so within
  // DEADLINE_SPACING of the last walk the timer is only brought forward to the end of that spacing, and ticks are
  // that far apart at the least: a deadline is met at most that late.
  if (last_rearm_ && now - *last_rearm_ < DEADLINE_SPACING) return arm_locked(*last_rearm_ + DEADLINE_SPACING);
  last_rearm_ = now;
  if (auto d = disc_.next_deadline()) arm_locked(*d);
}

void PathDriver::arm_locked(Clock::time_point at) {
  if (last_tick_) at = std::max(at, *last_tick_ + DEADLINE_SPACING);
  if (armed_ && *armed_ <= at) return;
  armed_ = at;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void PathDriver::on_timer() {
  if (stopped_) return;
  discovery::Actions a;
  {
    std::lock_guard lock(mu_);
    armed_.reset();
    const auto now = Clock::now();
    // One walk finds whether a deadline is due and, when none is, also the one to wait for; a tick moves them.
    last_rearm_ = now;
    auto d = disc_.next_deadline();
    if (d && *d <= now) {
      a = disc_.tick(now);
      last_tick_ = now;
      d = disc_.next_deadline();
    }
    if (d) arm_locked(*d);
  }
  execute(std::move(a));
}

bool PathDriver::relay_send(const EndpointId& to, std::span<const std::uint8_t> pkt, relay::Priority prio) {
  if (!client_ || stopped_) return false;
  return client_->send(to, pkt, prio);
}

}  // namespace vesk::detail
