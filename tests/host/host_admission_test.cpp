// Admission: the connection task from handshake to close-down, and the accept loop with its 1024 permits.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_peer.hpp"
#include "peer/host_admission.hpp"

namespace quillet::peer {
namespace {

namespace asio = boost::asio;
using hostfakes::FakeConn;
using hostfakes::FakeEndpoint;
using hostfakes::FakeIncoming;
using hostfakes::test_id;
using protocol::TunnelControlRequest;
using protocol::TunnelControlResponse;

const vesk::EndpointId kHost = test_id(200);

std::chrono::steady_clock::time_point fake_now_value = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
std::chrono::steady_clock::time_point fake_now() { return fake_now_value; }

class Admission : public ::testing::Test {
 public:
  void SetUp() override {
    HostTimings t;
    t.handshake = std::chrono::milliseconds(300);
    t.control_stream = std::chrono::milliseconds(300);
    t.relay_fallback_wait = std::chrono::milliseconds(200);
    set_host_timings_for_tests(t);
    auto c = config::default_host_config();
    c.services = {config::ServiceConfig{"web", protocol::ServiceProtocol::Tcp, 8080, 8080, std::nullopt}};
    state = *build_host_state(c);
  }
  void TearDown() override { set_host_timings_for_tests(HostTimings{}); }

  // Starts the connection task for `incoming`; `done` turns true when it ends.
  void start(FakeIncoming incoming) {
    asio::co_spawn(ctx, handle_visitor_connection(state, std::move(incoming), kHost, *permits.try_acquire()),
                   [this](std::exception_ptr) { done = true; });
  }
  void start(std::shared_ptr<FakeConn> c) { start(FakeIncoming{c}); }

  void block(std::uint8_t who) { state.access->write([&](AccessLists& l) { l.blocked.insert(test_id(who)); }); }
  void allow(std::uint8_t who) { state.access->write([&](AccessLists& l) { l.allowed.insert(test_id(who)); }); }

  template <class Pred>
  bool until(Pred p) {
    return hostfakes::run_until(ctx, p, std::chrono::seconds(10));
  }
  std::size_t registered() { return snapshot_users(state.connections).size(); }

