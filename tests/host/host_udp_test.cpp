// UDP on the host: the dispatch to per-(slot, port) sessions with both limits, the reply tasks and idle reaping,
// and the two receive loops. The visitor's side is in memory; the local services are real loopback sockets.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "fake_peer.hpp"
#include "peer/host_udp.hpp"

namespace quillet::peer {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using hostfakes::FakeConn;
using hostfakes::test_id;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Route header, then the payload. No length is needed, because a datagram keeps its own boundary.
Bytes datagram(std::uint32_t slot, std::uint16_t port, std::string_view payload) {
  Bytes d(forwarding::UdpRouteHeader::SIZE + payload.size());
  forwarding::UdpRouteHeader{slot, port}.encode_into(d.data());
  std::copy(payload.begin(), payload.end(), d.begin() + forwarding::UdpRouteHeader::SIZE);
  return d;
}

// On a stream the payload length has to travel in the header. It is a 16-bit field, so a payload
// above 65535 bytes would be announced with a wrapped length.
Bytes fallback_frame(std::uint32_t slot, std::uint16_t port, std::string_view payload) {
  Bytes d(forwarding::UdpFallbackHeader::SIZE + payload.size());
  forwarding::UdpFallbackHeader{slot, port, static_cast<std::uint16_t>(payload.size())}.encode_into(d.data());
  std::copy(payload.begin(), payload.end(), d.begin() + forwarding::UdpFallbackHeader::SIZE);
  return d;
}

// A local UDP service that records what it gets and answers each packet with `reply(packet)` (nothing when the
// answer is empty and `answer_empty` is false).
struct EchoService {
  // Starts listening at once on a port the system picks. The pending handler holds a plain pointer
  // to this object, so the service must not be moved and has to outlive any further running of the
  // context.
  explicit EchoService(asio::io_context& ctx, const char* address = "127.0.0.1")
      : socket(ctx, udp::endpoint(asio::ip::make_address(address), 0)) {
    receive();
  }
  std::uint16_t port() const { return socket.local_endpoint().port(); }
  void receive() {
    socket.async_receive_from(asio::buffer(buf), from, [this](boost::system::error_code ec, std::size_t n) {
      // An error, such as the one caused by closing the socket, ends the chain by not starting
      // another receive.
      if (ec) return;
      std::string packet(buf.data(), n);
      {
        // Guards the two records that received() and source_count() read. The lock is released
        // before the answers are sent.
        std::lock_guard lock(mu);
        got.push_back(packet);
        // The sender's port identifies the host's socket, so the size of this set tells how many
        // sockets the host used.
        sources.insert(from.port());
      }
      // The modes have a fixed precedence: answers first, then burst, then echo. A test that sets
      // answers gets no echo on top.
      if (answers) {
        // All at once as well, so that the reply loop reads all but the first ahead.
        for (const auto& a : answers(packet)) {
          // The blocking send puts the whole list into the host's socket before this handler
          // returns. With an asynchronous one the reply loop could run in between and find a
          // single packet.
          boost::system::error_code ignored;
          socket.send_to(asio::buffer(a), from, 0, ignored);
        }
      } else if (burst > 1) {
        // All at once, before the host's reply loop gets a turn (the test's context has one thread).
        for (int i = 0; i < burst; ++i) {
          boost::system::error_code ignored;
          socket.send_to(asio::buffer(packet + std::to_string(i)), from, 0, ignored);
        }
      } else if (echo) {
        // The handler holds a share of the string, which keeps the buffer alive until the
        // asynchronous send is done.
        auto answer = std::make_shared<std::string>(reply_with ? reply_with(packet) : packet);
        socket.async_send_to(asio::buffer(*answer), from, [answer](boost::system::error_code, std::size_t) {});
      }
      // Comes last because the next receive overwrites buf and from, and the answers above still
      // need the sender's address.
      receive();
    });
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mu);
    return got;
  }
  std::size_t source_count() {
    std::lock_guard lock(mu);
    return sources.size();
  }
  udp::socket socket;
  udp::endpoint from;
  // Larger than any UDP payload, so a packet is recorded whole and not cut.
  std::array<char, 70000> buf{};
  // Set to false, packets are recorded but not answered, so a session sees traffic from the
  // visitor alone.
  bool echo = true;
  int burst = 1;  // above one: answer each packet with this many, `packet` followed by 0, 1, ...
  std::function<std::string(const std::string&)> reply_with;
  std::function<std::vector<std::string>(const std::string&)> answers;  // several replies per packet, at once
  std::mutex mu;
  std::vector<std::string> got;
  std::set<std::uint16_t> sources;
};

class HostUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    HostTimings t;
    // Bounds the wait for the stream in FallbackStreamLoop that sends nothing.
    t.udp_fallback_read = std::chrono::milliseconds(300);
    set_host_timings_for_tests(t);
    // Two service names on one port. The start line of a session lists both, joined by a comma.
    authorize(echo.port(), AuthorizedPort{{"dns", "voice"}, false, true});
    authorize(8080, AuthorizedPort{{"web"}, true, false});
  }
  // The mark tells the reply tasks to stop, and the 20 milliseconds of running let them finish
  // while the members they use still exist. The context would not run them otherwise.
  void TearDown() override {
    mark_connection_closed(udp_ctx);
    run_for(std::chrono::milliseconds(20));
    set_host_timings_for_tests(HostTimings{});
  }

  void authorize(std::uint16_t port, AuthorizedPort entry) {
    targets.authorized_ports->write([&](AuthorizedPortMap& m) { m[port] = entry; });
  }

  util::Result<void> dispatch(std::uint32_t slot, std::uint16_t port, std::string_view payload) {
    // The packet is passed on as a span into this local copy, which works because run() does not
    // return before the coroutine has ended.
    Bytes p = bytes(payload);
    return quillet::test::run(ctx, dispatch_host_udp_packet(conn, targets, udp_ctx, slot, port, std::span(p)));
  }

  // The map is guarded by a mutex that is awaited, so even counting takes a coroutine run on the
  // context.
  std::size_t session_count() {
    return quillet::test::run(ctx, [this]() -> asio::awaitable<std::size_t> {
      auto g = co_await udp_ctx.sessions->mutex.lock();
      co_return udp_ctx.sessions->map.size();
    }());
  }

  void run_for(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      ctx.run_for(std::chrono::milliseconds(2));
      // A context that runs out of work stops, and further run_for calls would return at once
      // without doing anything. Restarting lets it pick up work added later.
      if (ctx.stopped()) ctx.restart();
    }
  }
  template <class Pred>
  bool until(Pred p) {
    return hostfakes::run_until(ctx, p, std::chrono::seconds(10));
  }

  asio::io_context ctx;
  hostfakes::LogCapture logs;
  EchoService echo{ctx};
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>(test_id(9));
  // Has to come before udp_ctx, which is built from it. Members are initialised in the order of
  // their declaration.
  util::TrySemaphore host_permits{MAX_HOST_UDP_SESSIONS};
  ConnectionTargets targets = new_connection_targets(asio::ip::make_address("127.0.0.1"));
  // 30 seconds keep idle reaping out of the tests that are not about it. Tests that need a shorter
  // time set it before their first packet, since a reply task works on its own copy of the
  // context.
  HostUdpContext udp_ctx = new_host_udp_context(std::chrono::seconds(30), host_permits);
};

TEST_F(HostUdp, DispatchRefusals) {
  mark_connection_closed(udp_ctx);  // checked after the port: the earlier failures win
  struct Case {
    std::uint32_t slot;
    std::uint16_t port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, echo.port(), "UDP 路由头的槽位和目标端口不能为 0"},
      {1, 0, "UDP 路由头的槽位和目标端口不能为 0"},
      {1, 9999, "未暴露 UDP 端口 9999"},
      {1, 8080, "端口 8080 不允许 UDP"},
      {1, echo.port(), "房主连接已关闭"},
  };
  for (const auto& c : cases) {
    auto r = dispatch(c.slot, c.port, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.error);
  }
  // None of the refusals may leave a permit taken or a session behind.
  EXPECT_EQ(host_permits.available(), MAX_HOST_UDP_SESSIONS);
  EXPECT_EQ(session_count(), 0u);
  EXPECT_TRUE(echo.received().empty());
  EXPECT_EQ(udp_port_not_exposed_error(7).full(), "未暴露 UDP 端口 7");
}

