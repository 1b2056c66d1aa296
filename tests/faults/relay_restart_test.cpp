// The relay dies (SIGKILL) and comes back on the same port while a visitor talks to the host over a direct path:
// the relay only brings peers together, so the tunnel must not notice, and both peers must log in again by
// themselves.
#include <gtest/gtest.h>

#include "faults/fault_fixture.hpp"

namespace faults {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

TEST(RelayRestart, DirectTunnelKeepsFlowingAndBothPeersLogInAgain) {
  TempDir dir;
  const std::uint16_t relay_port = free_port();
  ASSERT_NE(relay_port, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(relay_port);
  auto relay = start_relay(listen, dir.path());
  ASSERT_TRUE(relay) << "relay did not start on " << listen;

  TcpService echo(TcpService::Mode::Echo);
  ASSERT_NE(echo.port(), 0);
  write_file(dir.file("host.toml"),
             host_config_text(dir, "http://" + listen + "/", {{"web", echo.port()}}));
  auto host = start_host(dir, dir.file("host.toml"), /*cli=*/true);
  ASSERT_FALSE(host.link.empty()) << host.process->err();
  ASSERT_TRUE(host.process->wait_for_err("已登录中继", START_WAIT)) << host.process->err();

  const std::uint16_t local = free_port();
  auto visitor = start_visitor(dir, "visitor", host.link, {"web=" + std::to_string(local)});
  ASSERT_TRUE(visitor->wait_for_err("自动 TCP 映射已生效", START_WAIT)) << visitor->err();
  ASSERT_TRUE(visitor->wait_for_err("P2P 直连路径已建立", START_WAIT)) << visitor->err();

  CheckedStream stream("", "127.0.0.1", local);
  ASSERT_TRUE(stream.connected()) << stream.error();
  ASSERT_TRUE(stream.exchange(4 * MiB, 4 * MiB)) << "before the restart: " << stream.error();

  // A second connection keeps a steady flow going across the kill, the outage and the new login.
  CheckedStream steady("", "127.0.0.1", local);
  ASSERT_TRUE(steady.connected()) << steady.error();
  std::atomic<bool> stop_steady{false}, steady_failed{false};
  std::thread steady_flow([&] {
    while (!stop_steady && !steady_failed)
      if (!steady.exchange(256 * 1024, 256 * 1024)) steady_failed = true;
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join_steady{stop_steady, steady_flow};
  ASSERT_TRUE(wait_until([&] { return steady.received() >= 1 * MiB || steady_failed; }, START_WAIT));

  relay->signal(SIGKILL);
  ASSERT_TRUE(relay->wait_exit(10s).has_value());
  relay.reset();
  ASSERT_TRUE(host.process->wait_for_err("与中继的连接已断开", START_WAIT)) << host.process->err();
  ASSERT_TRUE(visitor->wait_for_err("与中继的连接已断开", START_WAIT)) << visitor->err();

  // With no relay at all the tunnel still carries data.
  ASSERT_TRUE(stream.exchange(4 * MiB, 4 * MiB)) << "while the relay is down: " << stream.error();

  relay = start_relay(listen, dir.path());
  ASSERT_TRUE(relay) << "relay did not start again on " << listen;
  ASSERT_TRUE(wait_until([&] { return count(host.process->err(), "已登录中继") >= 2; }, START_WAIT))
      << host.process->err();
  ASSERT_TRUE(wait_until([&] { return count(visitor->err(), "已登录中继") >= 2; }, START_WAIT)) << visitor->err();

  host.process->write_stdin("status\n");
  ASSERT_TRUE(host.process->wait_for_out("Relay 状态: 已连接", START_WAIT)) << host.process->out();
  EXPECT_TRUE(host.process->wait_for_out("房主连接: 1 / ", 10s)) << host.process->out();

  ASSERT_TRUE(stream.exchange(4 * MiB, 4 * MiB)) << "after the restart: " << stream.error();
  stop_steady = true;
  steady_flow.join();
  EXPECT_FALSE(steady_failed) << steady.error();
  EXPECT_TRUE(steady.finish()) << steady.error();
  EXPECT_TRUE(stream.finish()) << stream.error();
  EXPECT_EQ(stream.received(), 12 * MiB);

  // The restarted relay brings new visitors to the host as before.
  const std::uint16_t second_local = free_port();
  auto second = start_visitor(dir, "second", host.link, {"web=" + std::to_string(second_local)});
  ASSERT_TRUE(second->wait_for_err("自动 TCP 映射已生效", START_WAIT)) << second->err();
  CheckedStream fresh("", "127.0.0.1", second_local);
  EXPECT_TRUE(fresh.exchange(1 * MiB, 1 * MiB) && fresh.finish()) << fresh.error();

  // One connection throughout: the first visitor never had to reconnect.
  EXPECT_EQ(visitor->err().find("访客连接已断开"), std::string::npos) << visitor->err();
  EXPECT_FALSE(host.process->wait_exit(0ms).has_value());
  EXPECT_FALSE(visitor->wait_exit(0ms).has_value());
  EXPECT_EQ(echo.bad_streams(), 0);
}

}  // namespace
}  // namespace faults
