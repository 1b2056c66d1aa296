// The endpoint socket's per-datagram controls that path discovery relies on: the local address a datagram came
// to, an answer sent from that address, and a TTL for one datagram only. Loopback only (127.0.0.0/8 is all local).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "tests/vesk/loop.hpp"
#include "vesk/udp_socket.hpp"

namespace vesk::test {
namespace {

using detail::UdpAddr;
using detail::UdpSocket;
namespace ip = asio::ip;

// A plain socket on the other side that reports where each datagram came from and with which TTL.
class Peer {
 public:
  explicit Peer(const ip::address_v4& at) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(at.to_uint());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof(one));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = UdpAddr(at, ntohs(a.sin_port));
  }
  ~Peer() { ::close(fd_); }
  UdpAddr addr() const { return addr_; }

  void send_to(const UdpAddr& to, std::string_view text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port());
    a.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    ASSERT_EQ(::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
              static_cast<ssize_t>(text.size()));
  }

  struct Got {
    UdpAddr from;
    int ttl = -1;
  };
  std::optional<Got> receive(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    char buf[2048];
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(int))];
    sockaddr_in from{};
    iovec iov{buf, sizeof(buf)};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctrl;
    msg.msg_controllen = sizeof(ctrl);
    if (::recvmsg(fd_, &msg, 0) < 0) return std::nullopt;
    Got g{UdpAddr(ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port))};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&g.ttl, CMSG_DATA(c), sizeof(int));
    return g;
  }

 private:
  int fd_ = -1;
  UdpAddr addr_;
};

struct Received {
  UdpAddr from;
  ip::address local;
};

class UdpSocketControls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = UdpSocket::open(loop_.ex(), UdpAddr(ip::address_v4::any(), 0));
    ASSERT_TRUE(s) << s.error().message();
    sock_ = *s;
    sock_->start_receiving([this](std::span<const UdpSocket::Datagram> batch) {
      std::lock_guard lock(mu_);
      for (const auto& d : batch) {
        got_.push_back(Received{*d.from, *d.local});
        if (waiter_) {
          waiter_->set_value();
          waiter_.reset();
        }
      }
    });
  }
  void TearDown() override {
    if (!sock_) return;
    // The close runs on the socket's strand; once a later job there has run, no callback can come any more.
    sock_->close(true);
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    asio::post(sock_->strand(), [done] { done->set_value(); });
    f.wait_for(5s);
    sock_.reset();
  }

  // The next datagram the endpoint socket received.
  std::optional<Received> next() {
    std::future<void> f;
    {
      std::lock_guard lock(mu_);
      if (got_.empty()) {
        waiter_.emplace();
        f = waiter_->get_future();
      }
    }
    if (f.valid() && f.wait_for(5s) != std::future_status::ready) return std::nullopt;
    std::lock_guard lock(mu_);
    if (got_.empty()) return std::nullopt;
    auto r = got_.front();
    got_.erase(got_.begin());
    return r;
  }
  UdpAddr at(const char* a) const { return UdpAddr(ip::make_address(a), sock_->local_addr().port()); }

  Loop loop_{2};  // outlives the socket, whose strand belongs to it
  std::shared_ptr<UdpSocket> sock_;
  std::mutex mu_;
  std::vector<Received> got_;
  std::optional<std::promise<void>> waiter_;
};

const std::vector<std::uint8_t> PING(64, 0x01);

TEST_F(UdpSocketControls, AnswersLeaveFromTheAddressTheDatagramCameTo) {
  Peer peer(ip::make_address_v4("127.0.0.1"));
  for (const char* local : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(local);
    peer.send_to(at(local), "ping");
    auto r = next();
    ASSERT_TRUE(r) << "nothing arrived";
    EXPECT_EQ(r->from, peer.addr());
    EXPECT_EQ(r->local, ip::make_address(local));

    ASSERT_EQ(sock_->send_with_ttl(r->from, PING, std::nullopt, r->local), detail::SendStatus::Ok);
    auto answer = peer.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->from, at(local)) << "the answer left from another address than the one pinged";
  }
  // Without a source the route chooses, which for this peer is 127.0.0.1 whatever address it pinged.
  ASSERT_EQ(sock_->send_with_ttl(peer.addr(), PING, std::nullopt), detail::SendStatus::Ok);
  auto plain = peer.receive();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->from, at("127.0.0.1"));
}

