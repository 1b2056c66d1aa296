// The host over real endpoints on loopback: a visitor endpoint dials the host's with its direct address, lists and
// authorises services, reaches a local TCP echo service and a local UDP service by datagram and by fallback
// stream, and is evicted with the reasons it sees as the peer.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <unistd.h>

#include <future>
#include <thread>

#include "endpoint/endpoint.hpp"
#include "fake_peer.hpp"
#include "peer/host_admission.hpp"
#include "peer/host_run_impl.hpp"
#include "vesk/loop.hpp"

namespace quillet::peer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using hostfakes::LogCapture;
using protocol::ServiceCredential;
using protocol::TunnelControlRequest;
using protocol::TunnelControlResponse;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using vesk::test::eventually;
using vesk::test::Loop;
using vesk::test::loopback_of;

vesk::RelayUrl relay() { return vesk::test::test_relay(); }

asio::awaitable<Bytes> read_to_end(vesk::RecvStream& recv) {
  Bytes out;
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto n = co_await recv.read_some(buf);
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// The host binds with both identifiers, as in production.
std::vector<std::string> host_alpns() {
  return {std::string(protocol::TUNNEL_ALPN), std::string(protocol::TUNNEL_ALPN_RELAY_FALLBACK)};
}

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local services: a TCP service that answers after the end of its input, and a UDP echo.
    tcp_service.emplace(loop.ex(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp_service.emplace(loop.ex(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::co_spawn(loop.ex(), serve_tcp(), asio::detached);
    asio::co_spawn(loop.ex(), serve_udp(), asio::detached);

    auto c = config::default_host_config();
    c.services = {
        config::ServiceConfig{"echo", protocol::ServiceProtocol::Tcp, tcp_port(), 9001, std::nullopt},
        config::ServiceConfig{"voice", protocol::ServiceProtocol::Udp, udp_port(), 9002, std::string("pw")},
    };
    state = *build_host_state(c);
    host = *vesk::Endpoint::bind(loop.ex(), vesk::SecretKey::generate(), relay(), host_alpns(),
                                 endpoint::tunnel_transport_config());
    accept_loop = asio::co_spawn(loop.ex(), host_accept_loop(state, host, host->id()), asio::use_future);
  }
  void TearDown() override {
    for (auto& v : visitors) loop.run([](vesk::EndpointPtr e) -> asio::awaitable<void> { co_await e->close(); }(v));
    loop.run([](vesk::EndpointPtr e) -> asio::awaitable<void> { co_await e->close(); }(host));
    EXPECT_EQ(accept_loop.wait_for(10s), std::future_status::ready);
    auto r = accept_loop.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Endpoint accept 循环意外结束");
    tcp_service->close();
    udp_service->close();
  }

  std::uint16_t tcp_port() const { return tcp_service->local_endpoint().port(); }
  std::uint16_t udp_port() const { return udp_service->local_endpoint().port(); }

  asio::awaitable<void> serve_tcp() {
    for (;;) {
      auto [ec, s] = co_await tcp_service->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(
          loop.ex(),
          [](tcp::socket s) -> asio::awaitable<void> {
            std::string got;
            std::array<char, 4096> buf{};
            for (;;) {
              auto [e, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
              got.append(buf.data(), n);
              if (e) break;
            }
            const std::string answer = "got " + std::to_string(got.size()) + " bytes: " + got;
            co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
            s.shutdown(tcp::socket::shutdown_send);
          }(std::move(s)),
          asio::detached);
    }
  }
  asio::awaitable<void> serve_udp() {
    std::vector<char> buf(70000);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await udp_service->async_receive_from(asio::buffer(buf), from,
                                                             asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // "big" asks for a reply too large for one datagram, even on a jumbo-frame path (loopback is one).
      std::string answer = std::string(buf.data(), n) == "big" ? std::string(12000, 'b') : "echo:" + std::string(buf.data(), n);
      co_await udp_service->async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
    }
  }

  vesk::ConnectionPtr dial(std::string_view alpn = protocol::TUNNEL_ALPN) {
    auto v = *vesk::Endpoint::bind(loop.ex(), vesk::SecretKey::generate(), relay(), host_alpns(),
                                   endpoint::tunnel_transport_config());
    visitors.push_back(v);
    auto c = loop.run(v->connect(host->id(), relay(), loopback_of(*host), std::string(alpn)));
    if (!c) throw std::runtime_error(c.error().full());
    return *c;
  }

  struct Control {
    vesk::SendStream send;
    vesk::RecvStream recv;
  };
  Control open_control(const vesk::ConnectionPtr& c) {
    auto bi = loop.run(c->open_bi());
    if (!bi) throw std::runtime_error(bi.error().full());
    return Control{std::move(bi->send), std::move(bi->recv)};
  }
  TunnelControlResponse ask(Control& ctl, const TunnelControlRequest& request) {
    return loop.run([](Control& ctl, TunnelControlRequest request) -> asio::awaitable<TunnelControlResponse> {
      auto w = co_await protocol::write_control_frame(ctl.send, request);
      if (!w) co_return TunnelControlResponse::failure("write: " + w.error().full());
      auto r = co_await protocol::read_control_frame<TunnelControlResponse>(ctl.recv);
      if (!r) co_return TunnelControlResponse::failure("read: " + r.error().full());
      if (!*r) co_return TunnelControlResponse::failure("ended");
      co_return std::move(**r);
    }(ctl, request));
  }

  // A TCP stream through the tunnel: header and data, the visitor's end, then everything the service answers.
  std::string tcp_round_trip(const vesk::ConnectionPtr& c, std::uint16_t port, const std::string& data) {
    return loop.run([](vesk::ConnectionPtr c, std::uint16_t port, std::string data) -> asio::awaitable<std::string> {
      auto bi = co_await c->open_bi();
      if (!bi) co_return "open: " + bi.error().full();
      auto header = forwarding::TcpStreamHeader{port}.encode();
      Bytes out(header.begin(), header.end());
      out.insert(out.end(), data.begin(), data.end());
      // A refused stream may be stopped before everything is written; what comes back is what counts.
      auto w = co_await bi->send.write_all(out);
      if (w) (void)co_await bi->send.finish();
      Bytes back = co_await read_to_end(bi->recv);
      co_return std::string(back.begin(), back.end());
    }(c, port, data));
  }

  // Declared first so it is destroyed last: the loop's threads may still log while they wind down.
  LogCapture logs;
  Loop loop;
  std::optional<tcp::acceptor> tcp_service;
  std::optional<udp::socket> udp_service;
  HostState state;
  vesk::EndpointPtr host;
  std::vector<vesk::EndpointPtr> visitors;
  std::future<util::Result<void>> accept_loop;
};

TEST_F(Loopback, ListAuthorizeAndTcpStream) {
  auto c = dial();
  auto ctl = open_control(c);
  auto list = ask(ctl, TunnelControlRequest::list_services());
  ASSERT_TRUE(list.ok) << list.message.value_or("");
  ASSERT_EQ(list.services.size(), 2u);
  EXPECT_EQ(list.services[1].name, "voice");
  EXPECT_TRUE(list.services[1].requires_password);

  // Before any authorisation the port is refused: the stream ends with nothing on it.
  EXPECT_EQ(tcp_round_trip(c, tcp_port(), "early"), "");
  ASSERT_TRUE(eventually([&] { return !logs.matching("reason=未暴露 TCP 端口").empty(); }));

  auto wrong = ask(ctl, TunnelControlRequest::authorize_services({{"voice", "nope"}}));
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.message, std::optional<std::string>("服务 voice 密码无效"));
  auto granted = ask(ctl, TunnelControlRequest::authorize_services({{"echo", ""}, {"voice", "pw"}}));
  ASSERT_TRUE(granted.ok) << granted.message.value_or("");
  EXPECT_EQ(granted.services.size(), 2u);

  const std::string payload(100000, 'p');
  EXPECT_EQ(tcp_round_trip(c, tcp_port(), payload), "got 100000 bytes: " + payload);
  ASSERT_TRUE(eventually([&] { return !logs.matching("reason=normal").empty(); }));
  auto end = logs.matching("reason=normal");
  EXPECT_NE(end[0].find("visitor_to_service=100000"), std::string::npos) << end[0];
  EXPECT_NE(end[0].find(fmt::format("service_to_visitor={}", 100000 + std::string("got 100000 bytes: ").size())),
            std::string::npos)
      << end[0];
  EXPECT_NE(end[0].find("mode=P2P 直连"), std::string::npos);
  // A UDP-only port and port 0 are refused the same quiet way.
  EXPECT_EQ(tcp_round_trip(c, udp_port(), "x"), "");
  EXPECT_EQ(tcp_round_trip(c, 0, "x"), "");
  auto rows = snapshot_users(state.connections);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].mode, forwarding::ConnectionMode::Direct);
  EXPECT_EQ(rows[0].services, (std::vector<std::string>{"echo", "voice"}));
}

// A visitor may end its side of the control stream straight after its last request: the answer must still
// reach it whole, not be cut off by a reset when the host's service of the stream ends. The race is between the
// answer's delivery and the host noticing the end, so a few tries catch it.
TEST_F(Loopback, AVisitorThatEndsItsControlStreamAfterARequestStillGetsTheAnswer) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto c = dial();
    auto ctl = open_control(c);
    auto outcome = loop.run([](Control& ctl) -> asio::awaitable<std::string> {
      auto w = co_await protocol::write_control_frame(ctl.send, TunnelControlRequest::list_services());
      if (!w) co_return "write: " + w.error().full();
      if (auto f = co_await ctl.send.finish(); !f) co_return "finish: " + f.error().full();
      auto r = co_await protocol::read_control_frame<TunnelControlResponse>(ctl.recv);
      if (!r) co_return "read: " + r.error().full();
      if (!*r) co_return std::string("ended without an answer");
      if ((*r)->services.size() != 2) co_return std::string("a wrong answer");
      // The host ends its side too: the stream closes cleanly rather than being reset.
      auto end = co_await protocol::read_control_frame<TunnelControlResponse>(ctl.recv);
      if (!end) co_return "after the answer: " + end.error().full();
      co_return std::string(*end ? "a second answer" : "ok");
    }(ctl));
    ASSERT_EQ(outcome, "ok") << "attempt " << attempt;
    c->close(0, "");
  }
}

