// A network where direct UDP between host and visitor never gets through, only the relay: a network namespace
// made by the test, its loopback the only interface, nftables dropping every UDP datagram between the peers' own
// sockets. Needs root and nftables (skipped otherwise). Also a visitor evicted while it waits there for a direct path.
#include <future>

#include "e2e/e2e_fixture.hpp"

namespace e2e {
namespace {

class RelayFallback : public E2eTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the relay-fallback test needs root (network namespace and nftables)";
    if (shell("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "the relay-fallback test needs nft (nftables)";
    netns_ = "qe2e-" + std::to_string(::getpid());
    shell("ip netns del " + netns_ + " 2>/dev/null");  // left behind by an earlier run with this pid
    if (shell("ip netns add " + netns_ + " 2>/dev/null") != 0) {
      netns_.clear();
      GTEST_SKIP() << "`ip netns add` failed: no network namespaces here";
    }
    made_netns_ = true;
    ASSERT_EQ(shell("ip -n " + netns_ + " link set lo up"), 0);
  }
  void TearDown() override {
    E2eTest::TearDown();  // the processes first, then their namespace
    if (made_netns_) shell("ip netns del " + netns_ + " 2>/dev/null");
  }

  // Drops UDP between the peers' own sockets: every datagram that neither goes to nor comes from the relay or one
  // of the `services` ports (UDP services and the visitors' UDP mappings) is dropped.
  void block_direct_udp(const std::vector<std::uint16_t>& services) {
    std::string ports = std::to_string(relay_port_);
    for (auto p : services) ports += ", " + std::to_string(p);
    const std::string rules = "table inet e2e {\\n chain out {\\n  type filter hook output priority filter;\\n"
                              "  udp sport != { " + ports + " } udp dport != { " + ports + " } drop\\n }\\n}\\n";
    ASSERT_EQ(shell("printf '" + rules + "' | ip netns exec " + netns_ + " nft -f -"), 0) << "nftables is needed";
  }

  // Runs `fn` on a thread inside the namespace (sockets it makes live there).
  template <class F>
  auto inside(F fn) {
    return std::async(std::launch::async, [this, fn] {
      NetnsScope scope(netns_);
      return fn();
    }).get();
  }

  bool made_netns_ = false;
};

TEST_F(RelayFallback, OnlyAnAllowedFallbackCarriesTrafficOverTheRelayAfterItsWait) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  HttpServer web("web", netns_);
  UdpEchoServer echo(netns_);
  const std::uint16_t strict_web = free_port(), strict_echo = free_port();
  const std::uint16_t loose_web = free_port(), loose_echo = free_port();
  ASSERT_NO_FATAL_FAILURE(block_direct_udp({echo.port(), strict_echo, loose_echo}));
  ChildProcess& host = start_host({{"web", "tcp", web.port(), strict_web, ""},
                                   {"echo", "udp", echo.port(), strict_echo, ""}});
  ASSERT_FALSE(HasFailure());

  // Both start together: one waits for a direct path without end, the other may fall back after 30 s.
  const auto started = std::chrono::steady_clock::now();
  Visitor strict = start_visitor({"--client-config", dir_.file("strict.toml")}, "strict");
  Visitor loose = start_visitor({"--allow-relay-fallback", "--map", "web=" + std::to_string(loose_web), "--map",
                                 "echo=" + std::to_string(loose_echo), "--client-config", dir_.file("loose.toml")},
                                "loose");
  ASSERT_TRUE(loose.proc->wait_for_out("当前连接模式: Relay 代理\n", 90s)) << loose.proc->err();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 29s) << "fell back before its direct-path wait was over";
  ASSERT_TRUE(loose.proc->wait_for_err(mapping_ready("TCP", loose_web), READY)) << loose.proc->err();
  EXPECT_EQ(loose.proc->err().find("P2P 直连路径已建立"), std::string::npos);