// QUIC's own sends: one packet (sendmmsg) and a segmented batch (one sendmsg with GSO, or one packet each where
// the kernel cannot segment), from the address the peer's datagram came to, else from the route's choice.
TEST_F(UdpSocketControls, QuicPacketsLeaveFromTheGivenSource) {
  Peer peer(ip::make_address_v4("127.0.0.1"));
  peer.send_to(at("127.0.0.2"), "quic");
  auto r = next();
  ASSERT_TRUE(r) << "nothing arrived";
  ASSERT_EQ(r->local, ip::make_address("127.0.0.2"));
  const std::vector<std::uint8_t> batch(3 * 1200 - 100, 0x41);
  struct Case {
    const char* name;
    std::size_t len;
    ip::address source;
    const char* expect_from;
  };
  const Case cases[] = {
      {"one packet from the recorded address", 1200, r->local, "127.0.0.2"},
      {"a batch from the recorded address", batch.size(), r->local, "127.0.0.2"},
      {"one packet without a source", 1200, {}, "127.0.0.1"},
      {"a batch without a source", batch.size(), {}, "127.0.0.1"},
      // 192.0.2.0/24 is for documentation: on no interface of a test machine.
      {"one packet from an address the host lacks", 1200, ip::make_address("192.0.2.7"), "127.0.0.1"},
      {"a batch from an address the host lacks", batch.size(), ip::make_address("192.0.2.7"), "127.0.0.1"},
      // An IPv4 source written as IPv4-mapped IPv6 is the IPv4 address.
      {"a batch from a mapped address", batch.size(), ip::make_address("::ffff:127.0.0.3"), "127.0.0.3"},
      // An IPv6 source cannot apply to an IPv4 socket: the route chooses.
      {"one packet from an address of the other family", 1200, ip::make_address("::1"), "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sock_->send(r->from, batch.data(), c.len, 1200, c.source), detail::SendStatus::Ok);
    for (std::size_t off = 0; off < c.len; off += 1200) {
      auto got = peer.receive();
      ASSERT_TRUE(got) << "packet at offset " << off << " did not arrive";
      EXPECT_EQ(got->from, at(c.expect_from));
    }
  }
}

TEST_F(UdpSocketControls, ASocketBoundToOneAddressKeepsIt) {
  auto bound = UdpSocket::open(loop_.ex(), UdpAddr(ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(bound) << bound.error().message();
  Peer peer(ip::make_address_v4("127.0.0.1"));
  ASSERT_EQ((*bound)->send(peer.addr(), PING.data(), PING.size(), 1200, ip::make_address("127.0.0.2")),
            detail::SendStatus::Ok);
  auto got = peer.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, (*bound)->local_addr());
  (*bound)->close(true);
}

TEST_F(UdpSocketControls, AnAddressNoLongerOnTheHostFallsBackToTheRoutesChoice) {
  Peer peer(ip::make_address_v4("127.0.0.1"));
  // 192.0.2.0/24 is for documentation: on no interface of a test machine.
  ASSERT_EQ(sock_->send_with_ttl(peer.addr(), PING, std::nullopt, ip::make_address("192.0.2.7")),
            detail::SendStatus::Ok);
  auto r = peer.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->from, at("127.0.0.1"));
}

TEST_F(UdpSocketControls, ATtlAppliesToThatDatagramAlone) {
  Peer peer(ip::make_address_v4("127.0.0.1"));
  ASSERT_EQ(sock_->send_with_ttl(peer.addr(), PING, std::uint8_t{3}, ip::make_address("127.0.0.2")),
            detail::SendStatus::Ok);
  auto probe = peer.receive();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->ttl, 3);
  EXPECT_EQ(probe->from, at("127.0.0.2")) << "TTL and source in one datagram";
  ASSERT_EQ(sock_->send_with_ttl(peer.addr(), PING, std::nullopt), detail::SendStatus::Ok);
  auto normal = peer.receive();
  ASSERT_TRUE(normal);
  EXPECT_GT(normal->ttl, 3) << "the low TTL stuck to the socket";
}

}  // namespace
}  // namespace vesk::test
