#include <gtest/gtest.h>

#include "connections/receive_loops.hpp"
#include "connections/session.hpp"
#include "util/task.hpp"
#include "visitor/session_fixture.hpp"

namespace {

using namespace visitor_test;
using quillet::forwarding::ConnectionMode;
namespace util = quillet::util;

TEST_F(SessionFixture, OnlyTheInvitedHostCanBeReached) {
  auto r = run(io, conn::connect_to_host(session, visitor_id()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "当前访客会话只允许连接邀请中的房主 " + host_id().to_string());
  EXPECT_EQ(dialer->attempts.load(), 0);
  EXPECT_EQ(logs.count("会合"), 0u);
}

TEST_F(SessionFixture, ConcurrentCallersShareOneConnect) {
  // Several tasks on a multi-threaded context race for the first connection.
  std::vector<conn::HostConnectionPtr> got(4);
  std::vector<util::AbortableTask> tasks;
  for (auto& slot : got) {
    tasks.push_back(util::AbortableTask::spawn(io.get_executor(), [&slot, s = session]() -> asio::awaitable<void> {
      auto c = co_await conn::connect_to_host(s, s.host_id);
      if (c) slot = *c;
    }));
  }
  run(io, [](std::vector<util::AbortableTask>& ts) -> asio::awaitable<void> {
    for (auto& t : ts) co_await t.join();
  }(tasks), 4);
  for (auto& c : got) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, got.front());
  }
  EXPECT_EQ(dialer->attempts.load(), 1);
  EXPECT_EQ(logs.count("通过 Relay 发起会合，等待 P2P 直连"), 1u);
  EXPECT_EQ(dialer->alpns().front(), "/quillet-p2p-tunnel/forward/4");
}

TEST_F(SessionFixture, ALaterConnectDialsTheRememberedDirectAddress) {
  auto first = connect();
  ASSERT_TRUE(first);
  EXPECT_EQ(logs.count("通过 Relay 发起会合，等待 P2P 直连 host=" + host_id().to_string()), 1u);
  EXPECT_EQ(conn::current_connection_mode(session), ConnectionMode::Direct);
  conn::invalidate_connection(session, first);
  EXPECT_EQ(conn::current_connection_mode(session), ConnectionMode::Undetermined);

  auto second = connect();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(logs.count("尝试使用已保存的 P2P 直连地址重连 host=" + host_id().to_string() +
                       " direct_addr=10.0.0.2:4000"),
            1u);
  auto dialled = dialer->dialled();
  ASSERT_EQ(dialled.size(), 2u);
  EXPECT_FALSE(dialled[0].direct_addr);
  ASSERT_TRUE(dialled[1].direct_addr);
  EXPECT_EQ(dialled[1].direct_addr->port(), 4000);
  ASSERT_TRUE(dialled[1].relay_url);
  EXPECT_EQ(*dialled[1].relay_url, relay_url());
}

TEST_F(SessionFixture, RelayFallbackOffersTheOtherProtocolIdentifier) {
  session = make_session(true);
  ASSERT_TRUE(connect());
  EXPECT_EQ(dialer->alpns().front(), "/quillet-p2p-tunnel/forward/4-relay-fallback");
}

TEST_F(SessionFixture, TheDirectPathWaitsFailureClosesTheConnectionAndNamesItsCause) {
  // The host's own reason closes the chain; a close that carries none adds nothing.
  struct Case {
    vesk::CloseReason::Kind kind;
    std::string reason;
    std::string chain;
  };
  const std::vector<Case> cases = {
      {vesk::CloseReason::Kind::ApplicationClosed, "visitor blocked",
       "房主直连建立失败: 连接在建立 P2P 直连前已关闭: visitor blocked"},
      {vesk::CloseReason::Kind::ApplicationClosed, "visitor not allowed",
       "房主直连建立失败: 连接在建立 P2P 直连前已关闭: visitor not allowed"},
      {vesk::CloseReason::Kind::ApplicationClosed, "kicked by host",
       "房主直连建立失败: 连接在建立 P2P 直连前已关闭: kicked by host"},
      {vesk::CloseReason::Kind::ApplicationClosed, "", "房主直连建立失败: 连接在建立 P2P 直连前已关闭"},
      {vesk::CloseReason::Kind::TimedOut, "idle", "房主直连建立失败: 连接在建立 P2P 直连前已关闭"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    dialer->path_mode = PathMode::None;
    util::Result<conn::HostConnectionPtr> outcome = util::Error("not run");
    const int links = static_cast<int>(dialer->links().size());
    auto task = util::AbortableTask::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
      outcome = co_await conn::connect_to_host(session, host_id());
    });
    ASSERT_TRUE(run_until(io, [&] { return static_cast<int>(dialer->links().size()) > links; }));
    dialer->last_link()->close(c.kind, 0, c.reason);
    ASSERT_TRUE(run_until(io, [&] { return task.is_finished(); }));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().full(), c.chain);
    EXPECT_EQ(conn::current_connection(session), nullptr);
  }
  // The lock was given back: the next connect goes ahead.
  dialer->path_mode = PathMode::Direct;
  EXPECT_TRUE(connect());
}

