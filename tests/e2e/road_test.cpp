// The main road with the real programs: a page fetched with curl and datagrams echoed through a visitor's local
// ports, and a visitor whose local ports are taken when it starts.
#include <future>

#include "e2e/e2e_fixture.hpp"

namespace e2e {
namespace {

class Road : public E2eTest {};

std::optional<std::string> curl(const std::string& url) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    ChildProcess c("/usr/bin/curl", {"-fsS", "--max-time", "10", url});
    auto status = c.wait_exit(20s);
    if (status == 0) return c.out();
    std::this_thread::sleep_for(500ms);
  }
  return std::nullopt;
}

TEST_F(Road, PageAndDatagramsGoThroughTheVisitorsPorts) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  HttpServer web("web");
  UdpEchoServer echo;
  const std::uint16_t web_local = free_port(), echo_local = free_port();
  ChildProcess& host = start_host({{"web", "tcp", web.port(), web_local, ""}, {"echo", "udp", echo.port(), echo_local, ""}});
  ASSERT_FALSE(HasFailure());
  Visitor v = start_visitor({"--client-config", dir_.file("credentials.toml")});
  ASSERT_TRUE(v.proc->wait_for_err(mapping_ready("TCP", web_local), READY)) << v.proc->err();
  ASSERT_TRUE(v.proc->wait_for_err(mapping_ready("UDP", echo_local), READY)) << v.proc->err();

  // The catalogue as the visitor logged it, in the host's order.
  const std::string err = v.proc->err();
  EXPECT_NE(err.find("已获取房主服务列表 services=2"), std::string::npos) << err;
  EXPECT_LT(err.find("房主服务 name=web protocol=TCP source_port=" + std::to_string(web.port()) +
                     " recommended_local_port=" + std::to_string(web_local) + " requires_password=false"),
            err.find("房主服务 name=echo protocol=UDP source_port=" + std::to_string(echo.port())));
  // Loopback peers find their direct path, and no relay fallback is offered without the flag.
  EXPECT_TRUE(v.proc->wait_for_err("P2P 直连路径已建立", READY)) << err;
  EXPECT_EQ(v.proc->out(), "");

  auto page = curl("http://127.0.0.1:" + std::to_string(web_local) + "/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, "web:/index.html");

  // Several larger transfers at once, each on its own stream, arrive whole and unchanged.
  std::vector<std::future<std::optional<std::string>>> transfers;
  for (int i = 0; i < 4; ++i) {
    transfers.push_back(std::async(std::launch::async, [&, i] {
      return http_get(web_local, "/bytes/" + std::to_string(300'000 + i), 30s);
    }));
  }
  for (int i = 0; i < 4; ++i) {
    auto body = transfers[i].get();
    ASSERT_TRUE(body.has_value()) << "transfer " << i;
    EXPECT_TRUE(*body == pattern(300'000 + i)) << "transfer " << i << " came back altered, " << body->size() << " bytes";
  }

  EXPECT_TRUE(udp_echo_roundtrip(echo_local, "ping through quillet"));
  EXPECT_TRUE(udp_echo_roundtrip(echo_local, std::string(1200, 'u')));
  // An empty datagram is a packet too.
  EXPECT_TRUE(udp_echo_roundtrip(echo_local, ""));

  // The host saw TCP streams on the direct path and one UDP session per sending socket.
  EXPECT_TRUE(host.wait_for_err("访客接入内部 TCP 服务", READY));
  EXPECT_NE(host.err().find("mode=P2P 直连"), std::string::npos) << host.err();
  EXPECT_TRUE(host.wait_for_err("访客接入内部 UDP 服务", READY));
  EXPECT_GE(echo.datagrams(), 3);
  // Nothing needed a password, so no credentials file was written.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("credentials.toml")));
}

TEST_F(Road, AReplyLongerThanTheTunnelCarriesNeverArrivesCutShort) {
  // Over IPv6 a service may answer with up to 65527 bytes, more than the tunnel carries.
  int service = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  if (service < 0 || ::bind(service, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (service >= 0) ::close(service);
    GTEST_SKIP() << "no ::1 on this machine";
  }
  socklen_t len = sizeof at;
  ::getsockname(service, reinterpret_cast<sockaddr*>(&at), &len);
  const std::uint16_t service_port = ntohs(at.sin6_port);
  // Each "big" gets the longest reply IPv6 allows, then a short one; anything else is echoed.
  std::atomic<bool> stop{false};
  std::thread server([&] {
    std::vector<char> buf(70000);
    const std::string longest(65527, 'x');
    while (!stop) {
      pollfd p{service, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in6 from{};
      socklen_t from_len = sizeof from;
      ssize_t n = ::recvfrom(service, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) continue;
      const std::string packet(buf.data(), static_cast<std::size_t>(n));
      auto* to = reinterpret_cast<sockaddr*>(&from);
      if (packet == "big") {
        ::sendto(service, longest.data(), longest.size(), 0, to, from_len);
        ::sendto(service, "after big", 9, 0, to, from_len);
      } else {
        ::sendto(service, packet.data(), packet.size(), 0, to, from_len);
      }
    }
  });
  struct Stop {
    std::atomic<bool>& stop;
    std::thread& server;
    int fd;
    ~Stop() {
      stop = true;
      server.join();
      ::close(fd);
    }
  } stopper{stop, server, service};

  ASSERT_NO_FATAL_FAILURE(start_relay());
  const std::uint16_t game_local = free_port();
  ChildProcess& host =
      start_host({{"game", "udp", service_port, game_local, ""}}, /*cli=*/false, "local_target_host = \"::1\"");
  ASSERT_FALSE(HasFailure());
  Visitor v = start_visitor({"--client-config", dir_.file("credentials.toml")});
  ASSERT_TRUE(v.proc->wait_for_err(mapping_ready("UDP", game_local), READY)) << v.proc->err();
  ASSERT_TRUE(udp_echo_roundtrip(game_local, "hello"));

  // Everything that comes back to the local program: the short reply, never a cut long one.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in mapping = loopback(game_local);
  std::vector<std::size_t> sizes;
  bool short_reply = false;
  for (int attempt = 0; attempt < 20 && !short_reply; ++attempt) {
    ::sendto(fd, "big", 3, 0, reinterpret_cast<sockaddr*>(&mapping), sizeof mapping);
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      std::vector<char> buf(70000);
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) continue;
      sizes.push_back(static_cast<std::size_t>(n));
      if (std::string(buf.data(), static_cast<std::size_t>(n)) == "after big") short_reply = true;
    }
  }
  ::close(fd);
  EXPECT_TRUE(short_reply);
  for (std::size_t n : sizes) EXPECT_EQ(n, 9u) << "a reply of " << n << " bytes reached the local program";
  EXPECT_TRUE(host.wait_for_err("本机 UDP 服务回包超过上限，已丢弃", READY)) << host.err();
  EXPECT_TRUE(udp_echo_roundtrip(game_local, "still served"));
}

TEST_F(Road, TakenLocalPortsAreRetriedUntilFreed) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  HttpServer web("web");
  UdpEchoServer echo;
  const std::uint16_t port = free_port();  // one port for a TCP and a UDP service

  // Another program holds the port for both kinds.
  int tcp_holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int udp_holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  ASSERT_EQ(::bind(tcp_holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(tcp_holder, 4), 0);
  ASSERT_EQ(::bind(udp_holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  start_host({{"web", "tcp", web.port(), port, ""}, {"echo", "udp", echo.port(), port, ""}});
  ASSERT_FALSE(HasFailure());
  Visitor v = start_visitor({"--client-config", dir_.file("credentials.toml")});
  const std::string bind_addr = "bind_addr=127.0.0.1:" + std::to_string(port) + " ";
  // One warning per kind every 2 s; the visitor keeps running.
  ASSERT_TRUE(v.proc->wait_for_err_count("绑定本地 TCP 映射失败，2 秒后重试 " + bind_addr, 2, READY)) << v.proc->err();
  ASSERT_TRUE(v.proc->wait_for_err_count("绑定本地 UDP 映射失败，2 秒后重试 " + bind_addr, 2, READY)) << v.proc->err();
  EXPECT_FALSE(v.proc->wait_exit(0ms).has_value());
  EXPECT_EQ(v.proc->count_in_err("映射已生效"), 0u);

  ::close(tcp_holder);
  ::close(udp_holder);
  // The next retry binds (within about 2 s, allowing for load).
  ASSERT_TRUE(v.proc->wait_for_err(mapping_ready("TCP", port), 20s)) << v.proc->err();
  ASSERT_TRUE(v.proc->wait_for_err(mapping_ready("UDP", port), 20s)) << v.proc->err();
  auto body = http_get_eventually(port, "/after");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "web:/after");
  EXPECT_TRUE(udp_echo_roundtrip(port, "freed"));
  EXPECT_FALSE(v.proc->wait_exit(0ms).has_value());
}

}  // namespace
}  // namespace e2e
