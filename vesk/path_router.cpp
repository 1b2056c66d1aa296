#include "vesk/path_router.hpp"

namespace vesk::detail {

void PathRouter::attach(std::shared_ptr<ConnLink> link, std::shared_ptr<PathDriver> driver,
                        std::shared_ptr<UdpSocket> sock4, std::shared_ptr<UdpSocket> sock6) {
  link_ = std::move(link);
  driver_ = std::move(driver);
  sock4_ = std::move(sock4);
  sock6_ = std::move(sock6);
}

std::uint32_t PathRouter::add_direct(const UdpAddr& addr, std::shared_ptr<UdpSocket> sock) {
  for (const auto& d : direct_)
    if (d.addr == addr) return d.id;
  direct_.push_back(Direct{next_id_++, addr, std::move(sock)});
  return direct_.back().id;
}

bool PathRouter::select(std::uint32_t id) {
  for (const auto& d : direct_) {
    if (d.id == id) {
      selected_ = id;
      return true;
    }
  }
  return false;
}

std::vector<PathInfo> PathRouter::paths() const {
  std::vector<PathInfo> out;
  out.reserve(direct_.size());
  for (const auto& d : direct_) out.push_back(PathInfo{d.id, PathAddr(d.addr), std::nullopt});
  return out;
}

const PathRouter::Direct* PathRouter::selected_direct() const {
  if (!selected_) return nullptr;
  for (const auto& d : direct_)
    if (d.id == *selected_) return &d;
  return nullptr;
}

std::shared_ptr<UdpSocket> PathRouter::socket_for(const UdpAddr& a) const {
  return a.address().is_v6() ? sock6_ : sock4_;
}

// A remembered address can be stale: the peer may have restarted on another port since it was learnt. A
// handshake to it that has gone unanswered this long also goes through the relay, which reaches the peer wherever
// it is now. Shorter than the first retransmission, so only a handshake that is really stuck pays.
constexpr std::chrono::milliseconds HANDSHAKE_RELAY_COPY_AFTER{300};

bool PathRouter::copy_handshake_to_relay(const UdpAddr& to) {
  if (handshake_over_ || link_->server || !link_->peer || !link_->handshake_direct || *link_->handshake_direct != to)
    return false;
  if (link_->started()) {
    handshake_over_ = true;  // spares the hot path the link's lock from now on
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!direct_handshake_since_) direct_handshake_since_ = now;
  return now - *direct_handshake_since_ >= HANDSHAKE_RELAY_COPY_AFTER;
}

void PathRouter::send_relay(const EndpointId& peer, const std::uint8_t* data, std::size_t len, std::size_t seg) {
  if (seg == 0) seg = len;
  // A full relay queue drops packets: the relay is a deep buffer congestion control cannot see.
  for (std::size_t off = 0; off < len; off += seg) {
    std::span<const std::uint8_t> pkt(data + off, std::min(seg, len - off));
    driver_->relay_send(peer, pkt, packet_priority(pkt));
  }
}

SendStatus PathRouter::send(const std::uint8_t* data, std::size_t len, std::size_t seg) {
  const bool blocked = block_direct_ && block_direct_->load(std::memory_order_relaxed);
  if (link_ && driver_) {
    const Route r = link_->route();
    switch (r.kind) {
      case Route::Kind::Direct: {
        auto sock = socket_for(r.addr);
        if (!sock) return SendStatus::Failed;
        if (copy_handshake_to_relay(r.addr)) send_relay(*link_->peer, data, len, seg);
        if (blocked) return SendStatus::Ok;
        return sock->send(r.addr, data, len, seg, r.source);
      }
      case Route::Kind::Relay: {
        auto peer = link_->verified_peer();
        if (!peer) peer = link_->peer;
        if (!peer) return SendStatus::Failed;
        send_relay(*peer, data, len, seg);
        return SendStatus::Ok;
      }
      case Route::Kind::None:
        return SendStatus::Failed;
    }
  }
  const Direct* d = selected_direct();
  if (!d) return SendStatus::Failed;
  if (blocked) return SendStatus::Ok;
  return d->sock->send(d->addr, data, len, seg);
}

// A close goes out once and is repeated only for packets that reach us. A direct route may still point where the
// peer no longer is (an earlier run under the same identity, until that path has been silent long enough to be
// dropped), and a peer that never hears the close waits for a handshake or an answer that went to the dead
// address. The relay reaches the peer wherever it runs now, for one small packet.
void PathRouter::copy_close_to_relay(const std::uint8_t* data, std::size_t len) {
  if (!link_ || !driver_ || link_->route().kind != Route::Kind::Direct) return;
  auto peer = link_->verified_peer();
  if (!peer) peer = link_->peer;
  if (peer) send_relay(*peer, data, len, len);
}

std::size_t PathRouter::packet_size() const {
  if (link_ && driver_) return link_->route().packet_size;
  return discovery::BASE_PACKET_SIZE;
}

void PathRouter::notify_writable(std::function<void()> fn) {
  if (link_ && driver_) {
    const Route r = link_->route();
    auto sock = r.kind == Route::Kind::Direct ? socket_for(r.addr) : nullptr;
    if (!sock) return fn();
    return sock->notify_writable(std::move(fn));
  }
  const Direct* d = selected_direct();
  if (!d) return fn();
  d->sock->notify_writable(std::move(fn));
}

}  // namespace vesk::detail