TEST_F(HostUdp, ABurstOfRepliesGoesBackInOrderEachButTheLastMarkedMore) {
  echo.burst = 8;
  ASSERT_TRUE(dispatch(5, echo.port(), "r"));
  ASSERT_TRUE(until([&] { return conn->datagrams_from_host().size() == 8; }));
  // Gives a surplus ninth reply the time to show up before the count is checked.
  run_for(std::chrono::milliseconds(20));
  auto replies = conn->datagrams_from_host();
  ASSERT_EQ(replies.size(), 8u) << "nothing more, nothing less";
  for (int i = 0; i < 8; ++i) EXPECT_EQ(replies[i], datagram(5, echo.port(), "r" + std::to_string(i))) << i;
  // The loop found the whole burst queued: every reply waits for the next, and the last one, after which the
  // loop waits for the service, is never left waiting.
  EXPECT_EQ(conn->datagram_more_hints(), (std::vector<bool>{true, true, true, true, true, true, true, false}));
}

TEST_F(HostUdp, SessionIsCreatedOnceAndRepliesGoBack) {
  ASSERT_TRUE(dispatch(5, echo.port(), "one"));
  ASSERT_TRUE(dispatch(5, echo.port(), "two"));
  // An empty payload is a valid packet and has to reach the service like the others.
  ASSERT_TRUE(dispatch(5, echo.port(), ""));
  ASSERT_TRUE(until([&] { return echo.received().size() == 3; }));
  EXPECT_EQ(echo.received(), (std::vector<std::string>{"one", "two", ""}));
  EXPECT_EQ(echo.source_count(), 1u) << "one socket per (slot, port)";
  EXPECT_EQ(session_count(), 1u);
  // Three packets used one permit, since a permit belongs to the session and not to the packet.
  EXPECT_EQ(host_permits.available(), MAX_HOST_UDP_SESSIONS - 1);
  auto started = logs.matching("访客接入内部 UDP 服务");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find(fmt::format("visitor={} protocol=UDP services=dns,voice target_port={} slot_id=5 mode=P2P 直连",
                                        test_id(9).to_string(), echo.port())),
            std::string::npos)
      << started[0];
  ASSERT_TRUE(until([&] { return conn->datagrams_from_host().size() == 3; }));
  auto replies = conn->datagrams_from_host();
  EXPECT_EQ(replies[0], datagram(5, echo.port(), "one"));
  EXPECT_EQ(replies[2], datagram(5, echo.port(), "")) << "an empty reply is forwarded";

  // A reply too big for a datagram goes on a stream of its own.
  echo.reply_with = [](const std::string&) { return std::string(5000, 'r'); };
  ASSERT_TRUE(dispatch(5, echo.port(), "big"));
  ASSERT_TRUE(until([&] { return conn->uni_from_host_count() == 1 && conn->uni_from_host(0).ended(); }));
  auto frame = conn->uni_from_host(0).take();
  // 5000 bytes do not fit a datagram, so the reply travels with the fallback header, whose length
  // field is checked by the comparison below.
  EXPECT_EQ(frame.size(), forwarding::UdpFallbackHeader::SIZE + 5000);
  auto expected = fallback_frame(5, echo.port(), std::string(5000, 'r'));
  EXPECT_EQ(Bytes(frame.begin(), frame.end()), expected);

  // Another slot is another session.
  ASSERT_TRUE(dispatch(6, echo.port(), "other"));
  // The key is slot and port together: the same port under slot 6 gets its own socket, permit and
  // start line.
  EXPECT_EQ(session_count(), 2u);
  EXPECT_EQ(logs.matching("访客接入内部 UDP 服务").size(), 2u);
}

