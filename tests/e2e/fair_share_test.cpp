// One visitor key against a host under a descriptor limit of 1024: a client of its own (one endpoint, as anyone
// with the share link can write) opens seventeen connections with 63 TCP streams each, more than the host has
// descriptors. The host refuses the key's streams past its share, and another visitor's stream and the console's
// `add` still work.
#include <sys/resource.h>

#include "e2e_fixture.hpp"
#include "endpoint/endpoint.hpp"
#include "forwarding/framing.hpp"
#include "protocol/protocol.hpp"
#include "vesk/loop.hpp"

namespace e2e {
namespace {

// A local TCP service that accepts and holds every connection until the test ends.
class HoldServer {
 public:
  HoldServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4096);
    port_ = bound_port(fd_);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) < 0 || stop_) return;
        if (!(p.revents & POLLIN)) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~HoldServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  HoldServer(const HoldServer&) = delete;
  HoldServer& operator=(const HoldServer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> held_;
  std::thread thread_;
};

class FairShare : public E2eTest {};

TEST_F(FairShare, OneKeyCannotTakeTheDescriptorsOfOthersOrOfTheConsole) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur != RLIM_INFINITY && own.rlim_cur < 4096) GTEST_SKIP() << "the test itself needs the descriptors";
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";

  HoldServer hold;
  HttpServer web("web");
  start_relay();
  const std::uint16_t web_local = free_port();
  write_file(host_config_path(), host_config_text({{"hold", "tcp", hold.port(), free_port(), ""},
                                                   {"web", "tcp", web.port(), web_local, ""}}));
  // The limit a host gets from a shell whose hard limit is 1024 too: raising the soft one gains nothing.
  ChildProcess& host = spawn("host", "/usr/bin/prlimit",
                             {"--nofile=1024:1024", QUILLET_P2P_BIN, "host", "-c", host_config_path(), "--cli"});
  host_ = &host;
  ASSERT_TRUE(host.wait_for_err("已登录中继", READY)) << host.err();
  ASSERT_TRUE(host.wait_for_out("quillet-host> ", READY));
  link_ = log_field(host.err(), "房主分享链接已生成", "invite");

  // One endpoint, one key, seventeen connections.
  constexpr int kConnections = 17;
  constexpr int kStreams = 63;
  vesk::test::Loop loop;
  const auto host_id = *vesk::EndpointId::parse(log_field(host.err(), "房主身份已加载", "endpoint_id"));
  const auto relay = *vesk::RelayUrl::parse(relay_url());
  auto greedy = *vesk::Endpoint::bind(loop.ex(), vesk::SecretKey::generate(), relay,
                                      {std::string(quillet::protocol::TUNNEL_ALPN)},
                                      quillet::endpoint::tunnel_transport_config());
  struct Held {
    vesk::ConnectionPtr connection;
    std::vector<vesk::BiStream> streams;
  };
  std::vector<Held> held(kConnections);
  const std::uint16_t hold_port = hold.port();
  for (auto& h : held) {
    auto opened = loop.run(
        [](vesk::EndpointPtr ep, vesk::EndpointId host_id, vesk::RelayUrl relay, std::uint16_t port,
           Held& h) -> boost::asio::awaitable<std::string> {
          auto c = co_await ep->connect(host_id, relay, std::nullopt, std::string(quillet::protocol::TUNNEL_ALPN));
          if (!c) co_return c.error().full();
          h.connection = *c;
          auto control = co_await h.connection->open_bi();
          if (!control) co_return control.error().full();
          std::vector<quillet::protocol::ServiceCredential> creds{{"hold", ""}};
          auto request = quillet::protocol::TunnelControlRequest::authorize_services(std::move(creds));
          if (auto w = co_await quillet::protocol::write_control_frame(control->send, request); !w) co_return "write";
          auto answer = co_await quillet::protocol::read_control_frame<quillet::protocol::TunnelControlResponse>(
              control->recv);
          if (!answer || !*answer || !(*answer)->ok) co_return "not authorised";
          h.streams.push_back(std::move(*control));
          const auto header = quillet::forwarding::TcpStreamHeader{port}.encode();
          for (int s = 0; s < kStreams; ++s) {
            auto bi = co_await h.connection->open_bi();
            if (!bi) co_return bi.error().full();
            if (auto w = co_await bi->send.write_all(header); !w) co_return w.error().full();
            h.streams.push_back(std::move(*bi));
          }
          co_return "";
        }(greedy, host_id, relay, hold_port, h),
        READY);
    ASSERT_EQ(opened, "");
  }

  // Every stream is either served or refused: the key gets three quarters of the 896 descriptors left to visitors.
  auto count = [&](const std::string& needle) {
    const std::string err = host.err();
    std::size_t n = 0;
    for (auto at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) ++n;
    return n;
  };
  const std::size_t total = kConnections * kStreams;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto settled = [&] { return count("访客接入内部 TCP 服务") + count("内部 TCP 服务连接结束"); };
  while (settled() < total && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(settled(), total) << tail(host.err());
  EXPECT_EQ(count("访客接入内部 TCP 服务"), 672u);
  EXPECT_EQ(count("reason=房主可用的文件描述符不足"), total - 672u);

  // Another visitor is still served, and the console can still write its configuration.
  Visitor other = start_visitor({"--service", "web"}, "other");
  ASSERT_TRUE(other.proc->wait_for_err(mapping_ready("TCP", web_local), READY)) << other.proc->err();
  auto body = http_get_eventually(web_local, "/still");
  ASSERT_TRUE(body.has_value()) << tail(host.err());
  EXPECT_EQ(*body, "web:/still");
  const std::string reply = host_console(host, "add extra tcp 7000");
  EXPECT_NE(reply.find("已创建服务 extra"), std::string::npos) << reply;
  EXPECT_EQ(host.err().find("Too many open files"), std::string::npos) << tail(host.err());
  loop.run([](vesk::EndpointPtr ep) -> boost::asio::awaitable<void> { co_await ep->close(); }(greedy));
}

}  // namespace
}  // namespace e2e