TEST_F(Loopback, UdpByDatagramAndByFallbackStream) {
  auto c = dial();
  auto ctl = open_control(c);
  ASSERT_TRUE(ask(ctl, TunnelControlRequest::authorize_services({{"voice", "pw"}})).ok);
  // By datagram; the reply comes back the same way.
  Bytes d(forwarding::UdpRouteHeader::SIZE);
  forwarding::UdpRouteHeader{7, udp_port()}.encode_into(d.data());
  const std::string hello = "hello";
  d.insert(d.end(), hello.begin(), hello.end());
  ASSERT_TRUE(c->send_datagram(d));
  auto reply = loop.run(c->read_datagram());
  ASSERT_TRUE(reply) << reply.error().full();
  Bytes expected(forwarding::UdpRouteHeader::SIZE);
  forwarding::UdpRouteHeader{7, udp_port()}.encode_into(expected.data());
  const std::string echoed = "echo:hello";
  expected.insert(expected.end(), echoed.begin(), echoed.end());
  EXPECT_EQ(*reply, expected);

  // By fallback stream, asking for a reply too large for a datagram, which comes back on a stream.
  auto sent = loop.run([](vesk::ConnectionPtr c, std::uint16_t port) -> asio::awaitable<util::Result<void>> {
    const std::string big = "big";
    co_return co_await forwarding::send_udp_packet(*c, 8, port, std::span<const std::uint8_t>(
                                                                    reinterpret_cast<const std::uint8_t*>(big.data()),
                                                                    big.size()));
  }(c, udp_port()));
  ASSERT_TRUE(sent);
  auto uni = loop.run([](vesk::ConnectionPtr c, std::uint16_t port) -> asio::awaitable<util::Result<Bytes>> {
    // A fallback stream of our own as well, so both paths are exercised whatever the datagram size.
    auto s = co_await c->open_uni();
    if (!s) co_return s.error();
    Bytes frame(forwarding::UdpFallbackHeader::SIZE);
    forwarding::UdpFallbackHeader{9, port, 3}.encode_into(frame.data());
    frame.push_back('b'), frame.push_back('i'), frame.push_back('g');
    auto w = co_await s->write_all(frame);
    if (!w) co_return w.error();
    auto f = co_await s->finish();
    if (!f) co_return f.error();
    auto in = co_await c->accept_uni();
    if (!in) co_return in.error();
    auto packet = co_await forwarding::read_udp_fallback_packet(*in);
    if (!packet) co_return packet.error();
    co_return packet->payload;
  }(c, udp_port()));
  ASSERT_TRUE(uni) << uni.error().full();
  EXPECT_EQ(*uni, Bytes(12000, 'b'));
  ASSERT_TRUE(eventually([&] { return logs.matching("访客接入内部 UDP 服务").size() == 3; }));
  EXPECT_EQ(udp_sessions_in_use(state), 3u);
}