TEST_F(HostUdp, RepliesLongerThanTheTunnelCarriesAreDropped) {
  // Only IPv6 lets a service send more than the largest payload (up to 65527 bytes).
  boost::system::error_code v6;
  // Tries to bind the IPv6 loopback address first, so that a machine without it skips the test
  // instead of failing it.
  udp::socket probe(ctx);
  probe.open(udp::v6(), v6);
  if (!v6) probe.bind(udp::endpoint(asio::ip::make_address("::1"), 0), v6);
  if (v6) GTEST_SKIP() << "no ::1 on this machine: " << v6.message();
  EchoService service(ctx, "::1");
  // Replaced before the first packet, so that the session connects to the IPv6 service. The new
  // targets start with an empty port map, which is why authorize has to follow.
  targets = new_connection_targets(asio::ip::make_address("::1"));
  authorize(service.port(), AuthorizedPort{{"game"}, false, true});
  const std::string longest(forwarding::MAX_UDP_PAYLOAD, 'l');
  // The first reply of each burst is received by the waiting receive, the others are read ahead.
  service.answers = [&](const std::string& packet) -> std::vector<std::string> {
    // Here the oversized reply is the second one and so is met while reading ahead. In the other
    // burst it is the first, at 65508 bytes one above the limit, and is met by the waiting
    // receive.
    if (packet == "first") return {"a", std::string(65527, 'x'), "b"};
    return {std::string(forwarding::MAX_UDP_PAYLOAD + 1, 'y'), longest, "c"};
  };
  ASSERT_TRUE(dispatch(3, service.port(), "first"));
  ASSERT_TRUE(until([&] { return conn->datagrams_from_host().size() == 2; }));
  ASSERT_TRUE(dispatch(3, service.port(), "second"));
  ASSERT_TRUE(until([&] { return conn->datagrams_from_host().size() == 3 && conn->uni_from_host_count() == 1; }));
  // Leaves time for a wrongly forwarded reply to arrive before the exact lists are compared.
  run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(conn->datagrams_from_host(), (std::vector<Bytes>{datagram(3, service.port(), "a"),
                                                             datagram(3, service.port(), "b"),
                                                             datagram(3, service.port(), "c")}));
  // The longest payload still goes whole, on a stream of its own.
  ASSERT_EQ(conn->uni_from_host_count(), 1u);
  ASSERT_TRUE(until([&] { return conn->uni_from_host(0).ended(); }));
  auto frame = conn->uni_from_host(0).take();
  EXPECT_EQ(Bytes(frame.begin(), frame.end()), fallback_frame(3, service.port(), longest));
  auto dropped = logs.matching("本机 UDP 服务回包超过上限，已丢弃");
  // One oversized reply from each burst, so both ways of receiving drop and log it.
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_NE(dropped[0].find(fmt::format("DEBUG 本机 UDP 服务回包超过上限，已丢弃 slot_id=3 target_port={} limit=65507",
                                        service.port())),
            std::string::npos)
      << dropped[0];
  EXPECT_TRUE(logs.matching("recv 出错").empty());
  // Dropping a reply does not end the session, and both bursts went through the same one.
  EXPECT_EQ(session_count(), 1u);
}

