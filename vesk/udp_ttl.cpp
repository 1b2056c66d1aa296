// Discovery's own datagrams: a TTL set through a control message so the socket's own TTL, which every QUIC
// packet uses, is never touched, and a source address for answers on hosts with several.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "vesk/udp_socket.hpp"

namespace vesk::detail {

namespace {

// Appends one control message of `len` bytes; `msg.msg_controllen` tracks the space used.
void add_cmsg(msghdr& msg, int level, int type, const void* data, std::size_t len) {
  auto* c = reinterpret_cast<cmsghdr*>(static_cast<char*>(msg.msg_control) + msg.msg_controllen);
  std::memset(c, 0, CMSG_SPACE(len));
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(len);
  std::memcpy(CMSG_DATA(c), data, len);
  msg.msg_controllen += CMSG_SPACE(len);
}

}  // namespace

SendStatus UdpSocket::send_with_ttl(const UdpAddr& to, std::span<const std::uint8_t> data,
                                    std::optional<std::uint8_t> ttl,
                                    const std::optional<asio::ip::address>& source) {
  if (closed_.load() || fd_ < 0) return SendStatus::Failed;
  if (to.address().is_v6() != is_v6()) return SendStatus::Failed;
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo))];
  for (bool with_source = source.has_value();; with_source = false) {
    msghdr msg{};
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = 0;
    if (ttl) {
      const int v = *ttl;
      add_cmsg(msg, is_v6() ? IPPROTO_IPV6 : IPPROTO_IP, is_v6() ? IPV6_HOPLIMIT : IP_TTL, &v, sizeof(v));
    }
    if (with_source) {
      const std::size_t len = source_cmsg(*source, ctrl + msg.msg_controllen);
      msg.msg_controllen += len;
      with_source = len > 0;
    }
    if (msg.msg_controllen == 0) msg.msg_control = nullptr;
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT);
    if (n >= 0) return SendStatus::Ok;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendStatus::Blocked;
    // The address may have gone from the host since the datagram we answer came in (EINVAL, EADDRNOTAVAIL or
    // ENETUNREACH, by route): let the route choose instead.
    if (!with_source) return SendStatus::Failed;
  }
}

}  // namespace vesk::detail