TEST_F(Loopback, EvictionsAndRefusalsAreSeenByThePeer) {
  auto a = dial();
  auto ctl = open_control(a);
  ASSERT_TRUE(ask(ctl, TunnelControlRequest::authorize_services({{"echo", ""}})).ok);
  auto b = dial();
  auto b_ctl = open_control(b);
  ASSERT_TRUE(ask(b_ctl, TunnelControlRequest::list_services()).ok);
  ASSERT_TRUE(eventually([&] { return snapshot_users(state.connections).size() == 2; }));

  EXPECT_EQ(kick_by_service(state.connections, "echo"), 1u);
  auto why = loop.run(a->closed());
  EXPECT_EQ(why.kind, vesk::CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(why.code, 0u);
  EXPECT_EQ(why.reason, "service access revoked by host");
  ASSERT_TRUE(eventually([&] { return logs.matching("访客隧道已关闭").size() == 1; }));

  const auto visitor_b = visitors[1]->id();
  EXPECT_EQ(kick_by_endpoint(state.connections, visitor_b), 1u);
  EXPECT_EQ(loop.run(b->closed()).reason, "kicked by host");
  ASSERT_TRUE(eventually([&] { return snapshot_users(state.connections).empty(); }));
  EXPECT_TRUE(eventually([&] { return logs.matching("访客隧道已关闭").size() == 2; }));

  // A blocked visitor is refused at once; one not on a non-empty allow list too.
  state.access->write([&](AccessLists& l) { l.blocked.insert(visitors[1]->id()); });
  auto v = *vesk::Endpoint::bind(loop.ex(), vesk::SecretKey::from_bytes([] {
                                   std::array<std::uint8_t, 32> seed{};
                                   seed[0] = 1;
                                   return seed;
                                 }()),
                                 relay(), {std::string(protocol::TUNNEL_ALPN)}, endpoint::tunnel_transport_config());
  visitors.push_back(v);
  state.access->write([&](AccessLists& l) { l.allowed.insert(visitors[0]->id()); });
  auto refused = loop.run(v->connect(host->id(), relay(), loopback_of(*host), std::string(protocol::TUNNEL_ALPN)));
  ASSERT_TRUE(refused);
  EXPECT_EQ(loop.run((*refused)->closed()).reason, "visitor not allowed");
  auto blocked = loop.run(visitors[1]->connect(host->id(), relay(), loopback_of(*host),
                                               std::string(protocol::TUNNEL_ALPN)));
  ASSERT_TRUE(blocked);
  EXPECT_EQ(loop.run((*blocked)->closed()).reason, "visitor blocked");
  EXPECT_TRUE(snapshot_users(state.connections).empty());
}

TEST_F(Loopback, BadInputNeverHurtsAnotherVisitor) {
  auto good = dial();
  auto good_ctl = open_control(good);
  ASSERT_TRUE(ask(good_ctl, TunnelControlRequest::authorize_services({{"echo", ""}, {"voice", "pw"}})).ok);

  auto bad = dial();
  // An oversized frame on the control stream, truncated headers, slot 0, port 0, short datagrams.
  loop.run([](vesk::ConnectionPtr c, std::uint16_t udp_port) -> asio::awaitable<void> {
    auto ctl = co_await c->open_bi();
    if (!ctl) co_return;
    const Bytes oversized = {0x00, 0x01, 0x00, 0x01, '{'};
    (void)co_await ctl->send.write_all(oversized);
    // (An empty datagram is left out: the endpoint layer cannot send one.)
    for (const Bytes& d : {Bytes{1}, Bytes{1, 2, 3}, Bytes{0, 0, 0, 0, 0x1f, 0x90, 'x'}, Bytes{0, 0, 0, 1, 0, 0}}) {
      (void)c->send_datagram(d);
    }
    Bytes slot0(6);
    forwarding::UdpRouteHeader{0, udp_port}.encode_into(slot0.data());
    (void)c->send_datagram(slot0);
    auto uni = co_await c->open_uni();
    if (uni) {
      const Bytes cut = {0, 0, 0, 1, 0};
      (void)co_await uni->write_all(cut);
      (void)co_await uni->finish();
    }
    auto tcp = co_await c->open_bi();
    if (tcp) {
      const Bytes one = {0x1f};
      (void)co_await tcp->send.write_all(one);
      (void)co_await tcp->send.finish();
    }
  }(bad, udp_port()));
  ASSERT_TRUE(eventually([&] { return !logs.matching("UDP 单向流兜底包非法").empty(); }));
  ASSERT_TRUE(eventually([&] { return !logs.matching("reason=读取 TCP 目标端口失败").empty(); }));
  ASSERT_TRUE(eventually([&] { return !logs.matching("error=UDP 路由头的槽位和目标端口不能为 0").empty(); }));

  // The good visitor is served as before.
  EXPECT_EQ(tcp_round_trip(good, tcp_port(), "still fine"), "got 10 bytes: still fine");
  EXPECT_TRUE(ask(good_ctl, TunnelControlRequest::list_services()).ok);
  EXPECT_FALSE(good->close_reason());
  EXPECT_FALSE(bad->close_reason()) << "bad input closes nothing";
  EXPECT_EQ(snapshot_users(state.connections).size(), 2u);
}

// `quit` ends the host even though the accept loop is waiting in the endpoint's accept: the loser of the race is
// dropped at once.
TEST(LoopbackRun, QuitStopsTheWaitingAcceptLoop) {
  Loop loop;
  auto host = *vesk::Endpoint::bind(loop.ex(), vesk::SecretKey::generate(), relay(), host_alpns(),
                                    endpoint::tunnel_transport_config());
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::thread drain([&] {
    char buf[4096];
    while (::read(out[0], buf, sizeof buf) > 0) {
    }
  });
  auto config = config::default_host_config();
  config::ShareInvite invite{host->id(), relay()};
  auto running = asio::co_spawn(loop.ex(),
                                detail::run_host_with(host, config, "host.toml", invite, true, ConsoleFds{in[0], out[1]}),
                                asio::use_future);
  EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);
  ASSERT_EQ(::write(in[1], "quit\n", 5), 5);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(running.get());
  loop.run([](vesk::EndpointPtr e) -> asio::awaitable<void> { co_await e->close(); }(host));
  ::close(in[1]);
  ::close(in[0]);
  ::close(out[1]);
  drain.join();
  ::close(out[0]);
}