TEST_F(HostUdp, HostWideLimit) {
  ASSERT_TRUE(dispatch(1, echo.port(), "kept"));
  // Takes the 1023 permits that the first session left. They stay in the vector until the test
  // ends, so slot 2 finds none.
  std::vector<util::TrySemaphore::Permit> held;
  while (auto p = host_permits.try_acquire()) held.push_back(std::move(*p));
  EXPECT_EQ(held.size(), MAX_HOST_UDP_SESSIONS - 1);
  auto r = dispatch(2, echo.port(), "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "房主 UDP 会话总数达到上限 1024");
  // An existing session needs no permit.
  EXPECT_TRUE(dispatch(1, echo.port(), "still"));
  ASSERT_TRUE(until([&] { return echo.received().size() == 2; }));
  EXPECT_EQ(echo.source_count(), 1u) << "no socket was bound for the refused packet";
}

TEST_F(HostUdp, PerConnectionLimit) {
  echo.echo = false;
  // 128 slots on one port are 128 sessions. This uses up the limit of the connection, while the
  // host as a whole still has 896 permits free.
  for (std::uint32_t slot = 1; slot <= 128; ++slot) ASSERT_TRUE(dispatch(slot, echo.port(), "x")) << slot;
  const std::size_t free_before = host_permits.available();
  EXPECT_EQ(free_before, MAX_HOST_UDP_SESSIONS - 128);
  auto r = dispatch(129, echo.port(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "访客 UDP 会话数量达到上限 128");
  EXPECT_EQ(host_permits.available(), free_before) << "the surplus session's permit went back";
  EXPECT_EQ(session_count(), 128u);
  // Slot 77 already has its session, and the limit applies to new ones alone.
  EXPECT_TRUE(dispatch(77, echo.port(), "existing"));
}

// One identity over two connections cannot take more than its share of the host's sessions; the refusal binds no
// socket and keeps no permit, and another identity still gets its sessions.
TEST_F(HostUdp, OneIdentityCannotTakeTheSessionsOfAnother) {
  echo.echo = false;
  // Sixteen units, four guaranteed, four in reserve. Six sessions on each connection make 12 and
  // leave 4 free. A thirteenth would leave 3, below the reserve, and is refused.
  auto shares = std::make_shared<IdentityShares>(ShareRule{16, 4, 4});
  udp_ctx.session_shares = shares;
  HostUdpContext second = new_host_udp_context(std::chrono::seconds(30), host_permits);
  second.session_shares = shares;
  // The same identity as the fixture's connection, so both draw on one share although they have
  // separate session maps.
  auto same_visitor = std::make_shared<FakeConn>(test_id(9));
  // Like dispatch(), but with the connection and the context chosen by the caller.
  auto dispatch_on = [&](std::shared_ptr<FakeConn> c, const HostUdpContext& context, std::uint32_t slot) {
    Bytes p = bytes("x");
    return quillet::test::run(ctx, dispatch_host_udp_packet(c, targets, context, slot, echo.port(), std::span(p)));
  };
  for (std::uint32_t slot = 1; slot <= 6; ++slot) ASSERT_TRUE(dispatch(slot, echo.port(), "x")) << slot;
  for (std::uint32_t slot = 1; slot <= 6; ++slot) ASSERT_TRUE(dispatch_on(same_visitor, second, slot)) << slot;
  const std::size_t free_before = host_permits.available();
  auto refused = dispatch_on(same_visitor, second, 7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "访客身份的 UDP 会话已达其份额");
  EXPECT_EQ(host_permits.available(), free_before) << "the refused session's permit went back";
  EXPECT_TRUE(dispatch(3, echo.port(), "existing")) << "sessions it holds are still served";

  HostUdpContext third = new_host_udp_context(std::chrono::seconds(30), host_permits);
  third.session_shares = shares;
  auto other_visitor = std::make_shared<FakeConn>(test_id(10));
  // Identity 10 is within its guaranteed four for all of these, so it may use the reserve and fill
  // the pool to 16.
  for (std::uint32_t slot = 1; slot <= 4; ++slot) EXPECT_TRUE(dispatch_on(other_visitor, third, slot)) << slot;
  EXPECT_EQ(shares->held(test_id(9)), 12u);
  EXPECT_EQ(shares->held(test_id(10)), 4u);
  // TearDown closes the fixture's context alone, so the reply tasks of these two have to be told
  // here.
  mark_connection_closed(second);
  mark_connection_closed(third);
}

TEST_F(HostUdp, SimultaneousFirstPacketsMakeOneSession) {
  echo.echo = false;
  for (int round = 0; round < 20; ++round) {
    // A fresh slot in each round, so that every round starts with a lookup that finds no session.
    const std::uint32_t slot = 1000 + static_cast<std::uint32_t>(round);
    // The four tasks refer to these counters, so the round must not end before all of them are
    // done. That is what the wait for 4 is for.
    std::atomic<int> done{0};
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
      util::AbortableTask::spawn(ctx.get_executor(), [&, slot]() -> asio::awaitable<void> {
        Bytes p = bytes("same");
        auto r = co_await dispatch_host_udp_packet(conn, targets, udp_ctx, slot, echo.port(), std::span(p));
        if (r) ++ok;
        // Counted last, after the result has been recorded, so that ok is final when done reaches
        // 4.
        ++done;
      }).detach();
    }
    // The awaits of the four interleave on one thread: each posts its wake-ups, so both lookups can miss.
    hostfakes::run_until(ctx, [&] { return done == 4; });
    // A task that loses the race must not fail: its packet goes through the session that another
    // one put into the map.
    EXPECT_EQ(ok.load(), 4);
  }
  EXPECT_EQ(session_count(), 20u);
  EXPECT_EQ(logs.matching("访客接入内部 UDP 服务").size(), 20u);
  // One permit per session: whatever a losing task had taken must be back.
  EXPECT_EQ(host_permits.available(), MAX_HOST_UDP_SESSIONS - 20);
}

TEST_F(HostUdp, IdleSessionsAreReaped) {
  echo.echo = false;
  udp_ctx.idle_timeout = std::chrono::milliseconds(300);
  ASSERT_TRUE(dispatch(3, echo.port(), "once"));
  // Kept alive by the visitor's packets even though the service never answers.
  for (int i = 0; i < 8; ++i) {
    // Eight pauses of 100 milliseconds add up to 800, well past the idle time of 300, while the
    // gap between two packets of slot 4 stays below it. Slot 3 is silent throughout.
    run_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(dispatch(4, echo.port(), "keep")) << i;
  }
  ASSERT_TRUE(until([&] { return !logs.matching("房主 UDP 会话空闲回收").empty(); }));
  auto reaped = logs.matching("房主 UDP 会话空闲回收");
  ASSERT_EQ(reaped.size(), 1u) << "only the silent session";
  EXPECT_NE(reaped[0].find(fmt::format("visitor={} slot_id=3 target_port={}", test_id(9).to_string(), echo.port())),
            std::string::npos)
      << reaped[0];
  EXPECT_EQ(session_count(), 1u);
  // The permit may come back a little after the session has left the map, hence the wait. Slot 4
  // still holds the one that is missing.
  EXPECT_TRUE(until([&] { return host_permits.available() == MAX_HOST_UDP_SESSIONS - 1; }));
  // A later packet of the reaped key makes a new session.
  ASSERT_TRUE(dispatch(3, echo.port(), "again"));
  // Slot 3, slot 4 and slot 3 again.
  EXPECT_EQ(logs.matching("访客接入内部 UDP 服务").size(), 3u);
}

// A connection whose one-way streams open only when the test lets them, as when all the visitor's stream credit is
// in use.
struct SlowStreamConn : FakeConn {
  using FakeConn::FakeConn;
  // Stands in for the base's open_uni: the test hands dispatch a pointer to this type, so a reply
  // too big for a datagram stops here until the gate is opened.
  asio::awaitable<util::Result<hostfakes::PipeWriter>> open_uni() {
    // Lets the test see that a send has reached this point before it starts to measure time.
    ++waiting;
    co_await gate.notified();
    --waiting;
    co_return co_await FakeConn::open_uni();
  }
  std::atomic<int> waiting{0};
  util::Notify gate;
};

TEST_F(HostUdp, ASendLongerThanTheIdleTimeKeepsItsSessionAndTheIdleTimeRestartsAfterIt) {
  echo.reply_with = [](const std::string&) { return std::string(5000, 's'); };  // too big for a datagram
  udp_ctx.idle_timeout = std::chrono::milliseconds(200);
  auto slow = std::make_shared<SlowStreamConn>(test_id(9));
  Bytes p = bytes("big");
  // Called directly because dispatch() would use the fixture's ordinary connection.
  ASSERT_TRUE(quillet::test::run(ctx, dispatch_host_udp_packet(slow, targets, udp_ctx, 5, echo.port(), std::span(p))));
  ASSERT_TRUE(until([&] { return slow->waiting == 1; })) << "the reply's send is under way";
  // Several idle times pass with nothing but the send in progress.
  run_for(std::chrono::milliseconds(700));
  // The 700 milliseconds are more than three idle times of 200, so a check that ignored the
  // running send would have removed the session by now.
  EXPECT_TRUE(logs.matching("房主 UDP 会话空闲回收").empty()) << "reaped in the middle of a send";
  EXPECT_EQ(session_count(), 1u);

  // Taken before the gate opens and thus before the send can end. The time measured from here is
  // at least the idle time if that restarts after the send.
  const auto released = std::chrono::steady_clock::now();
  slow->gate.notify_one();
  ASSERT_TRUE(until([&] { return slow->uni_from_host_count() == 1 && slow->uni_from_host(0).ended(); }));
  auto frame = slow->uni_from_host(0).take();
  EXPECT_EQ(Bytes(frame.begin(), frame.end()), fallback_frame(5, echo.port(), std::string(5000, 's')))
      << "the reply arrives whole";

  // Idle since its only packets, the session goes one full idle time after the send ended, not at once.
  ASSERT_TRUE(until([&] { return !logs.matching("房主 UDP 会话空闲回收").empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - released, udp_ctx.idle_timeout);
  EXPECT_EQ(session_count(), 0u);
  EXPECT_TRUE(until([&] { return host_permits.available() == MAX_HOST_UDP_SESSIONS; }));
}

TEST_F(HostUdp, RemoveIdleOnlyTakesItsOwnSession) {
  ASSERT_TRUE(dispatch(3, echo.port(), "x"));
  // The reply task keeps its own copy with the long idle time; these calls use no limit at all.
  udp_ctx.idle_timeout = std::chrono::milliseconds(0);
  // Takes a shared pointer to the live session out of the map, under the lock, to pass it to the
  // removal by hand.
  auto mine = quillet::test::run(ctx, [this]() -> asio::awaitable<HostUdpSessionPtr> {
    auto g = co_await udp_ctx.sessions->mutex.lock();
    co_return udp_ctx.sessions->map.begin()->second;
  }());
  auto socket = detail::open_session_socket(ctx.get_executor(), asio::ip::make_address("127.0.0.1"), echo.port());
  ASSERT_TRUE(socket);
  // A session with its own socket and permit that was never put into the map.
  auto stranger = std::make_shared<HostUdpSession>(std::move(*socket), *host_permits.try_acquire(), 0);
  // The key matches, but the map holds another session under it. Without comparing the two, a late
  // task could remove its successor.
  EXPECT_FALSE(quillet::test::run(ctx, remove_idle_udp_session(udp_ctx, stranger, 3, echo.port(), test_id(9))));
  // The right session under the wrong slot is left alone as well.
  EXPECT_FALSE(quillet::test::run(ctx, remove_idle_udp_session(udp_ctx, mine, 4, echo.port(), test_id(9))));
  // An idle time of exactly the limit counts as idle.
  EXPECT_TRUE(quillet::test::run(ctx, remove_idle_udp_session(udp_ctx, mine, 3, echo.port(), test_id(9))));
  EXPECT_EQ(session_count(), 0u);
}

TEST_F(HostUdp, ClosedConnectionEndsReplyTasksWithoutReaping) {
  udp_ctx.idle_timeout = std::chrono::milliseconds(200);
  ASSERT_TRUE(dispatch(3, echo.port(), "x"));
  // The reply shows that the task is running before the connection is marked closed.
  ASSERT_TRUE(until([&] { return conn->datagrams_from_host().size() == 1; }));
  mark_connection_closed(udp_ctx);
  // The session for slot 3 still exists, and the packet is refused all the same.
  auto r = dispatch(3, echo.port(), "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "房主连接已关闭");
  // More than twice the idle time, so a task that went on reaping after the mark would have logged
  // it.
  run_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(logs.matching("房主 UDP 会话空闲回收").empty());
  EXPECT_EQ(session_count(), 1u) << "the session stays until the context goes";
}

TEST_F(HostUdp, ReceiveErrorsPauseAndGoOn) {
  // Bound and closed again to get a port without a listener. Sending there comes back as an error
  // of the session's receive, which must not be taken for the end of the session.
  udp::socket probe(ctx, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t dead = probe.local_endpoint().port();
  probe.close();
  authorize(dead, AuthorizedPort{{"gone"}, false, true});
  ASSERT_TRUE(dispatch(3, dead, "x"));
  ASSERT_TRUE(until([&] { return !logs.matching("房主 UDP 会话 recv 出错").empty(); }));
  EXPECT_TRUE(logs.matching("房主 UDP 会话空闲回收").empty()) << "not idle yet";
  EXPECT_EQ(session_count(), 1u);
}

TEST_F(HostUdp, DatagramLoop) {
  bool done = false;
  asio::co_spawn(ctx, udp_datagram_loop(targets, conn, udp_ctx), [&](std::exception_ptr) { done = true; });
  // Lengths 0 to 5 are all too short to hold the route header, so the loop drops them without a
  // log line.
  for (std::size_t n = 0; n <= 5; ++n) conn->datagram_to_host(Bytes(n, 1));
  conn->datagram_to_host(datagram(0, echo.port(), "slot zero"));
  conn->datagram_to_host(datagram(1, 4242, "unexposed"));
  // A complete header with nothing after it is an empty packet, not a short one, and is delivered.
  conn->datagram_to_host(datagram(1, echo.port(), ""));
  // Its arrival proves that the loop goes on after the short and the refused datagrams.
  conn->datagram_to_host(datagram(1, echo.port(), "after"));
  ASSERT_TRUE(until([&] { return echo.received().size() == 2; }));
  EXPECT_EQ(echo.received(), (std::vector<std::string>{"", "after"}));
  auto failed = logs.matching("UDP Datagram 分发失败");
  ASSERT_EQ(failed.size(), 2u) << "short datagrams are dropped silently";
  EXPECT_NE(failed[0].find("error=UDP 路由头的槽位和目标端口不能为 0"), std::string::npos) << failed[0];
  EXPECT_NE(failed[1].find("error=未暴露 UDP 端口 4242"), std::string::npos);
  conn->peer_close("gone away");
  ASSERT_TRUE(until([&] { return done; }));
  auto ended = logs.matching("UDP Datagram 接收循环结束");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].find("error=gone away"), std::string::npos);
}

TEST_F(HostUdp, FallbackStreamLoop) {
  bool done = false;
  asio::co_spawn(ctx, udp_uni_stream_loop(targets, conn, udp_ctx), [&](std::exception_ptr) { done = true; });
  auto good = conn->open_uni_to_host();
  good.put_bytes(fallback_frame(2, echo.port(), "via stream"));
  good.end();
  auto cut = conn->open_uni_to_host();
  cut.put("\x00\x00\x00");
  cut.end();
  // Neither data nor an end arrives on this stream, so it runs into the 300 millisecond read
  // limit.
  auto silent = conn->open_uni_to_host();
  auto zero = conn->open_uni_to_host();
  // The frame itself is well formed, so reading succeeds and the refusal comes from dispatch, with
  // its own log line.
  zero.put_bytes(fallback_frame(0, echo.port(), "slot zero"));
  zero.end();
  auto too_long = conn->open_uni_to_host();
  // Slot 1, port 9 and an announced length of 65535, above the limit of 65507. The stream is left
  // open without a payload, so the refusal has to come from the header alone.
  too_long.put_bytes({0, 0, 0, 1, 0, 9, 0xff, 0xff});
  ASSERT_TRUE(until([&] { return echo.received().size() == 1; }));
  EXPECT_EQ(echo.received()[0], "via stream");
  // The stream cut short and the one with the excessive length. The silent one is logged as a
  // timeout instead.
  ASSERT_TRUE(until([&] { return logs.matching("UDP 单向流兜底包非法").size() == 2; }));
  ASSERT_TRUE(until([&] { return !logs.matching("UDP 单向流兜底包读取超时").empty(); }));
  EXPECT_EQ(logs.matching("error=UDP 单向流兜底头被截断").size(), 1u);
  EXPECT_EQ(logs.matching("error=UDP 兜底载荷 65535 超过上限").size(), 1u);
  auto failed = logs.matching("UDP 单向流包分发失败");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("error=UDP 路由头的槽位和目标端口不能为 0"), std::string::npos);
  // The reply to the stream's packet goes back as a datagram.
  ASSERT_TRUE(until([&] { return conn->datagrams_from_host().size() == 1; }));
  // The way back is chosen by the size of the reply, not by how the packet came in.
  EXPECT_EQ(conn->datagrams_from_host()[0], datagram(2, echo.port(), "via stream"));
  conn->peer_close("bye");
  ASSERT_TRUE(until([&] { return done; }));
  EXPECT_EQ(logs.matching("UDP 单向流接收循环结束").size(), 1u);
}

}  // namespace
}  // namespace quillet::peer