TEST_F(SessionFixture, InvalidatingTwiceClosesOnceAndSignalsOnce) {
  auto status = conn::subscribe_status(session);
  auto c = connect();
  ASSERT_TRUE(c);
  EXPECT_TRUE(status.has_changed()) << "a successful connect writes false and wakes receivers";
  EXPECT_FALSE(status.current());
  conn::invalidate_connection(session, c);
  EXPECT_TRUE(status.has_changed());
  EXPECT_TRUE(status.current());
  conn::invalidate_connection(session, c);
  EXPECT_FALSE(status.has_changed());
  EXPECT_EQ(close_reason_of(dialer->last_link()), "connection invalidated");
  EXPECT_EQ(conn::current_connection(session), nullptr);
}

TEST_F(SessionFixture, InvalidatingAConnectionNotInUseOnlyClosesIt) {
  auto current = connect();
  auto status = conn::subscribe_status(session);
  auto other_core = std::make_shared<LinkCore>();
  auto other = std::make_shared<conn::HostConnection>(
      std::make_shared<FakeLink>(other_core),
      conn::LinkBiStream{conn::LinkSendStream(std::make_unique<PipeSend>(std::make_shared<Pipe>())),
                         conn::LinkRecvStream(std::make_unique<PipeRecv>(std::make_shared<Pipe>()))});
  conn::invalidate_connection(session, other);
  EXPECT_EQ(close_reason_of(other_core), "connection invalidated");
  EXPECT_EQ(conn::current_connection(session), current);
  EXPECT_FALSE(status.has_changed());
  EXPECT_EQ(close_reason_of(dialer->last_link()), "<open>");
}

// ---- receive loops ----