  asio::io_context ctx;
  hostfakes::LogCapture logs;
  HostState state;
  util::TrySemaphore permits{MAX_HOST_CONNECTIONS};
  bool done = false;
};

TEST_F(Admission, RefusedByTheLists) {
  struct Case {
    std::function<void(Admission&)> lists;
    std::string warn;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {[](Admission& a) { a.block(1); }, "访客已被房主列入黑名单，拒绝连接", "visitor blocked"},
      {[](Admission& a) {
         a.block(1);
         a.allow(1);
       },
       "访客已被房主列入黑名单，拒绝连接", "visitor blocked"},
      {[](Admission& a) { a.allow(2); }, "访客不在房主允许名单中，拒绝连接", "visitor not allowed"},
  };
  for (const auto& c : cases) {
    state.access->write([](AccessLists& l) { l = AccessLists{}; });
    c.lists(*this);
    logs.lines.clear();
    done = false;
    auto conn = std::make_shared<FakeConn>(test_id(1));
    start(conn);
    ASSERT_TRUE(until([&] { return done; }));
    EXPECT_EQ(conn->close_text(), c.reason);
    auto warn = logs.matching(c.warn);
    ASSERT_EQ(warn.size(), 1u) << c.warn;
    EXPECT_NE(warn[0].find("visitor=" + test_id(1).to_string()), std::string::npos);
    EXPECT_TRUE(logs.matching("Relay 会合完成").empty());
    EXPECT_EQ(registered(), 0u);
    EXPECT_EQ(permits.available(), MAX_HOST_CONNECTIONS);
  }
  // With an empty allow list everybody who is not blocked gets in.
  state.access->write([](AccessLists& l) { l = AccessLists{}; });
  block(3);
  done = false;
  auto conn = std::make_shared<FakeConn>(test_id(4));
  start(conn);
  ASSERT_TRUE(until([&] { return registered() == 1; }));
  conn->peer_close();
  ASSERT_TRUE(until([&] { return done; }));
}

// Refusals a stranger gets for the price of a handshake: a flood of them writes a few lines of each kind, and the
// next line of a kind after its window says how many were left out.
TEST_F(Admission, AFloodOfRefusalsIsLoggedWithinABudget) {
  state.log_budgets = std::make_shared<util::LogBudgets>(util::LogBudgetRule{3, std::chrono::seconds(60)}, &fake_now);
  allow(50);
  block(1);
  const std::vector<std::pair<std::string, std::function<FakeIncoming()>>> kinds = {
      {"接受访客连接失败",
       [] {
         FakeIncoming failing;
         failing.fail = "tls handshake failed";
         return failing;
       }},
      {"访客已被房主列入黑名单，拒绝连接", [] { return FakeIncoming{std::make_shared<FakeConn>(test_id(1))}; }},
      {"访客不在房主允许名单中，拒绝连接", [] { return FakeIncoming{std::make_shared<FakeConn>(test_id(2))}; }},
  };
  const std::size_t flood = 40;
  auto run_one = [&](const std::function<FakeIncoming()>& make) {
    done = false;
    start(make());
    ASSERT_TRUE(until([&] { return done; }));
  };
  for (std::size_t i = 0; i < flood; ++i) {
    for (const auto& kind : kinds) run_one(kind.second);
  }
  for (const auto& kind : kinds) EXPECT_EQ(logs.matching(kind.first).size(), 3u) << kind.first;
  EXPECT_TRUE(logs.matching("同类日志过于频繁").empty()) << "nothing to report while the window lasts";

  fake_now_value += std::chrono::seconds(60);
  for (const auto& kind : kinds) {
    logs.lines.clear();
    run_one(kind.second);
    ASSERT_EQ(logs.lines.size(), 2u) << kind.first;
    EXPECT_NE(logs.lines[0].find(fmt::format("WARN 同类日志过于频繁，已省略部分日志 message={} suppressed={}", kind.first,
                                             flood - 3)),
              std::string::npos)
        << logs.lines[0];
    EXPECT_NE(logs.lines[1].find(kind.first), std::string::npos) << "then the line itself, as before";
  }
  EXPECT_EQ(permits.available(), MAX_HOST_CONNECTIONS);
}

TEST_F(Admission, HandshakeFailures) {
  FakeIncoming failing;
  failing.fail = "tls handshake failed";
  start(std::move(failing));
  ASSERT_TRUE(until([&] { return done; }));
  auto failed = logs.matching("接受访客连接失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("error=tls handshake failed"), std::string::npos);

  done = false;
  FakeIncoming slow;
  slow.hang = true;
  start(std::move(slow));
  ASSERT_TRUE(until([&] { return done; }));
  EXPECT_EQ(logs.matching("接受访客连接超时").size(), 1u);
  EXPECT_EQ(permits.available(), MAX_HOST_CONNECTIONS);
  EXPECT_EQ(registered(), 0u);
}

TEST_F(Admission, RegisteredWhileWaitingThenControlTimeout) {
  HostTimings t = host_timings();
  t.control_stream = std::chrono::milliseconds(500);
  set_host_timings_for_tests(t);
  auto conn = std::make_shared<FakeConn>(test_id(5));
  conn->set_relay();  // no direct path yet, and no fallback allowed
  start(conn);
  ASSERT_TRUE(until([&] { return registered() == 1; }));
  auto rendezvous = logs.matching("Relay 会合完成，等待 P2P 直连");
  ASSERT_EQ(rendezvous.size(), 1u);
  EXPECT_NE(rendezvous[0].find(fmt::format("host={} visitor={} allow_relay_fallback=false", kHost.to_string(),
                                           test_id(5).to_string())),
            std::string::npos)
      << rendezvous[0];
  // Waiting without limit, shown as waiting.
  hostfakes::run_until(ctx, [] { return false; }, std::chrono::milliseconds(400));
  auto rows = snapshot_users(state.connections);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].mode, forwarding::ConnectionMode::Undetermined);
  EXPECT_FALSE(done);

  conn->set_direct();
  ASSERT_TRUE(until([&] { return snapshot_users(state.connections)[0].mode == forwarding::ConnectionMode::Direct; }));
  // No control stream follows.
  ASSERT_TRUE(until([&] { return done; }));
  EXPECT_EQ(conn->close_text(), "control timeout");
  EXPECT_EQ(logs.matching("等待访客控制流超时").size(), 1u);
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(permits.available(), MAX_HOST_CONNECTIONS);
}

TEST_F(Admission, EvictedWhileWaitingForTheDirectPath) {
  auto conn = std::make_shared<FakeConn>(test_id(6));
  conn->set_relay();
  start(conn);
  ASSERT_TRUE(until([&] { return registered() == 1; }));
  EXPECT_EQ(kick_by_endpoint(state.connections, test_id(6)), 1u);
  ASSERT_TRUE(until([&] { return done; }));
  EXPECT_EQ(conn->close_text(), "kicked by host") << "the later close changes nothing";
  auto warn = logs.matching("未能建立 P2P 直连，关闭连接");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("error=连接在建立 P2P 直连前已关闭"), std::string::npos) << warn[0];
  EXPECT_EQ(registered(), 0u);
}

