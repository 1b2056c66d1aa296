// The host role once bound: the identity check, the start line, and the race of console and accept loop.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_peer.hpp"
#include "peer/host_run_impl.hpp"

namespace quillet::peer {
namespace {

namespace asio = boost::asio;
using hostfakes::FakeEndpoint;
using hostfakes::FakeIncoming;
using hostfakes::test_id;

const bool kPipeSignalsIgnored = (::signal(SIGPIPE, SIG_IGN), true);

class HostRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    config = config::default_host_config();
    config.relay_url = "HTTP://127.0.0.1:3340";
    config.services = {config::ServiceConfig{"web", protocol::ServiceProtocol::Tcp, 80, 80, std::nullopt}};
    invite = config::ShareInvite{endpoint->id(), *vesk::RelayUrl::parse(config.relay_url)};
    drain = std::thread([this] {
      char buf[4096];
      for (;;) {
        auto n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        output.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  void TearDown() override {
    // The console's reader thread may still be blocked reading in[0]: closing the write end lets it see the end
    // and leave on its own. in[0] itself stays open, since closing a descriptor under a read would let a later
    // pipe of this process take its number and the thread read from that one.
    if (in[1] >= 0) ::close(in[1]);
    ::close(out[1]);
    drain.join();
    ::close(out[0]);
  }

  util::Result<void> run(bool cli) {
    return quillet::test::run(ctx, detail::run_host_with(endpoint, config, "host.toml", invite, cli,
                                                         ConsoleFds{in[0], out[1]}),
                              2);
  }
  void type(const std::string& text) { ASSERT_EQ(::write(in[1], text.data(), text.size()), (ssize_t)text.size()); }
  void end_input() {
    ::close(in[1]);
    in[1] = -1;
  }

  asio::io_context ctx;
  hostfakes::LogCapture logs;
  std::shared_ptr<FakeEndpoint> endpoint = std::make_shared<FakeEndpoint>();
  config::HostConfig config;
  config::ShareInvite invite;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  std::thread drain;
  std::string output;
};

TEST_F(HostRun, RefusesAnotherIdentity) {
  invite.endpoint_id = test_id(1);
  auto r = run(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "分享链接中的 EndpointId 与当前房主不一致");
  EXPECT_TRUE(logs.matching("房主节点已启动").empty());
}

TEST_F(HostRun, StateErrorsPassUnchanged) {
  config.local_target_host = "no-such-address";
  auto r = run(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), config::validate_host_config(config).error().full());
}

TEST_F(HostRun, WithoutConsoleTheLoopEndsTheHost) {
  endpoint->attempts.close("closed");
  auto r = run(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Endpoint accept 循环意外结束");
  auto started = logs.matching("房主节点已启动，等待访客连接");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find("endpoint_id=" + endpoint->id().to_string() + " relay=HTTP://127.0.0.1:3340 services=1"),
            std::string::npos)
      << started[0];
}

TEST_F(HostRun, QuitEndsTheHostAndDropsTheLoop) {
  type("ls\nquit\n");
  auto r = run(true);
  EXPECT_TRUE(r) << r.error().full();
  // The dropped loop takes no further attempt.
  FakeIncoming late;
  auto refused = late.refused;
  endpoint->attempts.push(std::move(late));
  hostfakes::run_until(ctx, [] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(endpoint->attempts.size(), 1u);
  EXPECT_TRUE(logs.matching("Endpoint accept").empty());
}

TEST_F(HostRun, EndOfInputEndsTheHost) {
  end_input();
  auto r = run(true);
  EXPECT_TRUE(r);
}

TEST_F(HostRun, LoopEndingFirstStopsTheWaitingConsole) {
  // The console waits for a line that never comes; the endpoint closes.
  auto closer = std::thread([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    endpoint->attempts.close("closed");
  });
  auto r = run(true);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "Endpoint accept 循环意外结束");
}

}  // namespace
}  // namespace quillet::peer
