// A running visitor while the host's console removes or changes services under it: the rest keeps working, the
// visitor lets go of what the host no longer offers as it was, and a refresh follows what changed.
#include "e2e/e2e_fixture.hpp"

namespace e2e {
namespace {

class ServiceChanges : public E2eTest {
 protected:
  // Fetches through the local port, each with a short limit; how many came back with the expected body.
  static int fetches(std::uint16_t port, const std::string& expected_prefix, int count) {
    int ok = 0;
    for (int i = 0; i < count; ++i) {
      const std::string path = "/f" + std::to_string(i);
      auto body = http_get(port, path, 5s);
      if (body && *body == expected_prefix + path) ++ok;
    }
    return ok;
  }
  static std::size_t reconnects(ChildProcess& visitor) { return visitor.count_in_err("访客连接已断开，开始自动重连"); }

  // web moves to another source port on the host while the visitor, with `options`, maps web and extra: the
  // visitor's next use of web learns it from the host's acceptance and follows on the same local port, with no
  // stream sent to the old port and extra left untouched.
  struct Moved {
    ChildProcess* visitor = nullptr;
    std::uint16_t source_port = 0;
    std::uint16_t local_port = 0;
  };
  void web_moves_under(std::vector<std::string> options, const std::string& ready, Moved& out) {
    ASSERT_NO_FATAL_FAILURE(start_relay());
    HttpServer web("web"), moved("moved"), extra("extra");
    const std::uint16_t web_local = free_port(), extra_local = free_port();
    ChildProcess& host = start_host({{"web", "tcp", web.port(), web_local, ""},
                                     {"extra", "tcp", extra.port(), extra_local, ""}},
                                    /*cli=*/true);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(host.wait_for_out("quillet-host> ", READY));
    options.insert(options.end(), {"--client-config", dir_.file("credentials.toml")});
    Visitor v = start_visitor(options);
    ChildProcess& vis = *v.proc;
    out = Moved{&vis, moved.port(), web_local};
    ASSERT_TRUE(ready.empty() || vis.wait_for_out(ready, READY)) << vis.err();
    ASSERT_TRUE(http_get_eventually(web_local, "/before").has_value()) << vis.err();
    ASSERT_TRUE(http_get_eventually(extra_local, "/before").has_value()) << vis.err();

    (void)host_console(host, "remove web");
    (void)host_console(host, "add web tcp " + std::to_string(moved.port()) + " " + std::to_string(web_local));
    ASSERT_TRUE(vis.wait_for_err_count("访客自动重连成功", 1, READY)) << vis.err();
    auto body = http_get_eventually(web_local, "/after");
    ASSERT_TRUE(body.has_value()) << vis.err();
    EXPECT_EQ(*body, "moved:/after");
    EXPECT_EQ(fetches(web_local, "moved:", 10), 10) << vis.err();
    EXPECT_EQ(fetches(extra_local, "extra:", 3), 3) << vis.err();
    EXPECT_EQ(vis.count_in_err("房主已更改服务，已在原本地端口随之更新映射 services=web\n"), 1u) << vis.err();
    EXPECT_EQ(vis.count_in_err("已自动脱离"), 0u) << vis.err();
    EXPECT_EQ(host.count_in_err("未暴露 TCP 端口"), 0u) << host.err();
    EXPECT_EQ(vis.count_in_err(mapping_ready("TCP", web_local) + "target_port=" + std::to_string(moved.port())), 1u)
        << vis.err();
    EXPECT_EQ(vis.count_in_err(mapping_ready("TCP", extra_local)), 1u) << "extra's listener was never restarted";
  }
};

TEST_F(ServiceChanges, NormalVisitorFollowsAServiceMovedToAnotherSourcePort) {
  Moved moved;
  ASSERT_NO_FATAL_FAILURE(web_moves_under({}, "", moved));
  EXPECT_EQ(reconnects(*moved.visitor), 1u) << moved.visitor->err();
}

TEST_F(ServiceChanges, ConsoleVisitorFollowsAServiceMovedToAnotherSourcePort) {
  Moved moved;
  ASSERT_NO_FATAL_FAILURE(web_moves_under({"--cli", "--service", "web", "--service", "extra"}, "quillet> ", moved));
  ChildProcess& vis = *moved.visitor;
  // ls tells where web is served now, without a refresh.
  const std::string reply = console(vis, "ls");
  EXPECT_NE(reply.find("\nweb\tTCP\t" + std::to_string(moved.source_port) + "\t" +
                       std::to_string(moved.local_port) + "\tnone\tattached\n"),
            std::string::npos)
      << reply;
  vis.write_stdin("quit\n");
  EXPECT_EQ(vis.wait_exit(READY), 0) << vis.err();
}

TEST_F(ServiceChanges, NormalVisitorFollowsAUdpServiceMovedToAnotherSourcePort) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  UdpEchoServer echo, moved;
  const std::uint16_t echo_local = free_port();
  ChildProcess& host = start_host({{"echo", "udp", echo.port(), echo_local, ""}}, /*cli=*/true);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(host.wait_for_out("quillet-host> ", READY));
  Visitor v = start_visitor({"--client-config", dir_.file("credentials.toml")});
  ChildProcess& vis = *v.proc;
  ASSERT_TRUE(udp_echo_roundtrip(echo_local, "before")) << vis.err();