// A host with a pool of 8 connections, so that one identity can try to take all of it.
class LoopbackSmallPool : public Loopback {
 protected:
  void SetUp() override {
    HostLimits limits;
    limits.connections = ShareRule{8, 2, 3};
    set_host_limits_for_tests(limits);
    Loopback::SetUp();
  }
  void TearDown() override {
    Loopback::TearDown();
    set_host_limits_for_tests(HostLimits{});
  }
};

TEST_F(LoopbackSmallPool, OneIdentityHoldingManyConnectionsLeavesRoomForAnother) {
  auto greedy = *vesk::Endpoint::bind(loop.ex(), vesk::SecretKey::generate(), relay(), host_alpns(),
                                      endpoint::tunnel_transport_config());
  visitors.push_back(greedy);
  std::vector<vesk::ConnectionPtr> held;
  for (int i = 0; i < 8; ++i) {
    auto c = loop.run(greedy->connect(host->id(), relay(), loopback_of(*host), std::string(protocol::TUNNEL_ALPN)));
    ASSERT_TRUE(c) << c.error().full();
    held.push_back(*c);
  }
  auto closed = [&] {
    std::size_t n = 0;
    for (auto& c : held) n += c->close_reason() ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return snapshot_users(state.connections).size() + closed() == 8; }));

  // Another visitor still connects and is served.
  auto other = dial();
  auto ctl = open_control(other);
  ASSERT_TRUE(ask(ctl, TunnelControlRequest::list_services()).ok);
  ASSERT_TRUE(ask(ctl, TunnelControlRequest::authorize_services({{"echo", ""}})).ok);
  EXPECT_EQ(tcp_round_trip(other, tcp_port(), "hello"), "got 5 bytes: hello");

  // The greedy one keeps five (three of the eight stay free for others); the rest were closed with their reason.
  EXPECT_EQ(closed(), 3u);
  for (auto& c : held) {
    if (auto why = c->close_reason()) {
      EXPECT_EQ(why->reason, "too many connections");
    }
  }
  auto refusals = logs.matching("访客连接数已达单个身份的份额，拒绝连接");
  ASSERT_EQ(refusals.size(), 3u);
  EXPECT_NE(refusals[0].find("visitor=" + greedy->id().to_string()), std::string::npos) << refusals[0];
  EXPECT_EQ(snapshot_users(state.connections).size(), 6u);
  EXPECT_TRUE(logs.matching("房主连接数已满").empty());
}

