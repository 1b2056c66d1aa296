// Which local address a wildcard-bound endpoint's QUIC packets leave from. On loopback every 127.x address is
// local, so a client that dials the server's 127.0.0.2 while the route back to it prefers 127.0.0.1 shows the
// difference. A small forwarder between the two records where the server's packets come from.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/vesk/pair.hpp"

namespace vesk::test {
namespace {

namespace ip = asio::ip;

sockaddr_in to_sockaddr(const UdpAddr& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a.port());
  s.sin_addr.s_addr = htonl(a.address().to_v4().to_uint());
  return s;
}

// Forwards between a client and `server`, on a socket of its own at 127.0.0.1: the client's packets go to the
// server from 127.0.0.1, and the source of each QUIC packet coming back is recorded.
class Forwarder {
 public:
  explicit Forwarder(const UdpAddr& server) : server_(server) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = to_sockaddr(UdpAddr(ip::make_address("127.0.0.1"), 0));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = UdpAddr(ip::make_address("127.0.0.1"), ntohs(a.sin_port));
    thread_ = std::thread([this] { run(); });
  }
  ~Forwarder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  UdpAddr addr() const { return addr_; }
  std::vector<ip::address> server_sources() {
    std::lock_guard lock(mu_);
    return sources_;
  }

 private:
  void run() {
    std::optional<sockaddr_in> client;
    // Bounded: 60 s of 20 ms polls at most, well past any test's own limit.
    for (int i = 0; i < 3000 && !stop_; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      std::uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      if (ntohs(from.sin_port) == server_.port()) {
        // QUIC packets have the fixed bit set; discovery's and STUN's do not.
        if (buf[0] & 0x40) {
          std::lock_guard lock(mu_);
          sources_.push_back(ip::address_v4(ntohl(from.sin_addr.s_addr)));
        }
        if (client) ::sendto(fd_, buf, n, 0, reinterpret_cast<sockaddr*>(&*client), sizeof(*client));
      } else {
        client = from;
        const sockaddr_in to = to_sockaddr(server_);
        ::sendto(fd_, buf, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      }
    }
  }

  UdpAddr server_;
  UdpAddr addr_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<ip::address> sources_;
  std::thread thread_;
};

TEST(SourceAddress, QuicPacketsLeaveFromTheAddressThePeerDialled) {
  Pair p;
  const UdpAddr dialled(ip::make_address("127.0.0.2"), loopback_of(*p.server).port());
  Forwarder fwd(dialled);
  auto accepted = p.accept_one();
  auto c = p.loop.run(p.client->connect(p.server->id(), test_relay(), fwd.addr(), "alpha"));
  ASSERT_TRUE(c) << text(c.error());
  auto s = accepted.get();
  ASSERT_TRUE(s) << text(s.error());

  // Stream data after the handshake: short-header packets take the same address.
  auto u = p.loop.run((*s)->open_uni());
  ASSERT_TRUE(u) << text(u.error());
  ASSERT_TRUE(p.loop.run(u->write_all(bytes("from the server"))).ok());
  ASSERT_TRUE(p.loop.run(u->finish()).ok());
  auto r = p.loop.run((*c)->accept_uni());
  ASSERT_TRUE(r) << text(r.error());
  auto got = p.loop.run(read_to_end(*r));
  ASSERT_TRUE(got) << text(got.error());
  EXPECT_EQ(*got, bytes("from the server"));

  const auto sources = fwd.server_sources();
  ASSERT_FALSE(sources.empty());
  for (const auto& a : sources) EXPECT_EQ(a, dialled.address()) << "a server packet left from " << a.to_string();
}

}  // namespace
}  // namespace vesk::test