  (void)host_console(host, "remove echo");
  (void)host_console(host, "add echo udp " + std::to_string(moved.port()) + " " + std::to_string(echo_local));
  ASSERT_TRUE(vis.wait_for_err_count("访客自动重连成功", 1, READY)) << vis.err();
  ASSERT_TRUE(udp_echo_roundtrip(echo_local, "after")) << vis.err();
  EXPECT_TRUE(vis.wait_for_err("房主已更改服务，已在原本地端口随之更新映射 services=echo\n", READY)) << vis.err();
  EXPECT_TRUE(vis.wait_for_err(mapping_ready("UDP", echo_local) + "target_port=" + std::to_string(moved.port()),
                               READY))
      << vis.err();
}

TEST_F(ServiceChanges, NormalVisitorDropsWhatTheHostRemovedOrProtectedAndServesTheRest) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  HttpServer web("web"), extra("extra"), spare("spare"), locked("locked");
  UdpEchoServer echo;
  const std::uint16_t web_local = free_port(), extra_local = free_port(), spare_local = free_port(),
                      locked_local = free_port(), echo_local = free_port();
  ChildProcess& host = start_host({{"web", "tcp", web.port(), web_local, ""},
                                   {"extra", "tcp", extra.port(), extra_local, ""},
                                   {"spare", "tcp", spare.port(), spare_local, ""},
                                   {"locked", "tcp", locked.port(), locked_local, "old"},
                                   {"echo", "udp", echo.port(), echo_local, ""}},
                                  /*cli=*/true);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(host.wait_for_out("quillet-host> ", READY));
  Visitor v = start_visitor({"--password", "locked=old", "--client-config", dir_.file("credentials.toml")});
  ChildProcess& vis = *v.proc;
  ASSERT_TRUE(vis.wait_for_err(mapping_ready("TCP", spare_local), READY)) << vis.err();
  ASSERT_TRUE(http_get_eventually(web_local, "/before").has_value());
  ASSERT_TRUE(http_get_eventually(extra_local, "/before").has_value());
  ASSERT_TRUE(udp_echo_roundtrip(echo_local, "before"));

  // One service removed outright; one offered again behind a password the visitor does not have; one offered again
  // with the same fields and a new password, which the visitor's old one no longer opens.
  struct Change {
    std::vector<std::string> commands;
    std::string gone;
    std::uint16_t gone_local;
  };
  const Change changes[] = {
      {{"remove extra"}, "extra", extra_local},
      {{"remove spare", "add spare tcp " + std::to_string(spare.port()) + " " + std::to_string(spare_local) +
                            " hunter2"},
       "spare", spare_local},
      {{"remove locked", "add locked tcp " + std::to_string(locked.port()) + " " + std::to_string(locked_local) +
                             " new"},
       "locked", locked_local},
  };
  std::size_t round = 0;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.gone);
    ++round;
    for (const std::string& command : change.commands) (void)host_console(host, command);
    ASSERT_TRUE(vis.wait_for_err_count("访客自动重连成功", round, READY)) << vis.err();
    const std::size_t reconnects_before = reconnects(vis);
    EXPECT_EQ(fetches(web_local, "web:", 10), 10) << vis.err();
    EXPECT_TRUE(udp_echo_roundtrip(echo_local, "after-" + change.gone));
    ASSERT_TRUE(vis.wait_for_err("房主已移除或更改服务，已自动脱离 services=" + change.gone + "\n", READY))
        << vis.err();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(reconnects(vis), reconnects_before) << "no reconnect loop\n" << vis.err();
    EXPECT_FALSE(tcp_port_accepts(change.gone_local)) << "the dropped service's listener is stopped";
  }
  EXPECT_EQ(vis.count_in_err("房主已移除或更改服务，已自动脱离"), 3u) << vis.err();
  // The listeners of what stayed were never restarted.
  EXPECT_EQ(vis.count_in_err(mapping_ready("TCP", web_local)), 1u);
  EXPECT_EQ(vis.count_in_err(mapping_ready("UDP", echo_local)), 1u);
  EXPECT_FALSE(vis.wait_exit(0ms).has_value());
}