// A host that writes few lines of each kind a window, so that a handful of handshakes spends the budget.
class LoopbackFewLogLines : public Loopback {
 protected:
  void SetUp() override {
    HostLimits limits;
    limits.log_lines = util::LogBudgetRule{4, std::chrono::hours(1)};
    set_host_limits_for_tests(limits);
    Loopback::SetUp();
  }
  void TearDown() override {
    Loopback::TearDown();
    set_host_limits_for_tests(HostLimits{});
  }
};

TEST_F(LoopbackFewLogLines, ABlockedVisitorRetryingWritesAFewLinesAndIsStillRefusedEachTime) {
  auto v = *vesk::Endpoint::bind(loop.ex(), vesk::SecretKey::generate(), relay(), host_alpns(),
                                 endpoint::tunnel_transport_config());
  visitors.push_back(v);
  state.access->write([&](AccessLists& l) { l.blocked.insert(v->id()); });
  for (int i = 0; i < 12; ++i) {
    auto c = loop.run(v->connect(host->id(), relay(), loopback_of(*host), std::string(protocol::TUNNEL_ALPN)));
    ASSERT_TRUE(c) << c.error().full();
    EXPECT_EQ(loop.run((*c)->closed()).reason, "visitor blocked") << "attempt " << i;
  }
  auto lines = logs.matching("访客已被房主列入黑名单，拒绝连接");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("visitor=" + v->id().to_string()), std::string::npos) << lines[0];

  // Another visitor is admitted and served as usual meanwhile.
  auto other = dial();
  auto ctl = open_control(other);
  ASSERT_TRUE(ask(ctl, TunnelControlRequest::authorize_services({{"echo", ""}})).ok);
  EXPECT_EQ(tcp_round_trip(other, tcp_port(), "hello"), "got 5 bytes: hello");
}

