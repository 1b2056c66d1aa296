// What a visitor goes through when the other side goes away: a host killed and started again, a visitor killed and
// started again with the same key, and a host that evicts it from its console.
#include "e2e/e2e_fixture.hpp"

namespace e2e {
namespace {

class Resilience : public E2eTest {};

TEST_F(Resilience, VisitorReconnectsToARestartedHostAndKeepsItsPorts) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  HttpServer web("web");
  UdpEchoServer echo;
  const std::uint16_t web_local = free_port(), echo_local = free_port();
  const std::vector<ServiceSpec> services{{"web", "tcp", web.port(), web_local, ""},
                                          {"echo", "udp", echo.port(), echo_local, ""}};
  ChildProcess* host = &start_host(services);
  ASSERT_FALSE(HasFailure());
  Visitor v = start_visitor({"--client-config", dir_.file("credentials.toml")});
  ASSERT_TRUE(v.proc->wait_for_err(mapping_ready("TCP", web_local), READY)) << v.proc->err();
  ASSERT_TRUE(http_get_eventually(web_local, "/before").has_value());
  ASSERT_TRUE(udp_echo_roundtrip(echo_local, "before"));

  // The host dies without a word; the visitor learns of it only when the connection times out.
  host->signal(SIGKILL);
  ASSERT_TRUE(host->wait_exit(10s).has_value());
  // Meanwhile its local port still accepts connections (they end once forwarding fails).
  EXPECT_TRUE(tcp_port_accepts(web_local));
  ASSERT_TRUE(v.proc->wait_for_err("访客连接已断开，开始自动重连", 60s)) << v.proc->err();
  // While the host is away the supervisor retries with a growing delay.
  ASSERT_TRUE(v.proc->wait_for_err("访客自动重连失败，稍后重试", 60s)) << v.proc->err();
  EXPECT_NE(v.proc->err().find("retry_in_secs=1\n"), std::string::npos) << v.proc->err();
  EXPECT_TRUE(tcp_port_accepts(web_local));

  // The same key and configuration: the same share link, and the visitor finds it again.
  host = &start_host({});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(v.proc->wait_for_err("访客自动重连成功", 90s)) << v.proc->err();
  auto body = http_get_eventually(web_local, "/after");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "web:/after");
  EXPECT_TRUE(udp_echo_roundtrip(echo_local, "after"));
  // The listeners stayed up the whole time: each was bound once.
  EXPECT_EQ(v.proc->count_in_err(mapping_ready("TCP", web_local)), 1u);
  EXPECT_EQ(v.proc->count_in_err(mapping_ready("UDP", echo_local)), 1u);
  EXPECT_FALSE(v.proc->wait_exit(0ms).has_value());
}

TEST_F(Resilience, VisitorKilledAndStartedAgainWithItsKeyIsServedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  HttpServer web("web");
  const std::uint16_t web_local = free_port();
  ChildProcess& host = start_host({{"web", "tcp", web.port(), web_local, ""}});
  ASSERT_FALSE(HasFailure());
  // Killed without a word, so the host still holds its connection and direct path when the same identity returns
  // from another port.
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ChildProcess& v = spawn("visitor#" + std::to_string(run), QUILLET_P2P_BIN,
                            {"visitor", link_, "--key-path", dir_.file("visitor.key"), "--client-config",
                             dir_.file("credentials.toml")});
    ASSERT_TRUE(v.wait_for_err(mapping_ready("TCP", web_local), READY)) << v.err();
    auto body = http_get_eventually(web_local, "/run" + std::to_string(run));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "web:/run" + std::to_string(run));
    EXPECT_NE(v.err().find("P2P 直连路径已建立"), std::string::npos);
    v.signal(SIGKILL);
    ASSERT_TRUE(v.wait_exit(10s).has_value());
  }
  EXPECT_EQ(host.count_in_err("访客服务授权已更新"), 3u) << host.err();
}

