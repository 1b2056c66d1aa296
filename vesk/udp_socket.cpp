/*
 * Moves UDP datagrams in batches between a non-blocking kernel socket and its users. Sending runs
 * directly on the caller's thread, with one large buffer for the kernel to cut up where that works
 * and an array of single packets otherwise. Receiving is a loop on the socket's strand: wait until
 * readable, drain, split joined datagrams, call the batch callback, wait again. The strand guards
 * the callback, the receive buffers and the list of writable waiters, while closed_ and gso_ are
 * also used outside it. Closing sets closed_ first, then cancels the waits and calls the waiters
 * on the strand.
 */
#include "vesk/udp_socket.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "util/log.hpp"
#include "vesk/log_target.hpp"

#ifndef UDP_SEGMENT
// Linux's values, for system headers that do not define them. Whether the running kernel knows the
// options is tested in the constructor.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace vesk::detail {

namespace {

// 8 MiB for each direction. It is a request: the kernel may grant less.
constexpr int SOCKET_BUFFER = 8 * 1024 * 1024;
constexpr std::uint32_t STUN_COOKIE = 0x2112A442;
// Leaves other strands a turn when a peer floods us.
constexpr int MAX_RECV_ROUNDS = 32;
// Per received message: a GRO segment size and the packet's destination address.
constexpr std::size_t RX_CTRL_LEN = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo));
// Per sent message: a GSO segment size and the packet's source address.
constexpr std::size_t TX_CTRL_LEN = CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo));

// The source address, not the packet, is at fault: gone from the host since it was learnt (EADDRNOTAVAIL, or
// EINVAL by route) or no longer reachable from (ENETUNREACH). The route's own choice may still get through.
bool source_refused(int err) { return err == EINVAL || err == EADDRNOTAVAIL || err == ENETUNREACH; }

// Reads the size back because setsockopt succeeds even when the kernel caps the value. Linux
// reports double what it granted: a cap of 212992 reads back as 425984, still below 8388608, so
// the forced option is tried. Failures are ignored, as a smaller buffer still works.
void set_buffer(int fd, int opt, int force_opt, int want) {
  int have = 0;
  socklen_t len = sizeof(have);
  ::setsockopt(fd, SOL_SOCKET, opt, &want, sizeof(want));
  if (::getsockopt(fd, SOL_SOCKET, opt, &have, &len) == 0 && have < want) {
    // Needs CAP_NET_ADMIN; without it the kernel's limit stands.
    ::setsockopt(fd, SOL_SOCKET, force_opt, &want, sizeof(want));
  }
}

}  // namespace