  // The fallback carries both kinds of traffic over the relay.
  auto body = inside([&] { return http_get_eventually(loose_web, "/relayed"); });
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "web:/relayed");
  EXPECT_TRUE(inside([&] { return udp_echo_roundtrip(loose_echo, "relayed"); }));
  EXPECT_TRUE(host.wait_for_err("mode=Relay 代理", READY)) << host.err();

  // The strict visitor is still waiting: no catalogue, no listener, nothing authorised or carried for it.
  EXPECT_FALSE(strict.proc->wait_exit(0ms).has_value()) << strict.proc->err();
  EXPECT_EQ(strict.proc->err().find("已获取房主服务列表"), std::string::npos) << strict.proc->err();
  EXPECT_EQ(strict.proc->out(), "");
  EXPECT_FALSE(inside([&] { return tcp_port_accepts(strict_web); }));
  EXPECT_EQ(host.count_in_err("访客服务授权已更新"), 1u) << host.err();
}

// The host evicts a visitor whose connection still waits for its direct path: the visitor says it was kicked, at
// its start as in a reconnect.
TEST_F(RelayFallback, AVisitorEvictedWhileItWaitsForItsDirectPathIsToldWhy) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  HttpServer web("web", netns_);
  const std::uint16_t strict_web = free_port(), loose_web = free_port();
  ASSERT_NO_FATAL_FAILURE(block_direct_udp({}));
  ChildProcess& host = start_host({{"web", "tcp", web.port(), strict_web, ""}}, /*cli=*/true);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(host.wait_for_out("quillet-host> ", READY));
  Visitor strict = start_visitor({"--client-config", dir_.file("strict.toml")}, "strict");
  Visitor loose = start_visitor({"--allow-relay-fallback", "--map", "web=" + std::to_string(loose_web),
                                 "--client-config", dir_.file("loose.toml")},
                                "loose");
  const std::string strict_id = visitor_id(*strict.proc), loose_id = visitor_id(*loose.proc);
  // The host logs a connection's arrival just before it registers it: asked again until the eviction finds it.
  const auto kick = [&](const std::string& id) {
    const std::string evicted = "已清退访客 " + id + " 的 1 个连接\nquillet-host> ";
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (host_console(host, "kick-endpoint " + id) == evicted) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };

  // At its start: the strict visitor waits without end, until the host evicts it.
  ASSERT_TRUE(host.wait_for_err("visitor=" + strict_id + " allow_relay_fallback=false", READY)) << host.err();
  ASSERT_TRUE(kick(strict_id));
  ASSERT_EQ(strict.proc->wait_exit(READY), 1) << strict.proc->err();
  const std::string err = strict.proc->err();
  EXPECT_NE(err.find("Caused by:"), std::string::npos) << err;
  EXPECT_NE(err.find("kicked by host\n"), std::string::npos) << err;

  // In a reconnect: the loose visitor runs over the relay, is evicted, and its next attempt is evicted too while
  // it waits.
  ASSERT_TRUE(loose.proc->wait_for_err(mapping_ready("TCP", loose_web), 90s)) << loose.proc->err();
  ASSERT_TRUE(kick(loose_id));
  ASSERT_TRUE(loose.proc->wait_for_err("访客连接已断开，开始自动重连", READY)) << loose.proc->err();
  ASSERT_TRUE(host.wait_for_err_count("visitor=" + loose_id + " allow_relay_fallback=true", 2, READY)) << host.err();
  ASSERT_TRUE(kick(loose_id));
  ASSERT_TRUE(loose.proc->wait_for_err("访客自动重连失败，稍后重试", READY)) << loose.proc->err();
  EXPECT_NE(loose.proc->err().find("error=房主直连建立失败: 连接在建立 P2P 直连前已关闭: kicked by host retry_in_secs=1"),
            std::string::npos)
      << loose.proc->err();
}

}  // namespace
}  // namespace e2e