// Both identifiers, as the host binds them in production: the 44-byte relay-fallback identifier included.
TEST(LoopbackIdentifiers, HostWithBothIdentifiersAdmitsBothKindsOfVisitor) {
  Loop loop;
  const std::vector<std::string> both{std::string(protocol::TUNNEL_ALPN),
                                      std::string(protocol::TUNNEL_ALPN_RELAY_FALLBACK)};
  auto host = *vesk::Endpoint::bind(loop.ex(), vesk::SecretKey::generate(), relay(), both,
                                    endpoint::tunnel_transport_config());
  auto visitor = *vesk::Endpoint::bind(loop.ex(), vesk::SecretKey::generate(), relay(), both,
                                       endpoint::tunnel_transport_config());
  // The endpoint is a parameter, not a capture: a coroutine lambda's captures die with the closure, before the
  // coroutine runs.
  auto accepted = asio::co_spawn(loop.ex(), [](vesk::EndpointPtr host) -> asio::awaitable<std::string> {
    std::string negotiated;
    for (int i = 0; i < 2; ++i) {
      auto incoming = co_await host->accept();
      if (!incoming) co_return "endpoint closed";
      auto c = co_await incoming->accept();
      if (!c) co_return c.error().full();
      negotiated += (*c)->alpn() + ";";
    }
    co_return negotiated;
  }(host), asio::use_future);
  for (const auto& alpn : both) {
    auto c = loop.run(visitor->connect(host->id(), relay(), loopback_of(*host), alpn));
    ASSERT_TRUE(c) << c.error().full();
    EXPECT_EQ(protocol::alpn_allows_relay_fallback((*c)->alpn()), alpn == both[1]);
  }
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(accepted.get(), both[0] + ";" + both[1] + ";");
  loop.run([](vesk::EndpointPtr a, vesk::EndpointPtr b) -> asio::awaitable<void> {
    co_await a->close();
    co_await b->close();
  }(visitor, host));
}

}  // namespace
}  // namespace quillet::peer
