// Both consoles driven through the programs' real standard input: the visitor lists, attaches, detaches and
// remaps; the host removes a service, and the visitor's refresh lets go of it.
#include "e2e/e2e_fixture.hpp"

namespace e2e {
namespace {

class Consoles : public E2eTest {};

TEST_F(Consoles, VisitorConsoleFollowsItsCommandsAndTheHostsRemoval) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  HttpServer web("web"), extra("extra"), secret("secret");
  UdpEchoServer echo;
  const std::uint16_t web_local = free_port(), extra_local = free_port(), secret_local = free_port(),
                      echo_local = free_port();
  ChildProcess& host = start_host({{"web", "tcp", web.port(), web_local, ""},
                                   {"extra", "tcp", extra.port(), extra_local, ""},
                                   {"secret", "tcp", secret.port(), secret_local, "pw"},
                                   {"echo", "udp", echo.port(), echo_local, ""}},
                                  /*cli=*/true);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(host.wait_for_out("quillet-host> ", READY));
  const std::string host_id = log_field(host.err(), "房主身份已加载", "endpoint_id");
  Visitor v = start_visitor({"--cli", "--password", "secret=pw", "--client-config", dir_.file("credentials.toml")});
  ChildProcess& vis = *v.proc;
  // Four services and none named: nothing is attached at start.
  ASSERT_TRUE(vis.wait_for_out("quillet> ", READY)) << vis.err();
  EXPECT_EQ(vis.out().rfind("可用命令:\n", 0), 0u) << vis.out();

  auto row = [](const std::string& name, const char* proto, std::uint16_t source, std::uint16_t local,
                const char* password, const char* status) {
    return name + "\t" + proto + "\t" + std::to_string(source) + "\t" + std::to_string(local) + "\t" + password +
           "\t" + status + "\n";
  };
  std::string reply = console(vis, "ls");
  EXPECT_EQ(reply, "NAME\tPROTOCOL\tSOURCE\tLOCAL\tPASSWORD\tSTATUS\n" +
                       row("web", "TCP", web.port(), web_local, "none", "detached") +
                       row("extra", "TCP", extra.port(), extra_local, "none", "detached") +
                       row("secret", "TCP", secret.port(), secret_local, "required", "detached") +
                       row("echo", "UDP", echo.port(), echo_local, "none", "detached") + "quillet> ");
  reply = console(vis, "status");
  EXPECT_EQ(reply, "房主: " + host_id + "\nRelay: " + relay_url() +
                       "\n当前连接模式: P2P 直连\nRelay 回退: 未允许\n已附加服务: 0\n活动本地映射: 0\nquillet> ");