class ReceiveLoopTest : public SessionFixture {
 protected:
  asio::ip::udp::socket mapping{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  asio::ip::udp::socket client{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  conn::LocalUdpSocketPtr shared_mapping;
  std::uint32_t slot = 0;
  conn::HostConnectionPtr connection;
  LinkCorePtr core;

  void SetUp() override {
    shared_mapping = std::make_shared<asio::ip::udp::socket>(std::move(mapping));
    shared_mapping->non_blocking(true);
    client.non_blocking(true);
    auto s = run(io, conn::open_udp_session(table, host_id(), shared_mapping->local_endpoint().port(), 53,
                                            client.local_endpoint(), shared_mapping));
    ASSERT_TRUE(s.ok());
    slot = *s;
    connection = connect();
    core = dialer->last_link();
  }

  static std::vector<std::uint8_t> datagram(std::uint32_t slot_id, std::uint16_t port, std::string_view payload) {
    std::vector<std::uint8_t> d(6 + payload.size());
    quillet::forwarding::UdpRouteHeader{slot_id, port}.encode_into(d.data());
    std::copy(payload.begin(), payload.end(), d.begin() + 6);
    return d;
  }
  static PipePtr fallback_stream(std::uint32_t slot_id, std::uint16_t port, std::uint16_t len, std::string_view payload) {
    auto p = std::make_shared<Pipe>();
    std::vector<std::uint8_t> head(8);
    quillet::forwarding::UdpFallbackHeader{slot_id, port, len}.encode_into(head.data());
    (void)p->write(head);
    (void)p->write(payload);
    p->finish();
    return p;
  }
  // What the local client received, waiting a little for it.
  std::optional<std::string> received() {
    std::array<char, 70000> buf{};
    std::optional<std::string> got;
    run_until(io, [&] {
      boost::system::error_code ec;
      asio::ip::udp::endpoint from;
      if (got) return true;
      std::size_t n = client.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) got = std::string(buf.data(), n);
      return got.has_value();
    }, std::chrono::milliseconds(300));
    return got;
  }
};

TEST_F(ReceiveLoopTest, DatagramsReachTheClientAndMalformedOnesAreDroppedSilently) {
  core->datagrams_to_visitor.push({1, 2, 3, 4, 5});     // too short
  core->datagrams_to_visitor.push(datagram(slot, 0, "x"));  // port 0
  core->datagrams_to_visitor.push(datagram(slot, 53, ""));  // exactly a header: an empty datagram
  core->datagrams_to_visitor.push(datagram(slot, 53, "hello"));
  EXPECT_EQ(received(), std::string());
  EXPECT_EQ(received(), std::string("hello"));
  EXPECT_EQ(logs.count("Datagram"), 0u);

  core->datagrams_to_visitor.push(datagram(999, 53, "lost"));
  ASSERT_TRUE(run_until(io, [&] { return logs.count("下发 Datagram 到本地 UDP socket 失败") == 1; }));
  EXPECT_EQ(logs.count("slot=999 error=未知 UDP 会话 owner=" + host_id().to_string() + ", slot=999"), 1u);
}

TEST_F(ReceiveLoopTest, FallbackStreamsAreReadOnePacketEach) {
  core->uni_to_visitor.push(fallback_stream(slot, 53, 3, "abc"));
  EXPECT_EQ(received(), std::string("abc"));
  core->uni_to_visitor.push(fallback_stream(slot, 53, 0, ""));
  EXPECT_EQ(received(), std::string());

  struct Case {
    PipePtr stream;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({fallback_stream(slot, 0, 1, "x"), "UDP 目标端口不能为 0"});
  cases.push_back({fallback_stream(slot, 53, 65508, ""), "UDP 兜底载荷 65508 超过上限"});
  cases.push_back({fallback_stream(slot, 53, 5, "ab"), "UDP 单向流兜底载荷被截断"});
  auto short_head = std::make_shared<Pipe>();
  (void)short_head->write(std::string_view("\x00\x00", 2));
  short_head->finish();
  cases.push_back({short_head, "UDP 单向流兜底头被截断"});
  for (auto& c : cases) {
    core->uni_to_visitor.push(c.stream);
    ASSERT_TRUE(run_until(io, [&] { return logs.count("UDP 单向流兜底包非法 error=" + c.error) == 1; })) << c.error;
  }
  core->uni_to_visitor.push(fallback_stream(4242, 53, 1, "z"));
  ASSERT_TRUE(run_until(io, [&] { return logs.count("下发单向流 UDP 包失败 slot=4242") == 1; }));
  // A full 65507-byte payload is delivered.
  core->uni_to_visitor.push(fallback_stream(slot, 53, 65507, std::string(65507, 'q')));
  auto big = received();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 65507u);
}

std::chrono::steady_clock::time_point fake_now_value = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
std::chrono::steady_clock::time_point fake_now() { return fake_now_value; }

// A host that sends malformed fallback packets as fast as it opens streams fills no screen: a few lines, then the
// count of the rest with the next one after the window.
TEST_F(ReceiveLoopTest, MalformedFallbackPacketsAreLoggedWithinABudget) {
  session.shared->log_budgets =
      std::make_shared<util::LogBudgets>(util::LogBudgetRule{2, std::chrono::minutes(1)}, &fake_now);
  for (int i = 0; i < 10; ++i) core->uni_to_visitor.push(fallback_stream(slot, 0, 1, "x"));
  ASSERT_TRUE(run_until(io, [&] { return logs.count("UDP 单向流兜底包非法") == 2; }));
  // The rest are still read, and still dropped.
  core->uni_to_visitor.push(fallback_stream(slot, 53, 2, "ok"));
  EXPECT_EQ(received(), std::string("ok"));

  fake_now_value += std::chrono::minutes(1);
  core->uni_to_visitor.push(fallback_stream(slot, 0, 1, "x"));
  ASSERT_TRUE(run_until(io, [&] {
    return logs.count("同类日志过于频繁，已省略部分日志 message=UDP 单向流兜底包非法 suppressed=8") == 1;
  }));
  ASSERT_TRUE(run_until(io, [&] { return logs.count("UDP 单向流兜底包非法 error=UDP 目标端口不能为 0") == 3; }));
}

TEST_F(ReceiveLoopTest, AHostCloseEndsBothLoopsAndInvalidatesOnce) {
  auto status = conn::subscribe_status(session);
  core->close(vesk::CloseReason::Kind::ApplicationClosed, 0, "kicked by host");
  ASSERT_TRUE(run_until(io, [&] {
    return logs.count("Datagram 接收循环结束") == 1 && logs.count("单向流接收循环结束") == 1;
  }));
  EXPECT_EQ(conn::current_connection(session), nullptr);
  EXPECT_TRUE(status.has_changed());
  EXPECT_TRUE(status.current());
  EXPECT_FALSE(connection->active.load());
  // The session survives the connection: the next connect makes a new one, and the table is untouched.
  auto next = connect();
  ASSERT_TRUE(next);
  next.reset();
  core = dialer->last_link();
  core->datagrams_to_visitor.push(datagram(slot, 53, "again"));
  EXPECT_EQ(received(), std::string("again"));
}

}  // namespace
