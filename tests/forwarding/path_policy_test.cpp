/*
 * Drives the direct-path wait, the direct-path watcher and the connection-mode rule against a fake
 * connection whose path list, selected path and closed flag are set by hand. The wait and the
 * watcher each run as a coroutine on a second thread, while the test thread changes paths or moves
 * the fake clock and then looks at the future, the captured log lines and the recorded close
 * reason. Two kinds of time are in play: the wait's limit follows the fake clock, while the
 * helpers' timeouts are real time.
 */
#include "forwarding/path_policy.hpp"

#include <gtest/gtest.h>

#include <future>

#include "fakes.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fakes::FakeClock;
using fakes::FakeConnection;
using quillet::forwarding::ConnectionMode;

namespace {

using WaitResult = quillet::util::Result<std::optional<vesk::UdpAddr>>;

// Runs the wait on its own io_context thread so the test can change paths and move the clock meanwhile.
struct WaitRun {
  asio::io_context io;
  std::future<WaitResult> result;
  std::thread thread;

  WaitRun(FakeConnection& conn, std::optional<std::chrono::steady_clock::duration> limit) {
    result = asio::co_spawn(io, quillet::forwarding::wait_for_direct_path<FakeConnection, FakeClock>(conn, limit),
                            asio::use_future);
    // The coroutine is spawned first because a context without work returns from run_for at once.
    // The 10 s bound ends the thread even when the wait never finishes.
    thread = std::thread([this] { io.run_for(10s); });
  }
  // Measured in real time, so a false result means the coroutine is still pending, however far the
  // fake clock has moved.
  bool done_within(std::chrono::milliseconds d) { return result.wait_for(d) == std::future_status::ready; }
  ~WaitRun() {
    // Stopping comes before joining: with a wait still pending, the join would otherwise last
    // until the 10 s run out. The join also keeps the thread from touching the members once they
    // are destroyed.
    io.stop();
    thread.join();
  }
};

struct PathPolicyTest : ::testing::Test {
  fakes::LogCapture logs;
  FakeConnection conn;
};

TEST_F(PathPolicyTest, DirectAtOnceReturnsAddressAndLogsOnce) {
  conn.paths.set({fakes::relay(0), fakes::direct(1, "192.0.2.7", 4000)}, 1);
  // An already selected direct path must give the same result with and without a limit, so the
  // clock is never moved here.
  for (auto limit : {std::optional<std::chrono::steady_clock::duration>{}, std::optional<std::chrono::steady_clock::duration>{30s}}) {
    WaitRun run(conn, limit);
    ASSERT_TRUE(run.done_within(2s));
    WaitResult r = run.result.get();
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->port(), 4000);
  }
  auto lines = logs.matching("P2P 直连路径已建立；Relay 仅用于会合");
  // One line from each of the two runs, since both write to the fixture's single capture.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("direct_addr=192.0.2.7:4000"), std::string::npos);
  EXPECT_NE(lines[0].find("peer=" + conn.peer.to_string()), std::string::npos);
}

TEST_F(PathPolicyTest, WithoutLimitWaitsOnRelayUntilClosed) {
  conn.paths.set({fakes::relay(0)}, 0);
  WaitRun run(conn, std::nullopt);
  // An hour of fake time must change nothing when there is no limit; closing the connection is
  // what ends this wait.
  FakeClock::advance(3600s);
  EXPECT_FALSE(run.done_within(100ms));
  conn.close(0, "gone");
  ASSERT_TRUE(run.done_within(2s));
  WaitResult r = run.result.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "连接在建立 P2P 直连前已关闭");
}

TEST_F(PathPolicyTest, LaterDirectPathEndsTheWait) {
  conn.paths.set({fakes::relay(0)}, 0);
  WaitRun run(conn, 30s);
  EXPECT_FALSE(run.done_within(50ms));
  conn.paths.set({fakes::relay(0), fakes::direct(3, "::1", 9)}, 3);
  ASSERT_TRUE(run.done_within(2s));
  WaitResult r = run.result.get();
  ASSERT_TRUE(r.ok() && r->has_value());
  // An IPv6 address is put in brackets so that its own colons can't be confused with the one
  // before the port.
  EXPECT_EQ(quillet::forwarding::format_addr(**r), "[::1]:9");
}

TEST_F(PathPolicyTest, LimitPassingOnRelayFallsBack) {
  conn.paths.set({fakes::relay(0)}, 0);
  WaitRun run(conn, 30s);
  // Besides showing that the relay alone is not enough, the 50 ms let the wait begin before the
  // clock moves; time advanced earlier would not count toward its 30 s.
  EXPECT_FALSE(run.done_within(50ms));
  FakeClock::advance(30s);
  ASSERT_TRUE(run.done_within(2s));
  WaitResult r = run.result.get();
  ASSERT_TRUE(r.ok());
  // Falling back is a success with an empty optional: an error means no usable path, a value means
  // a direct address.
  EXPECT_FALSE(r->has_value());
  auto lines = logs.matching("P2P 直连在 30 秒内不可用，已按允许策略明确回退 Relay 代理");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN "), std::string::npos);
}