  // attach: a service without a password, one whose password came from the command line, and one at a port given
  // in the command.
  const std::uint16_t echo_port = free_port();
  EXPECT_EQ(console(vis, "attach web"), "已附加服务 web -> 127.0.0.1:" + std::to_string(web_local) + "\nquillet> ");
  EXPECT_EQ(console(vis, "attach secret"),
            "已附加服务 secret -> 127.0.0.1:" + std::to_string(secret_local) + "\nquillet> ");
  EXPECT_EQ(console(vis, "attach echo " + std::to_string(echo_port)),
            "已附加服务 echo -> 127.0.0.1:" + std::to_string(echo_port) + "\nquillet> ");
  EXPECT_EQ(console(vis, "attach extra"), "已附加服务 extra -> 127.0.0.1:" + std::to_string(extra_local) + "\nquillet> ");
  EXPECT_NE(console(vis, "attach web").find("错误: 服务 web 已附加，可使用 remap web <本地端口> 修改端口\n"),
            std::string::npos);
  ASSERT_TRUE(http_get_eventually(web_local, "/a").has_value());
  ASSERT_TRUE(http_get_eventually(secret_local, "/s").has_value());
  EXPECT_TRUE(udp_echo_roundtrip(echo_port, "console"));
  EXPECT_NE(console(vis, "status").find("已附加服务: 4\n活动本地映射: 4\n"), std::string::npos);
  // Only the password-protected service left a password behind.
  const std::string saved = read_file(dir_.file("credentials.toml"));
  EXPECT_NE(saved.find("secret"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("web"), std::string::npos) << saved;

  // remap to a free port moves the listener; onto another attachment's port it fails and keeps the old one.
  const std::uint16_t moved = free_port();
  EXPECT_EQ(console(vis, "remap web " + std::to_string(moved)),
            "已将服务 web 重新映射到 127.0.0.1:" + std::to_string(moved) + "\nquillet> ");
  ASSERT_TRUE(vis.wait_for_err(mapping_ready("TCP", moved), READY)) << vis.err();
  auto body = http_get_eventually(moved, "/moved");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "web:/moved");
  EXPECT_FALSE(tcp_port_accepts(web_local));
  reply = console(vis, "remap web " + std::to_string(secret_local));
  EXPECT_NE(reply.find("错误: 服务 secret 与 web 的本地 TCP 端口 " + std::to_string(secret_local) +
                       " 冲突，请使用 remap 或 --map 指定不同端口\n"),
            std::string::npos)
      << reply;
  EXPECT_NE(console(vis, "ls").find(row("web", "TCP", web.port(), moved, "none", "attached")), std::string::npos);
  EXPECT_TRUE(http_get_eventually(moved, "/still").has_value());
  EXPECT_NE(console(vis, "remap nope 1000").find("错误: 服务 nope 尚未附加，请先使用 attach nope\n"), std::string::npos);

  // detach stops the mapping (the port can be bound again) and is refused for what is not attached.
  EXPECT_EQ(console(vis, "detach echo"), "已脱离服务 echo\nquillet> ");
  {
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(echo_port);
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the detached UDP port is still held";
    ::close(probe);
  }
  EXPECT_NE(console(vis, "detach echo").find("错误: 服务 echo 尚未附加\n"), std::string::npos);

  // The host removes an attached service from its console: the file loses it and its users are closed.
  reply = host_console(host, "remove extra");
  EXPECT_NE(reply.find("已移除服务 extra，清退 1 个连接中的访客，已写回配置 " + host_config_path()), std::string::npos)
      << reply;
  EXPECT_EQ(read_file(host_config_path()).find("name = \"extra\""), std::string::npos);
  ASSERT_TRUE(vis.wait_for_err("service access revoked by host", READY)) << vis.err();
  ASSERT_TRUE(vis.wait_for_err("访客自动重连成功", READY)) << vis.err();
  // refresh drops the removed service and re-authorises the rest.
  reply = console(vis, "refresh");
  EXPECT_NE(reply.find("房主已移除服务，已自动脱离: extra\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("extra\t"), std::string::npos) << reply;
  EXPECT_NE(reply.find(row("secret", "TCP", secret.port(), secret_local, "required", "attached")), std::string::npos);
  EXPECT_FALSE(tcp_port_accepts(extra_local));
  body = http_get_eventually(moved, "/refreshed");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "web:/refreshed");
  EXPECT_TRUE(http_get_eventually(secret_local, "/refreshed").has_value());
  EXPECT_NE(console(vis, "status").find("已附加服务: 2\n活动本地映射: 2\n"), std::string::npos);

  // Quitting is not losing the host: no reconnect starts or fails on the way out.
  const auto reconnect_lines = [&] {
    const std::string err = vis.err();
    std::size_t n = 0;
    for (const char* text : {"访客连接已断开，开始自动重连", "访客自动重连失败"})
      for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  };
  const std::size_t before_quit = reconnect_lines();
  vis.write_stdin("quit\n");
  EXPECT_EQ(vis.wait_exit(READY), 0) << vis.err();
  EXPECT_EQ(reconnect_lines(), before_quit) << vis.err();
  host.close_stdin();  // end of input ends the host console and the host
  EXPECT_EQ(host.wait_exit(READY), 0) << host.err();
}

}  // namespace
}  // namespace e2e