TEST_F(Resilience, HostConsoleEvictionsReachTheVisitorWithTheirReason) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  HttpServer web("web");
  const std::uint16_t web_local = free_port();
  ChildProcess& host = start_host({{"web", "tcp", web.port(), web_local, ""}}, /*cli=*/true);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(host.wait_for_out("quillet-host> ", READY));
  Visitor v = start_visitor({"--client-config", dir_.file("credentials.toml")});
  const std::string id = visitor_id(*v.proc);
  ASSERT_TRUE(v.proc->wait_for_err(mapping_ready("TCP", web_local), READY)) << v.proc->err();
  ASSERT_TRUE(http_get_eventually(web_local, "/first").has_value());

  // Each eviction closes the visitor's connection with its own reason; the visitor reconnects and, on its next
  // request, is authorised and served again.
  struct Eviction {
    std::string command;
    std::string reply;
    std::string reason;
  };
  const Eviction evictions[] = {
      {"kick web", "已清退服务 web 的 1 个连接中的访客\n", "service access revoked by host"},
      {"kick-endpoint " + id, "已清退访客 " + id + " 的 1 个连接\n", "kicked by host"},
  };
  std::size_t round = 0;
  for (const auto& e : evictions) {
    SCOPED_TRACE(e.command);
    ++round;
    EXPECT_EQ(host_console(host, e.command), e.reply + "quillet-host> ");
    ASSERT_TRUE(v.proc->wait_for_err("closed by the peer with code 0: " + e.reason, READY)) << v.proc->err();
    ASSERT_TRUE(v.proc->wait_for_err_count("访客自动重连成功", round, READY)) << v.proc->err();
    auto body = http_get_eventually(web_local, "/after-" + std::to_string(round));
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "web:/after-" + std::to_string(round));
  }

  // block: written to the configuration, the connection closed, and every new attempt refused.
  EXPECT_EQ(host_console(host, "block " + id),
            "已将访客 " + id + " 加入黑名单，清退 1 个连接，已写回配置 " + host_config_path() + "\nquillet-host> ");
  EXPECT_NE(read_file(host_config_path()).find(id), std::string::npos);
  ASSERT_TRUE(v.proc->wait_for_err_count("closed by the peer with code 0: kicked by host", 2, READY)) << v.proc->err();
  ASSERT_TRUE(host.wait_for_err("访客已被房主列入黑名单，拒绝连接 visitor=" + id, READY)) << host.err();
  ASSERT_TRUE(v.proc->wait_for_err("访客自动重连失败，稍后重试", READY)) << v.proc->err();
  EXPECT_FALSE(http_get(web_local, "/blocked", 10s).has_value());
  // The listener stays up through it all.
  EXPECT_TRUE(tcp_port_accepts(web_local));

  // unblock: the next local connection (or the supervisor's next retry) gets in again.
  EXPECT_EQ(host_console(host, "unblock " + id),
            "已将访客 " + id + " 移出黑名单，已写回配置 " + host_config_path() + "\nquillet-host> ");
  auto body = http_get_eventually(web_local, "/after-unblock");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "web:/after-unblock");
  EXPECT_EQ(v.proc->count_in_err(mapping_ready("TCP", web_local)), 1u);
}

TEST_F(Resilience, RefusedVisitorsNameTheHostsReason) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  HttpServer web("web");
  const std::uint16_t web_local = free_port();
  ChildProcess& host = start_host({{"web", "tcp", web.port(), web_local, ""}}, /*cli=*/true);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(host.wait_for_out("quillet-host> ", READY));
  const std::vector<std::string> listing{"--list-services", "--client-config", dir_.file("credentials.toml")};
  Visitor friend_ = start_visitor(listing, "friend");
  ASSERT_EQ(friend_.proc->wait_exit(READY), 0) << friend_.proc->err();
  const std::string friend_id = visitor_id(*friend_.proc);

  // A running visitor: the first allow list entry shuts it out, then the block list; each retry says why.
  Visitor v = start_visitor({"--client-config", dir_.file("credentials.toml")});
  const std::string id = visitor_id(*v.proc);
  ASSERT_TRUE(v.proc->wait_for_err(mapping_ready("TCP", web_local), READY)) << v.proc->err();
  EXPECT_EQ(host_console(host, "allow " + friend_id).rfind("已将访客 " + friend_id + " 加入允许名单", 0), 0u);
  // The close may meet the attempt in its direct-path wait or, once the path is known, in its first request:
  // either way the reason ends the chain.
  ASSERT_TRUE(v.proc->wait_for_err(": visitor not allowed retry_in_secs=", READY)) << v.proc->err();
  EXPECT_EQ(host_console(host, "block " + id).rfind("已将访客 " + id + " 加入黑名单", 0), 0u);
  ASSERT_TRUE(v.proc->wait_for_err(": visitor blocked retry_in_secs=", 60s)) << v.proc->err();
  v.proc->signal(SIGKILL);
  ASSERT_TRUE(v.proc->wait_exit(10s).has_value());

  // A visitor that starts refused ends with the reason at the end of its error, the blocked one while the host
  // still holds a direct path to its run that was just killed.
  struct Case {
    std::string name;
    std::string reason;
  };
  const Case cases[] = {{"visitor", "visitor blocked"}, {"stranger", "visitor not allowed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Visitor refused = start_visitor(listing, c.name);
    ASSERT_EQ(refused.proc->wait_exit(READY), 1) << refused.proc->err();
    const std::string err = refused.proc->err();
    const auto report = err.find("Error: ");
    ASSERT_NE(report, std::string::npos) << err;
    EXPECT_NE(err.find("Caused by:", report), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason + "\n", report), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace e2e