TEST_F(ServiceChanges, ConsoleVisitorLetsGoOfARemovedServiceAndRefreshFollowsAChangedOne) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  HttpServer web("web"), moved_web("moved"), extra("extra");
  const std::uint16_t web_local = free_port(), extra_local = free_port();
  ChildProcess& host = start_host({{"web", "tcp", web.port(), web_local, ""},
                                   {"extra", "tcp", extra.port(), extra_local, ""}},
                                  /*cli=*/true);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(host.wait_for_out("quillet-host> ", READY));
  Visitor v = start_visitor(
      {"--cli", "--service", "web", "--service", "extra", "--client-config", dir_.file("credentials.toml")});
  ChildProcess& vis = *v.proc;
  ASSERT_TRUE(vis.wait_for_out("quillet> ", READY)) << vis.err();
  ASSERT_TRUE(http_get_eventually(web_local, "/before").has_value());
  ASSERT_TRUE(http_get_eventually(extra_local, "/before").has_value());

  // A removal while the console waits for a line: the next use of web meets the refusal, and the console detaches
  // extra on its own.
  (void)host_console(host, "remove extra");
  ASSERT_TRUE(vis.wait_for_err_count("访客自动重连成功", 1, READY)) << vis.err();
  const std::size_t reconnects_before = reconnects(vis);
  EXPECT_EQ(fetches(web_local, "web:", 10), 10) << vis.err();
  ASSERT_TRUE(vis.wait_for_err("房主已移除或更改服务，已自动脱离 services=extra\n", READY)) << vis.err();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(reconnects(vis), reconnects_before) << "no reconnect loop\n" << vis.err();
  EXPECT_FALSE(tcp_port_accepts(extra_local));
  std::string reply = console(vis, "ls");
  EXPECT_EQ(reply, "NAME\tPROTOCOL\tSOURCE\tLOCAL\tPASSWORD\tSTATUS\nweb\tTCP\t" + std::to_string(web.port()) + "\t" +
                       std::to_string(web_local) + "\tnone\tattached\nquillet> ");
  EXPECT_NE(console(vis, "status").find("已附加服务: 1\n活动本地映射: 1\n"), std::string::npos);

  // web now served from another port: refresh moves the attachment there and keeps its local port.
  (void)host_console(host, "remove web");
  (void)host_console(host, "add web tcp " + std::to_string(moved_web.port()) + " " + std::to_string(web_local));
  ASSERT_TRUE(vis.wait_for_err_count("访客自动重连成功", 2, READY)) << vis.err();
  reply = console(vis, "refresh");
  EXPECT_EQ(reply, "服务 web 已随房主的更改更新: TCP 源端口 " + std::to_string(moved_web.port()) +
                       "，无密码，本地端口 127.0.0.1:" + std::to_string(web_local) +
                       " 不变\nNAME\tPROTOCOL\tSOURCE\tLOCAL\tPASSWORD\tSTATUS\nweb\tTCP\t" +
                       std::to_string(moved_web.port()) + "\t" + std::to_string(web_local) +
                       "\tnone\tattached\nquillet> ");
  auto body = http_get_eventually(web_local, "/after");
  ASSERT_TRUE(body.has_value()) << vis.err();
  EXPECT_EQ(*body, "moved:/after");
  EXPECT_EQ(host.count_in_err("未暴露 TCP 端口"), 0u) << host.err();

  vis.write_stdin("quit\n");
  EXPECT_EQ(vis.wait_exit(READY), 0) << vis.err();
}

}  // namespace
}  // namespace e2e