// Sorts by the first byte, QUIC first because its fixed bit 0x40 is set in long and short headers
// alike. So 0xc3 is Quic, 0x80 is Drop, and 0x00 is Stun with the cookie and Discovery without it.
PacketKind classify_packet(std::span<const std::uint8_t> pkt) {
  if (pkt.empty()) return PacketKind::Drop;
  if (pkt[0] & 0x40) return PacketKind::Quic;
  if (pkt.size() >= 20 && (pkt[0] & 0xc0) == 0) {
    // Bytes 4 to 7 in network order. The check for the 20-byte STUN header above keeps these reads
    // in range.
    std::uint32_t cookie = (std::uint32_t{pkt[4]} << 24) | (std::uint32_t{pkt[5]} << 16) |
                           (std::uint32_t{pkt[6]} << 8) | std::uint32_t{pkt[7]};
    if (cookie == STUN_COOKIE) return PacketKind::Stun;
  }
  if (pkt[0] < 0x40) return PacketKind::Discovery;
  return PacketKind::Drop;
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::open(const asio::any_io_executor& ex, const UdpAddr& addr) {
  boost::system::error_code ec;
  asio::ip::udp::socket sock(ex);
  sock.open(addr.protocol(), ec);
  if (ec) return quillet::util::Error(fmt::format("cannot open a UDP socket: {}", ec.message()));
  if (addr.address().is_v6()) {
    // Has to come before bind. Otherwise an IPv6 wildcard socket would claim the IPv4 side of the
    // port too, and a separate IPv4 socket could not bind there.
    sock.set_option(asio::ip::v6_only(true), ec);
    if (ec) return quillet::util::Error(fmt::format("cannot make the IPv6 socket v6-only: {}", ec.message()));
  }
  sock.bind(addr, ec);
  if (ec)
    return quillet::util::Error(
        fmt::format("cannot bind UDP socket to {}:{}: {}", addr.address().to_string(), addr.port(), ec.message()));
  // The send paths call the kernel on the raw descriptor with no flags, so the descriptor itself
  // must be non-blocking or a full buffer would stall the caller's thread.
  sock.non_blocking(true, ec);
  if (ec) return quillet::util::Error(fmt::format("cannot make the UDP socket non-blocking: {}", ec.message()));
  return std::shared_ptr<UdpSocket>(new UdpSocket(ex, std::move(sock)));
}

UdpSocket::UdpSocket(const asio::any_io_executor& ex, asio::ip::udp::socket sock)
    : strand_(make_local_strand(ex)), sock_(std::move(sock)) {
  fd_ = sock_.native_handle();
  boost::system::error_code ec;
  // Read back after bind, so a request for port 0 shows the port actually given.
  local_ = sock_.local_endpoint(ec);
  wildcard_ = !ec && local_.address().is_unspecified();
  set_buffer(fd_, SO_SNDBUF, SO_SNDBUFFORCE, SOCKET_BUFFER);
  set_buffer(fd_, SO_RCVBUF, SO_RCVBUFFORCE, SOCKET_BUFFER);
  // QUIC packets have a fixed size below any real path MTU: set DF, but never let the kernel shrink them.
  if (is_v6()) {
    int v = IPV6_PMTUDISC_PROBE;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof(v));
  } else {
    int v = IP_PMTUDISC_PROBE;
    ::setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof(v));
  }
  int seg = 0;
  socklen_t len = sizeof(seg);
  // Reading the option succeeds only on a kernel that knows it, which tests support without
  // changing anything. A device that cannot segment shows up later, in send_gso.
  gso_ = ::getsockopt(fd_, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
  int one = 1;
  // Lets the kernel join datagrams of one flow into a single buffer; drain_readable cuts them
  // apart again.
  gro_ = ::setsockopt(fd_, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0;
  // The address each datagram came to, so that answers leave from it (a wildcard socket would otherwise pick one
  // by route, and the peer's check that the answer comes from where it sent would fail).
  if (is_v6())
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one));
  else
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
  QLOG_DEBUG(quillet::log::target::vesk, "UDP socket bound", quillet::log::field("addr", local_.address().to_string()),
             quillet::log::field("port", local_.port()), quillet::log::field("gso", gso_.load()),
             quillet::log::field("gro", gro_));
}

UdpSocket::~UdpSocket() = default;

// Writes one control message naming the source address and returns the space it takes, or 0 when
// the kernel is to choose. ctrl must be aligned for cmsghdr and hold
// CMSG_SPACE(sizeof(in6_pktinfo)) bytes even for IPv4, since that much is cleared.
std::size_t UdpSocket::source_cmsg(const asio::ip::address& source, char* ctrl) const {
  // A socket bound to one address always sends from it; only a wildcard one needs telling.
  if (!wildcard_ || source.is_unspecified()) return 0;
  asio::ip::address src = source;
  // An IPv4 address in IPv6-mapped form is unwrapped first, so that it passes the family check on
  // an IPv4 socket.
  if (src.is_v6() && src.to_v6().is_v4_mapped()) src = asio::ip::make_address_v4(asio::ip::v4_mapped, src.to_v6());
  if (src.is_v6() != is_v6()) return 0;
  std::memset(ctrl, 0, CMSG_SPACE(sizeof(in6_pktinfo)));
  auto* c = reinterpret_cast<cmsghdr*>(ctrl);
  if (is_v6()) {
    in6_pktinfo pi{};
    const auto v6 = src.to_v6();
    const auto b = v6.to_bytes();
    std::memcpy(&pi.ipi6_addr, b.data(), b.size());
    pi.ipi6_ifindex = v6.scope_id();  // a link-local source is only meaningful with its interface
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(pi));
    std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
    return CMSG_SPACE(sizeof(pi));
  }
  in_pktinfo pi{};
  // For sending, ipi_spec_dst is the source address. The interface index stays 0, which leaves the
  // interface to the route.
  pi.ipi_spec_dst.s_addr = htonl(src.to_v4().to_uint());
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(pi));
  std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
  return CMSG_SPACE(sizeof(pi));
}