TEST_F(Admission, RelayFallbackIdentifier) {
  auto conn = std::make_shared<FakeConn>(test_id(7), std::string(protocol::TUNNEL_ALPN_RELAY_FALLBACK));
  conn->set_relay();
  start(conn);
  ASSERT_TRUE(until([&] { return !logs.matching("Relay 会合完成").empty(); }));
  EXPECT_NE(logs.matching("Relay 会合完成")[0].find("allow_relay_fallback=true"), std::string::npos);
  // After the (shortened) wait the relay path is accepted and the task goes on to the control stream.
  ASSERT_TRUE(until([&] {
    auto rows = snapshot_users(state.connections);
    return !rows.empty() && rows[0].mode == forwarding::ConnectionMode::Relay;
  }));
  ASSERT_TRUE(until([&] { return done; }));
  EXPECT_EQ(conn->close_text(), "control timeout");

  // An identifier that merely starts like the fallback one gives no fallback.
  done = false;
  auto other = std::make_shared<FakeConn>(test_id(8), std::string(protocol::TUNNEL_ALPN_RELAY_FALLBACK) + "x");
  other->set_relay();
  start(other);
  ASSERT_TRUE(until([&] { return logs.matching("Relay 会合完成").size() == 2; }));
  EXPECT_NE(logs.matching("Relay 会合完成")[1].find("allow_relay_fallback=false"), std::string::npos);
  other->peer_close();
  ASSERT_TRUE(until([&] { return done; }));
  EXPECT_EQ(other->close_text(), "visitor left");
}

TEST_F(Admission, ServesUntilTheVisitorLeaves) {
  auto conn = std::make_shared<FakeConn>(test_id(9));
  start(conn);
  auto control = conn->open_bi();
  auto response = quillet::test::run(ctx, [&]() -> asio::awaitable<TunnelControlResponse> {
    auto request = TunnelControlRequest::list_services();
    auto w = co_await protocol::write_control_frame(control.to_host, request);
    EXPECT_TRUE(w);
    auto r = co_await protocol::read_control_frame<TunnelControlResponse>(control.from_host);
    co_return r && *r ? **r : TunnelControlResponse{};
  }());
  EXPECT_TRUE(response.ok);
  ASSERT_EQ(response.services.size(), 1u);
  // The visitor ends its control stream: the control branch ends, the connection stays.
  control.to_host.end();
  hostfakes::run_until(ctx, [] { return false; }, std::chrono::milliseconds(200));
  EXPECT_FALSE(done);
  EXPECT_EQ(registered(), 1u);
  EXPECT_TRUE(logs.matching("访客隧道已关闭").empty());
  EXPECT_FALSE(conn->is_closed());

  conn->peer_close("bye");
  ASSERT_TRUE(until([&] { return done; }));
  auto closed = logs.matching("访客隧道已关闭");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_NE(closed[0].find(fmt::format("host={} visitor={}", kHost.to_string(), test_id(9).to_string())),
            std::string::npos);
  EXPECT_EQ(logs.matching("TCP 流接收循环结束").size(), 1u);
  EXPECT_EQ(logs.matching("UDP 单向流接收循环结束").size(), 1u);
  EXPECT_EQ(logs.matching("UDP Datagram 接收循环结束").size(), 1u);
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(permits.available(), MAX_HOST_CONNECTIONS);
}

TEST_F(Admission, ControlStreamAcceptFailure) {
  auto conn = std::make_shared<FakeConn>(test_id(10));
  start(conn);
  ASSERT_TRUE(until([&] { return registered() == 1 && snapshot_users(state.connections)[0].mode ==
                                                            forwarding::ConnectionMode::Direct; }));
  conn->peer_close("went away");
  ASSERT_TRUE(until([&] { return done; }));
  auto warn = logs.matching("等待访客控制流失败");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("error=went away"), std::string::npos);
  EXPECT_EQ(conn->close_text(), "went away") << "no close of the host's own";
  EXPECT_EQ(registered(), 0u);
}

