// Per-datagram TTL for discovery probes: set through a control message so the socket's own TTL, which every
// QUIC packet uses, is never touched.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "vesk/udp_socket.hpp"

namespace vesk::detail {

SendStatus UdpSocket::send_with_ttl(const UdpAddr& to, std::span<const std::uint8_t> data,
                                    std::optional<std::uint8_t> ttl) {
  if (closed_.load() || fd_ < 0) return SendStatus::Failed;
  if (to.address().is_v6() != is_v6()) return SendStatus::Failed;
  msghdr msg{};
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = static_cast<socklen_t>(to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
  if (ttl) {
    std::memset(ctrl, 0, sizeof(ctrl));
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof(ctrl);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = is_v6() ? IPPROTO_IPV6 : IPPROTO_IP;
    c->cmsg_type = is_v6() ? IPV6_HOPLIMIT : IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int v = *ttl;
    std::memcpy(CMSG_DATA(c), &v, sizeof(v));
  }
  const ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT);
  if (n >= 0) return SendStatus::Ok;
  return errno == EAGAIN || errno == EWOULDBLOCK ? SendStatus::Blocked : SendStatus::Failed;
}

}  // namespace vesk::detail