// Sends data as packets of seg_size bytes, the last one possibly shorter: 3000 bytes at 1200 go
// out as 1200, 1200 and 600. seg_size must be above zero. It does not enter the strand.
SendStatus UdpSocket::send(const UdpAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg_size,
                           const asio::ip::address& source) {
  if (closed_.load(std::memory_order_relaxed)) return SendStatus::Failed;
  if (len == 0) return SendStatus::Ok;
  // A single packet needs no cutting, so it takes the plain path even with offload on.
  if (len <= seg_size || !gso()) return send_segments(to, data, len, seg_size, source);
  return send_gso(to, data, len, seg_size, source);
}

SendStatus UdpSocket::send_gso(const UdpAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg_size,
                               const asio::ip::address& source) {
  msghdr msg{};
  iovec iov{const_cast<std::uint8_t*>(data), len};
  alignas(cmsghdr) char ctrl[TX_CTRL_LEN]{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl;
  cmsghdr* cm = reinterpret_cast<cmsghdr*>(ctrl);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  // The kernel reads exactly 16 bits here, so seg_size must not exceed 65535.
  std::uint16_t seg = static_cast<std::uint16_t>(seg_size);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
  // The source goes right behind the segment size. Without one src_len is 0, and the control
  // length covers the first message alone.
  const std::size_t src_len = source_cmsg(source, ctrl + CMSG_SPACE(sizeof(std::uint16_t)));
  msg.msg_controllen = CMSG_SPACE(sizeof(std::uint16_t)) + src_len;
  for (;;) {
    ssize_t n = ::sendmsg(fd_, &msg, 0);
    if (n >= 0) return SendStatus::Ok;
    if (errno == EINTR) continue;
    // Nothing has left yet, so the caller can offer the whole buffer again once notify_writable
    // calls back.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendStatus::Blocked;
    // Must come before the offload check, because EINVAL appears in both and would turn
    // segmentation off for a bad source address. The retry passes no source, so src_len is 0 there
    // and it cannot recurse again.
    if (src_len > 0 && source_refused(errno)) return send_gso(to, data, len, seg_size, {});
    if (errno == EIO || errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP) {
      // The route's device cannot segment (no checksum offload): fall back to one packet per send for good.
      QLOG_DEBUG(quillet::log::target::vesk, "UDP segmentation offload refused; sending packets one by one",
                 quillet::log::field("error", std::strerror(errno)));
      // Shared by all senders: later calls to send go straight to send_segments. The refused call
      // sent nothing, so the whole buffer is sent again here.
      gso_ = false;
      return send_segments(to, data, len, seg_size, source);
    }
    QLOG_DEBUG(quillet::log::target::vesk, "UDP send failed", quillet::log::field("error", std::strerror(errno)));
    return SendStatus::Failed;
  }
}

// Sends each segment as its own message. The arrays hold MAX_GSO_SEGMENTS entries, so len must not
// exceed that many times seg_size.
SendStatus UdpSocket::send_segments(const UdpAddr& to, const std::uint8_t* data, std::size_t len,
                                    std::size_t seg_size, const asio::ip::address& source) {
  mmsghdr msgs[MAX_GSO_SEGMENTS]{};
  iovec iovs[MAX_GSO_SEGMENTS];
  // One control message for all: the kernel only reads it.
  alignas(cmsghdr) char ctrl[TX_CTRL_LEN]{};
  std::size_t src_len = source_cmsg(source, ctrl);
  std::size_t count = 0;
  for (std::size_t off = 0; off < len && count < MAX_GSO_SEGMENTS; off += seg_size, ++count) {
    iovs[count] = iovec{const_cast<std::uint8_t*>(data + off), std::min(seg_size, len - off)};
    msgs[count].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
    msgs[count].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
    msgs[count].msg_hdr.msg_iov = &iovs[count];
    msgs[count].msg_hdr.msg_iovlen = 1;
    if (src_len > 0) {
      msgs[count].msg_hdr.msg_control = ctrl;
      msgs[count].msg_hdr.msg_controllen = src_len;
    }
  }
  std::size_t sent = 0;
  while (sent < count) {
    // The kernel may take only part of the array: if it accepts 4 of 10, the next call starts at
    // the fifth with 6 left. An error is reported only when the first message of a call fails, so
    // errno concerns msgs[sent].
    int n = ::sendmmsg(fd_, msgs + sent, static_cast<unsigned>(count - sent), 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
      // Packets already sent stay sent; QUIC recovers the rest as losses.
      return sent == 0 ? SendStatus::Blocked : SendStatus::Ok;
    }
    if (n < 0 && src_len > 0 && source_refused(errno)) {
      // Clearing src_len means a second refusal ends in Failed instead of looping. Only the unsent
      // messages lose their source address.
      src_len = 0;
      for (std::size_t i = sent; i < count; ++i) {
        msgs[i].msg_hdr.msg_control = nullptr;
        msgs[i].msg_hdr.msg_controllen = 0;
      }
      continue;
    }
    QLOG_DEBUG(quillet::log::target::vesk, "UDP send failed", quillet::log::field("error", std::strerror(errno)));
    return SendStatus::Failed;
  }
  return SendStatus::Ok;
}

// Calls fn once on the strand, when the socket may take more data or when it closes. All waiters
// share one pending wait, so a later fn just joins the list. It promises no room: fn has to try
// its send again.
void UdpSocket::notify_writable(std::function<void()> fn) {
  asio::post(strand_, [self = shared_from_this(), fn = std::move(fn)]() mutable {
    // Tested on the strand, because close sets closed_ before posting its cleanup. A waiter
    // therefore either sees it here or is already in the list when the cleanup calls everyone, and
    // none is left waiting.
    if (self->closed_) {
      fn();
      return;
    }
    self->writable_waiters_.push_back(std::move(fn));
    if (self->waiting_writable_) return;
    self->waiting_writable_ = true;
    self->sock_.async_wait(asio::ip::udp::socket::wait_write,
                           asio::bind_executor(self->strand_, [self](boost::system::error_code) {
                             // The error code is ignored, so a cancelled wait also runs the
                             // waiters. If the cleanup in close ran first the list is already
                             // empty, and nobody is called twice.
                             self->waiting_writable_ = false;
                             auto waiters = std::move(self->writable_waiters_);
                             self->writable_waiters_.clear();
                             for (auto& w : waiters) w();
                           }));
  });
}

// Call it once, as each call starts its own wait loop. The buffers are sized here and not resized
// later, which keeps the pointers inside each Datagram valid during the callback.
void UdpSocket::start_receiving(std::function<void(std::span<const Datagram>)> on_batch) {
  asio::post(strand_, [self = shared_from_this(), on_batch = std::move(on_batch)]() mutable {
    self->on_batch_ = std::move(on_batch);
    self->rx_bufs_.resize(RECV_BATCH * RECV_BUF);
    self->rx_ctrl_.resize(RECV_BATCH * RX_CTRL_LEN);
    self->rx_from_.resize(RECV_BATCH);
    self->rx_local_.resize(RECV_BATCH);
    self->rx_out_.reserve(RECV_BATCH * MAX_GSO_SEGMENTS);
    self->wait_readable();
  });
}

// The pending wait holds a reference to the socket, so a receiving socket lives until it is closed
// or a wait fails, even with no other owner.
void UdpSocket::wait_readable() {
  if (closed_) return;
  sock_.async_wait(asio::ip::udp::socket::wait_read,
                   asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
                     if (ec || self->closed_) return;
                     self->drain_readable();
                   }));
}