TEST_F(PathPolicyTest, LimitPassingWithoutRelayFails) {
  // No paths and no selection, so there is no relay to fall back on and the passed limit becomes
  // an error.
  conn.paths.set({}, std::nullopt);
  WaitRun run(conn, 30s);
  EXPECT_FALSE(run.done_within(50ms));
  FakeClock::advance(31s);
  ASSERT_TRUE(run.done_within(2s));
  WaitResult r = run.result.get();
  ASSERT_FALSE(r.ok());
  // The text names the 30 s limit, not the 31 s that went by.
  EXPECT_EQ(r.error().message(), "30 秒内未建立 P2P 直连，且 Relay 路径不可用");
  EXPECT_EQ(r.error().cause(), nullptr);
}

TEST_F(PathPolicyTest, CloseSeenAtTheDeadlineStillReportsClosed) {
  conn.paths.set({fakes::relay(0)}, 0, /*closed=*/true);
  FakeClock::advance(30s);
  // With a zero limit the deadline is due at once, while the connection is closed and a relay is
  // still selected. The close must win over the fallback.
  WaitRun run(conn, 0s);
  ASSERT_TRUE(run.done_within(2s));
  WaitResult r = run.result.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "连接在建立 P2P 直连前已关闭");
}

TEST_F(PathPolicyTest, DirectPathInTheFreshSnapshotAtTheDeadlineIsKept) {
  // The watch lags behind the connection: at the deadline the fresh snapshot already has the direct path.
  fakes::PathSource lagging;
  lagging.set({fakes::relay(0)}, 0);
  conn.watch_source = &lagging;
  conn.paths.set({fakes::relay(0), fakes::direct(1, "198.51.100.1", 5)}, 1);
  WaitRun run(conn, 30s);
  EXPECT_FALSE(run.done_within(50ms));
  FakeClock::advance(30s);
  ASSERT_TRUE(run.done_within(2s));
  WaitResult r = run.result.get();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  // Port 5 exists in the connection's own paths but not in the lagging source, so the address must
  // come from the fresh snapshot.
  EXPECT_EQ((*r)->port(), 5);
}

// The watcher runs on its own thread; the test scripts the paths and checks the outcome.
struct WatchRun {
  asio::io_context io;
  std::future<void> done;
  std::thread thread;
  WatchRun(std::shared_ptr<FakeConnection> c, bool fallback, bool direct_at_start) {
    done = asio::co_spawn(io, quillet::forwarding::watch_direct_path(c, fallback, direct_at_start), asio::use_future);
    thread = std::thread([this] { io.run_for(10s); });
  }
  bool done_within(std::chrono::milliseconds d) { return done.wait_for(d) == std::future_status::ready; }
  ~WatchRun() {
    io.stop();
    thread.join();
  }
};

struct WatcherCase {
  const char* name;
  bool lose_to_relay;  // else nothing is selected after the loss
};

class WatcherNoFallback : public ::testing::TestWithParam<WatcherCase> {};

