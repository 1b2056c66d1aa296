#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "visitor/run_fixture.hpp"

namespace {

using namespace visitor_test;
using asio::ip::tcp;

class RunTest : public RunFixture {
 protected:
  std::uint16_t free_tcp_port() {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
  }
  // One local TCP client through the mapping at `port`; what the host's echo sent back before the end.
  std::string echo_through(std::uint16_t port, const std::string& text) {
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(client, asio::buffer(text));
    client.shutdown(tcp::socket::shutdown_send);
    std::string got;
    bool done = false;
    std::array<char, 64> buf{};
    std::function<void()> read_more = [&] {
      client.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
        got.append(buf.data(), n);
        if (ec) {
          done = true;
        } else {
          read_more();
        }
      });
    };
    read_more();
    EXPECT_TRUE(run_until(io, [&] { return done; }));
    return got;
  }
};

TEST_F(RunTest, ListModeLogsTheCatalogueAndReturns) {
  auto o = options(false);
  o.list_services = true;
  o.allow_relay_fallback = true;
  start(std::move(o));
  ASSERT_TRUE(finished());
  ASSERT_TRUE(result && result->ok()) << result->error().full();
  EXPECT_EQ(output->text(), "当前连接模式: P2P 直连\n");
  EXPECT_EQ(logs.count("访客节点已启动，正在通过 Relay 会合并等待 P2P 直连 local_endpoint_id=" + visitor_id().to_string() +
                       " host_endpoint_id=" + host_id().to_string() + " relay=http://127.0.0.1:3340/"),
            1u);
  EXPECT_EQ(logs.count("已获取房主服务列表 services=4"), 1u);
  EXPECT_EQ(logs.count("房主服务 name=db protocol=TCP source_port=5432 recommended_local_port=15432 requires_password=true"), 1u);
  EXPECT_EQ(logs.count("房主服务 name=game protocol=Both"), 1u);
  EXPECT_TRUE(host->authorizations().empty());
  EXPECT_TRUE(recorder.events().empty());
  // No supervisor runs: a loss now is not followed by a reconnect.
  dialer->links().back()->close(vesk::CloseReason::Kind::ApplicationClosed, 0, "kicked by host");
  run_for(io, std::chrono::milliseconds(30));
  EXPECT_EQ(logs.count("访客连接已断开"), 0u);
}

TEST_F(RunTest, WithoutRelayFallbackNothingIsPrinted) {
  auto o = options(false);
  o.list_services = true;
  start(std::move(o));
  ASSERT_TRUE(finished());
  EXPECT_TRUE(result && result->ok());
  EXPECT_EQ(output->text(), "");
  EXPECT_EQ(dialer->alpns().front(), "/quillet-p2p-tunnel/forward/4");
}

TEST_F(RunTest, AFirstFetchThatFailsEndsTheRun) {
  dialer->fail_connects = 1;
  start(options(false));
  ASSERT_TRUE(finished());
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().full(), "relay unreachable");
  EXPECT_EQ(dialer->attempts.load(), 1) << "no retry at start";
}

TEST_F(RunTest, NormalModeAuthorisesSavesMapsAndStaysUp) {
  auto o = options(false);
  o.passwords = {{"db", "secret"}, {"web", "unneeded"}};
  o.port_overrides = {{"dns", 5353}};
  start(std::move(o));
  ASSERT_TRUE(run_until(io, [&] { return recorder.running().size() == 5; }));
  ASSERT_EQ(host->authorizations().size(), 1u);
  EXPECT_EQ(host->authorizations()[0],
            (std::vector<ServiceCredential>{{"web", ""}, {"db", "secret"}, {"game", ""}, {"dns", ""}}));
  EXPECT_EQ(recorder.running(), (std::set<std::string>{"tcp:18080->8080", "tcp:15432->5432", "tcp:27015->27015",
                                                       "udp:27015->27015", "udp:5353->53"}));
  EXPECT_EQ(saved().servers.at(0).services, (std::vector<ServiceCredential>{{"db", "secret"}}));
  ASSERT_EQ(saved().servers.at(0).relay_url, relay_url());
  run_for(io, std::chrono::milliseconds(30));
  EXPECT_FALSE(task.is_finished()) << "normal mode never returns";

  // Losing the connection leaves the listeners up and reconnects.
  dialer->links().back()->close(vesk::CloseReason::Kind::ApplicationClosed, 0, "kicked by host");
  ASSERT_TRUE(run_until(io, [&] { return logs.count("访客自动重连成功") == 1; }));
  EXPECT_EQ(recorder.running().size(), 5u);
}

