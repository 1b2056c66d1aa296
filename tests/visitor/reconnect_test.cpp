#include <gtest/gtest.h>

#include "connections/reconnect.hpp"
#include "util/task.hpp"
#include "visitor/session_fixture.hpp"

namespace {

using namespace visitor_test;
namespace util = quillet::util;
using std::chrono::seconds;

TEST(ReconnectDelay, DoublesUpToThirtySeconds) {
  std::vector<long> seen;
  seconds d = conn::RECONNECT_INITIAL_DELAY;
  for (int i = 0; i < 8; ++i) {
    seen.push_back(d.count());
    d = conn::next_reconnect_delay(d);
  }
  EXPECT_EQ(seen, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

class ReconnectTest : public SessionFixture {
 protected:
  std::mutex mu;
  std::vector<long> pauses;  // guarded by mu
  util::AbortableTask supervisor;

  ~ReconnectTest() override { supervisor.abort(); }

  void start() {
    // Pauses are recorded, not waited out.
    conn::ReconnectSleep sleep = [this](seconds d) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mu);
        pauses.push_back(d.count());
      }
      co_return;
    };
    supervisor = util::AbortableTask::spawn(io.get_executor(), conn::reconnect_supervisor(session, sleep));
  }
  std::vector<long> recorded() {
    std::lock_guard lock(mu);
    return pauses;
  }
};

TEST_F(ReconnectTest, ALossIsFollowedByFetchesWithABackoffUntilOneSucceeds) {
  auto first = connect();
  start();
  run_for(io, std::chrono::milliseconds(20));
  EXPECT_EQ(logs.count("访客连接已断开"), 0u) << "nothing is lost yet";

  dialer->fail_connects = 7;
  conn::invalidate_connection(session, first);
  ASSERT_TRUE(run_until(io, [&] { return logs.count("访客自动重连成功") == 1; }));
  EXPECT_EQ(logs.count("访客连接已断开，开始自动重连 host=" + host_id().to_string()), 1u);
  EXPECT_EQ(recorded(), (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  auto warnings = logs.matching("访客自动重连失败，稍后重试");
  ASSERT_EQ(warnings.size(), 7u);
  EXPECT_NE(warnings[0].find("error=relay unreachable retry_in_secs=1"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[6].find("retry_in_secs=30"), std::string::npos);
  EXPECT_TRUE(conn::current_connection(session)) << "the reconnect is the catalogue fetch's connect";
  EXPECT_EQ(host->list_requests(), 1u);

  // A new loss starts again at 1 s.
  dialer->fail_connects = 1;
  conn::invalidate_connection(session, conn::current_connection(session));
  ASSERT_TRUE(run_until(io, [&] { return logs.count("访客自动重连成功") == 2; }));
  EXPECT_EQ(recorded().back(), 1);
  EXPECT_EQ(logs.count("访客连接已断开，开始自动重连"), 2u);
}

TEST_F(ReconnectTest, ALossBeforeTheSupervisorStartsIsActedOn) {
  conn::invalidate_connection(session, connect());
  start();
  ASSERT_TRUE(run_until(io, [&] { return logs.count("访客自动重连成功") == 1; }));
  EXPECT_TRUE(recorded().empty());
}

TEST_F(ReconnectTest, TheChainOfAFailedFetchIsLoggedWhole) {
  auto first = connect();
  start();
  // The reconnect connects, but the host refuses the catalogue once, then the supervisor tries again.
  auto refusals = std::make_shared<std::atomic<int>>(1);
  host->set_override([refusals](const quillet::protocol::TunnelControlRequest&) -> std::optional<std::string> {
    if (refusals->fetch_sub(1) > 0) return std::string("\x00\x00\x00\x00", 4);
    return std::nullopt;
  });
  conn::invalidate_connection(session, first);
  ASSERT_TRUE(run_until(io, [&] { return logs.count("访客自动重连成功") == 1; }));
  EXPECT_EQ(logs.count("error=房主控制请求失败: 读取控制响应失败: 非法控制帧长度: 0 retry_in_secs=1"), 1u);
}

TEST_F(ReconnectTest, AHostThatClosesTheAttemptIsNamedInTheWarning) {
  auto first = connect();
  start();
  // The next attempt waits for a direct path, and the host evicts it meanwhile.
  dialer->path_mode = PathMode::None;
  conn::invalidate_connection(session, first);
  ASSERT_TRUE(run_until(io, [&] { return dialer->links().size() == 2; }));
  dialer->path_mode = PathMode::Direct;
  dialer->last_link()->close(vesk::CloseReason::Kind::ApplicationClosed, 0, "kicked by host");
  ASSERT_TRUE(run_until(io, [&] { return logs.count("访客自动重连成功") == 1; }));
  auto warnings = logs.matching("访客自动重连失败，稍后重试");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("error=房主直连建立失败: 连接在建立 P2P 直连前已关闭: kicked by host retry_in_secs=1"),
            std::string::npos)
      << warnings[0];
}

}  // namespace