// Reads at most MAX_RECV_ROUNDS batches before giving up the strand. Data still queued then is not
// lost: the next wait completes at once.
void UdpSocket::drain_readable() {
  mmsghdr msgs[RECV_BATCH];
  iovec iovs[RECV_BATCH];
  const std::size_t ctrl_len = RX_CTRL_LEN;
  for (int round = 0; round < MAX_RECV_ROUNDS; ++round) {
    // Refilled each round because recvmmsg overwrites the address length, control length and
    // flags.
    for (std::size_t i = 0; i < RECV_BATCH; ++i) {
      iovs[i] = iovec{rx_bufs_.data() + i * RECV_BUF, RECV_BUF};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = rx_from_[i].data();
      msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(rx_from_[i].capacity());
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = rx_ctrl_.data() + i * ctrl_len;
      msgs[i].msg_hdr.msg_controllen = ctrl_len;
    }
    int n = ::recvmmsg(fd_, msgs, RECV_BATCH, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      // An interrupted call uses up one of the rounds.
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        QLOG_DEBUG(quillet::log::target::vesk, "UDP receive failed",
                   quillet::log::field("error", std::strerror(errno)));
      break;
    }
    if (n == 0) break;
    rx_out_.clear();
    for (int i = 0; i < n; ++i) {
      auto& h = msgs[i].msg_hdr;
      // Trims the endpoint from its full capacity to the address the kernel wrote.
      rx_from_[i].resize(h.msg_namelen);
      std::size_t len = msgs[i].msg_len;
      // Without a GRO message the buffer is one datagram, and the split loop below then yields a
      // single entry.
      std::size_t seg = len;
      rx_local_[i] = asio::ip::address();
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(cm), sizeof(v));
          // A zero size would keep the split loop from advancing.
          if (v > 0) seg = static_cast<std::size_t>(v);
        } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
          in_pktinfo pi{};
          std::memcpy(&pi, CMSG_DATA(cm), sizeof(pi));
          // ipi_addr is the destination in the packet's header, which is the address the peer sent
          // to.
          rx_local_[i] = asio::ip::address_v4(ntohl(pi.ipi_addr.s_addr));
        } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo pi{};
          std::memcpy(&pi, CMSG_DATA(cm), sizeof(pi));
          asio::ip::address_v6::bytes_type b{};
          std::memcpy(b.data(), &pi.ipi6_addr, b.size());
          // A link-local destination is only meaningful with its interface.
          const auto scope = IN6_IS_ADDR_LINKLOCAL(&pi.ipi6_addr) ? pi.ipi6_ifindex : 0u;
          rx_local_[i] = asio::ip::address_v6(b, scope);
        }
      }
      if (h.msg_flags & MSG_TRUNC) continue;  // larger than any packet we take: not ours
      const std::uint8_t* base = rx_bufs_.data() + static_cast<std::size_t>(i) * RECV_BUF;
      // With 3000 bytes and a segment size of 1200, this gives offsets 0, 1200 and 2400 with
      // lengths 1200, 1200 and 600. An empty datagram adds nothing.
      for (std::size_t off = 0; off < len; off += seg)
        rx_out_.push_back(Datagram{{base + off, std::min(seg, len - off)}, &rx_from_[i], &rx_local_[i]});
    }
    // The spans point into rx_bufs_, which the next round overwrites, so the callback must finish
    // with them or copy them before it returns.
    if (!rx_out_.empty() && on_batch_) on_batch_(rx_out_);
    // A batch that is not full means the queue ran empty, which saves a call that would find
    // nothing.
    if (static_cast<std::size_t>(n) < RECV_BATCH) break;
  }
  // Reached after receive errors too, so one failed call does not end reception.
  wait_readable();
}

void UdpSocket::close(bool release) {
  // Set at once on the calling thread, so send refuses from now on without waiting for the strand.
  closed_ = true;
  asio::post(strand_, [self = shared_from_this(), release] {
    boost::system::error_code ec;
    // Without `release` the descriptor closes with the last owner: a sender on another strand may still be using
    // it, and a closed number could be reused by an unrelated socket.
    self->sock_.cancel(ec);
    if (release) self->sock_.close(ec);
    // Drops whatever the callback captured, including any reference back to this socket.
    self->on_batch_ = nullptr;
    auto waiters = std::move(self->writable_waiters_);
    self->writable_waiters_.clear();
    // Waiters are called rather than discarded, so a sender waiting for room wakes up and gets
    // Failed from its next send.
    for (auto& w : waiters) w();
  });
}

}  // namespace vesk::detail