TEST_F(Admission, GarbageOnTheControlStreamLeavesOtherVisitorsAlone) {
  auto bad = std::make_shared<FakeConn>(test_id(11));
  auto good = std::make_shared<FakeConn>(test_id(12));
  bool good_done = false;
  start(bad);
  asio::co_spawn(ctx, handle_visitor_connection(state, FakeIncoming{good}, kHost, *permits.try_acquire()),
                 [&](std::exception_ptr) { good_done = true; });
  auto junk = bad->open_bi();
  junk.to_host.put(std::string("\xff\xff\xff\xff garbage", 12));
  auto fine = good->open_bi();
  auto response = quillet::test::run(ctx, [&]() -> asio::awaitable<TunnelControlResponse> {
    auto request = TunnelControlRequest::list_services();
    auto w = co_await protocol::write_control_frame(fine.to_host, request);
    EXPECT_TRUE(w);
    auto r = co_await protocol::read_control_frame<TunnelControlResponse>(fine.from_host);
    co_return r && *r ? **r : TunnelControlResponse{};
  }());
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(registered(), 2u);
  EXPECT_FALSE(bad->is_closed()) << "a failed control service does not close its connection";
  // Nothing was answered to the garbage.
  EXPECT_EQ(junk.from_host.take(), "");
  bad->peer_close();
  good->peer_close();
  ASSERT_TRUE(until([&] { return done && good_done; }));
}

// The access check and the registration happen under one hold of the access read lock: new lists cannot be
// installed between them, so the eviction that follows an install always sees the connection.
TEST_F(Admission, ListsCannotChangeBetweenCheckAndRegistration) {
  auto conn = std::make_shared<FakeConn>(test_id(13));
  std::unique_lock registry_busy(state.connections->mutex);  // registration will have to wait here
  auto admitting = std::async(std::launch::async, [&] {
    return detail::admit_visitor(state, test_id(13), peer_connection_handle(conn), kHost, false);
  });
  ASSERT_TRUE(until([&] { return !logs.matching("Relay 会合完成").empty(); })) << "the check passed";
  auto installing = std::async(std::launch::async, [&] { block(13); });
  EXPECT_EQ(installing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "new lists were installed between the check and the registration";
  registry_busy.unlock();
  auto admission = admitting.get();
  installing.get();
  EXPECT_EQ(admission.decision, AccessDecision::Allowed);
  EXPECT_EQ(kick_by_endpoint(state.connections, test_id(13)), 1u);
  EXPECT_EQ(conn->close_text(), "kicked by host");
}

TEST_F(Admission, AcceptLoopLimit) {
  state.log_budgets.reset();  // every ended handshake is counted by its line below
  auto endpoint = std::make_shared<FakeEndpoint>();
  std::optional<util::Result<void>> result;
  HostTimings t = host_timings();
  t.handshake = std::chrono::seconds(60);
  set_host_timings_for_tests(t);
  asio::co_spawn(ctx, host_accept_loop(state, endpoint, kHost),
                 [&](std::exception_ptr, util::Result<void> r) { result = std::move(r); });
  std::vector<std::shared_ptr<util::Notify>> handshakes;
  for (std::size_t i = 0; i < MAX_HOST_CONNECTIONS; ++i) {
    FakeIncoming attempt;
    attempt.hang = true;
    attempt.fail = "cut short";
    handshakes.push_back(attempt.never);
    endpoint->attempts.push(std::move(attempt));
  }
  FakeIncoming extra;
  auto extra_refused = extra.refused;
  endpoint->attempts.push(std::move(extra));
  ASSERT_TRUE(until([&] { return extra_refused->load(); }));
  auto full = logs.matching("房主连接数已满，拒绝新连接");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_NE(full[0].find("limit=1024"), std::string::npos);

  // One handshake ends; the next attempt is taken.
  handshakes[0]->notify_one();
  ASSERT_TRUE(until([&] { return logs.matching("接受访客连接失败").size() == 1; }));
  auto conn = std::make_shared<FakeConn>(test_id(14));
  endpoint->attempts.push(FakeIncoming{conn});
  ASSERT_TRUE(until([&] { return registered() == 1; }));
  EXPECT_EQ(logs.matching("房主连接数已满").size(), 1u);

  endpoint->attempts.close("endpoint closed");
  ASSERT_TRUE(until([&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().full(), "Endpoint accept 循环意外结束");
  for (auto& h : handshakes) h->notify_one();
  conn->peer_close();
  ASSERT_TRUE(until([&] { return registered() == 0 && logs.matching("接受访客连接失败").size() == 1024; }));
}

}  // namespace
}  // namespace quillet::peer