TEST_P(WatcherNoFallback, LossClosesWithDirectPathRequired) {
  fakes::LogCapture logs;
  auto conn = std::make_shared<FakeConnection>();
  conn->paths.set({fakes::relay(0), fakes::direct(1, "192.0.2.1", 1)}, 1);
  WatchRun run(conn, false, true);
  EXPECT_FALSE(run.done_within(50ms));
  // Both kinds of loss must close the connection; they differ just in the selected_relay field of
  // the log line.
  if (GetParam().lose_to_relay) {
    conn->paths.set({fakes::relay(0)}, 0);
  } else {
    conn->paths.set({}, std::nullopt);
  }
  ASSERT_TRUE(run.done_within(2s));
  // Read after the future is ready, so the watcher's write from the other thread is complete and
  // visible.
  ASSERT_TRUE(conn->closed_with.has_value());
  EXPECT_EQ(conn->closed_with->code, 0u);
  EXPECT_EQ(conn->closed_with->reason, "direct path required");
  auto lines = logs.matching("P2P 直连路径失效，关闭连接并禁止回退 Relay");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(GetParam().lose_to_relay ? "selected_relay=true" : "selected_relay=false"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Loss, WatcherNoFallback,
                         ::testing::Values(WatcherCase{"ToRelay", true}, WatcherCase{"ToNothing", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Watcher, AnEarlierCloseEndsQuietly) {
  fakes::LogCapture logs;
  auto conn = std::make_shared<FakeConnection>();
  conn->paths.set({fakes::direct(1, "192.0.2.1", 1)}, 1);
  WatchRun run(conn, false, true);
  EXPECT_FALSE(run.done_within(50ms));
  // An eviction: the close reason is set before the paths show the connection closed.
  conn->closed_with = vesk::CloseReason{vesk::CloseReason::Kind::LocallyClosed, 0, "kicked by host"};
  // With fallback off, this loss would normally be logged and close the connection as "direct path
  // required"; the reason already set must survive instead.
  conn->paths.set({}, std::nullopt);
  ASSERT_TRUE(run.done_within(2s));
  EXPECT_EQ(conn->closed_with->reason, "kicked by host");
  EXPECT_TRUE(logs.matching("P2P 直连路径失效").empty());
}

TEST(Watcher, NoFallbackNeverDirectEndsOnClose) {
  fakes::LogCapture logs;
  auto conn = std::make_shared<FakeConnection>();
  conn->paths.set({fakes::relay(0)}, 0);
  // Never having been direct, the connection has no direct path to lose, so sitting on the relay
  // neither closes it nor logs anything.
  WatchRun run(conn, false, false);
  EXPECT_FALSE(run.done_within(50ms));
  conn->paths.set({fakes::relay(0)}, 0, true);
  ASSERT_TRUE(run.done_within(2s));
  EXPECT_FALSE(conn->closed_with.has_value());
  EXPECT_TRUE(logs.lines.empty());
}

TEST(Watcher, FallbackOnlyLogsSwitches) {
  fakes::LogCapture logs;
  auto conn = std::make_shared<FakeConnection>();
  conn->paths.set({fakes::relay(0)}, 0);
  WatchRun run(conn, true, false);
  conn->paths.set({fakes::relay(0), fakes::direct(2, "192.0.2.2", 2)}, 2);
  // The watcher logs from its own thread, so this polls for up to about 1 s (200 times 5 ms) and
  // leaves as soon as the line appears.
  for (int i = 0; i < 200 && logs.matching("P2P 直连路径可用").empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(logs.matching("P2P 直连路径可用，应用数据将优先使用直连").size(), 1u);
  // Lost with nothing selected: no line.
  conn->paths.set({}, std::nullopt);
  // An absent line can't be polled for. The pause also lets the watcher notice the loss before the
  // next set replaces it; otherwise the second switch to direct might go unseen.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(logs.matching("按允许策略切换到 Relay 代理").empty());
  conn->paths.set({fakes::relay(0), fakes::direct(3, "192.0.2.3", 3)}, 3);
  for (int i = 0; i < 200 && logs.matching("P2P 直连路径可用").size() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(logs.matching("P2P 直连路径可用，应用数据将优先使用直连").size(), 2u);
  // Lost to the relay: the WARN line, and the connection stays open.
  conn->paths.set({fakes::relay(0)}, 0);
  for (int i = 0; i < 200 && logs.matching("按允许策略切换到 Relay 代理").empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(logs.matching("P2P 直连路径失效，按允许策略切换到 Relay 代理").size(), 1u);
  EXPECT_FALSE(conn->closed_with.has_value());
  // Switching to the relay does not end the watcher when fallback is allowed; the closed flag set
  // next does.
  EXPECT_FALSE(run.done_within(20ms));
  conn->paths.set({fakes::relay(0)}, 0, true);
  ASSERT_TRUE(run.done_within(2s));
  EXPECT_FALSE(conn->closed_with.has_value());
}

TEST(ConnectionModeTest, RuleTable) {
  struct Case {
    std::vector<vesk::PathInfo> paths;
    std::optional<std::uint32_t> selected;
    bool closed;
    ConnectionMode want;
  };
  // The selected id decides, not what is listed: the third case has a direct path but selects 0
  // and so counts as Relay. Id 7 matches no path, and path 4 is of neither known kind, so both are
  // Undetermined. The closed flag does not alter a direct selection.
  std::vector<Case> cases = {
      {{fakes::relay(0), fakes::direct(1, "192.0.2.1", 1)}, 1, false, ConnectionMode::Direct},
      {{fakes::relay(0), fakes::direct(1, "192.0.2.1", 1)}, 1, true, ConnectionMode::Direct},
      {{fakes::relay(0), fakes::direct(1, "192.0.2.1", 1)}, 0, false, ConnectionMode::Relay},
      {{fakes::relay(0)}, 7, false, ConnectionMode::Undetermined},
      {{fakes::relay(0)}, std::nullopt, false, ConnectionMode::Undetermined},
      {{vesk::PathInfo{4, std::string("other"), std::nullopt}}, 4, false, ConnectionMode::Undetermined},
  };
  for (const auto& c : cases) {
    FakeConnection conn;
    conn.paths.set(c.paths, c.selected, c.closed);
    EXPECT_EQ(quillet::forwarding::connection_mode(conn), c.want);
  }
  EXPECT_EQ(quillet::forwarding::connection_mode_text(ConnectionMode::Direct), "P2P 直连");
  EXPECT_EQ(quillet::forwarding::connection_mode_text(ConnectionMode::Relay), "Relay 代理");
  EXPECT_EQ(quillet::forwarding::connection_mode_text(ConnectionMode::Undetermined), "未知（连接未建立或已关闭）");
}

}  // namespace