TEST_F(RunTest, NormalModeSelectionErrorsEndTheRun) {
  auto o = options(false);
  o.services = {"db"};
  start(std::move(o));
  ASSERT_TRUE(finished());
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().full(), "服务 db 需要密码，请使用 --password db=<密码> 或 --password-file db=<路径>");
  EXPECT_TRUE(host->authorizations().empty());
}

TEST_F(RunTest, ARefusedAuthorisationAtStartEndsTheRunAndSavesNothing) {
  auto o = options(false);
  o.services = {"db"};
  o.passwords = {{"db", "wrong"}};
  start(std::move(o));
  ASSERT_TRUE(finished());
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().full(), "房主拒绝所选服务: 服务 db 密码无效");
  EXPECT_FALSE(fs::exists(credentials_path()));
  EXPECT_TRUE(recorder.events().empty());
}

// The whole road with a real listener: console attach, a local TCP client, the tunnel, the host's echo.
TEST_F(RunTest, AnAttachedServiceCarriesALocalConnection) {
  real_listeners = true;
  const std::uint16_t port = free_tcp_port();
  start(options(true));
  console_start();
  EXPECT_EQ(command("attach web " + std::to_string(port)), "已附加服务 web -> 127.0.0.1:" + std::to_string(port) + "\n");
  ASSERT_TRUE(run_until(io, [&] { return logs.count("自动 TCP 映射已生效") == 1; }));
  // A reconnect in between: the new connection is authorised again by the first stream that needs it.
  dialer->links().back()->close(vesk::CloseReason::Kind::ApplicationClosed, 0, "kicked by host");
  ASSERT_TRUE(run_until(io, [&] { return logs.count("访客自动重连成功") == 1; }));

  EXPECT_EQ(echo_through(port, "over the tunnel"), "over the tunnel");
  EXPECT_EQ(host->authorizations().size(), 2u);
  EXPECT_EQ(host->tcp_headers(), (std::vector<std::uint16_t>{8080}));
  command("quit");
  ASSERT_TRUE(finished());
}

// The host takes a new password for db while the console waits for a line: the next local connection of web meets
// the refusal of the old credentials, the console lets go of db and forgets its password, and web goes on.
TEST_F(RunTest, ARefusedPasswordDetachesItsServiceAndTheNextAttachAsksAgain) {
  real_listeners = true;
  const std::uint16_t web_port = free_tcp_port(), db_port = free_tcp_port();
  auto o = options(true);
  o.passwords = {{"db", "secret"}};
  start(std::move(o));
  console_start();
  command("attach web " + std::to_string(web_port));
  command("attach db " + std::to_string(db_port));
  ASSERT_TRUE(run_until(io, [&] { return logs.count("自动 TCP 映射已生效") == 2; }));
  host->set_services({{service("web", ServiceProtocol::Tcp, 8080, 18080), std::nullopt},
                      {service("db", ServiceProtocol::Tcp, 5432, 15432, true), std::string("changed")}});
  dialer->links().back()->close(vesk::CloseReason::Kind::ApplicationClosed, 0, "service access revoked by host");
  ASSERT_TRUE(run_until(io, [&] { return logs.count("访客自动重连成功") == 1; }));

  EXPECT_EQ(echo_through(web_port, "still here"), "still here");
  EXPECT_EQ(logs.count("房主已移除或更改服务，已自动脱离 services=db"), 1u);
  EXPECT_EQ(host->authorizations().back(), (std::vector<ServiceCredential>{{"web", ""}}));
  EXPECT_EQ(dialer->links().size(), 2u) << "the refusal set off no reconnect";
  EXPECT_EQ(output->take(), "") << "the console itself stays quiet";
  EXPECT_NE(command("ls").find("db\tTCP\t5432\t15432\trequired\tdetached\n"), std::string::npos);
  // The refused password is gone from the run (not from the file): attach asks for it.
  EXPECT_EQ(command("attach db " + std::to_string(db_port), ": "), "服务 db 需要密码（可用 --password-file db=<路径> 预先提供）: ");
  EXPECT_EQ(command("changed"), "已附加服务 db -> 127.0.0.1:" + std::to_string(db_port) + "\n");
  command("quit");
  ASSERT_TRUE(finished());
}

}  // namespace
