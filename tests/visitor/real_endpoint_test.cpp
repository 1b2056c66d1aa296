// The visitor over real endpoints on loopback, against a minimal host written here: control answers, TCP echo
// behind the port header, UDP datagram echo.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "connections/control.hpp"
#include "connections/session.hpp"
#include "connections/vesk_link.hpp"
#include "endpoint/endpoint.hpp"
#include "forwarding/framing.hpp"
#include "peer/visitor_tcp_mapping.hpp"
#include "peer/visitor_udp_mapping.hpp"
#include "protocol/protocol.hpp"
#include "util/task.hpp"
#include "visitor/fake_host.hpp"
#include "visitor/test_support.hpp"

namespace {

using namespace visitor_test;
namespace conn = quillet::connections;
namespace peer = quillet::peer;
namespace protocol = quillet::protocol;
namespace util = quillet::util;
using asio::ip::tcp;
using asio::ip::udp;

const std::vector<protocol::ServiceDescriptor> kServices = {
    service("echo", protocol::ServiceProtocol::Tcp, 7, 17007),
    service("udp-echo", protocol::ServiceProtocol::Udp, 7, 17007),
};

asio::awaitable<void> echo_stream(vesk::BiStream stream) {
  std::array<std::uint8_t, 2> head{};
  auto got = co_await stream.recv.read_exact(head);
  if (!got) co_return;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await stream.recv.read_some(buf);
    if (!n || *n == 0) break;
    auto w = co_await stream.send.write_all(std::span<const std::uint8_t>(buf.data(), *n));
    if (!w) co_return;
  }
  (void)co_await stream.send.finish();
}

asio::awaitable<void> echo_datagrams(vesk::ConnectionPtr c) {
  for (;;) {
    auto d = co_await c->read_datagram();
    if (!d) co_return;
    (void)c->send_datagram(*d);
  }
}

// Serves one visitor connection until it ends.
asio::awaitable<void> serve(vesk::ConnectionPtr c) {
  auto ex = co_await asio::this_coro::executor;
  auto control = co_await c->accept_bi();
  if (!control) co_return;
  asio::co_spawn(ex, echo_datagrams(c), asio::detached);
  asio::co_spawn(
      ex,
      [](vesk::ConnectionPtr c) -> asio::awaitable<void> {
        for (;;) {
          auto s = co_await c->accept_bi();
          if (!s) co_return;
          auto ex = co_await asio::this_coro::executor;
          asio::co_spawn(ex, echo_stream(std::move(*s)), asio::detached);
        }
      }(c),
      asio::detached);
  for (;;) {
    auto request = co_await protocol::read_control_frame<protocol::TunnelControlRequest>(control->recv);
    if (!request || !*request) co_return;
    protocol::TunnelControlResponse answer = protocol::TunnelControlResponse::success(kServices);
    if (const auto* a = (*request)->authorize()) {
      std::vector<protocol::ServiceDescriptor> granted;
      for (const auto& cred : a->credentials)
        for (const auto& s : kServices)
          if (s.name == cred.name) granted.push_back(s);
      answer = protocol::TunnelControlResponse::success(granted);
    }
    auto written = co_await protocol::write_control_frame(control->send, answer);
    if (!written) co_return;
  }
}

asio::awaitable<void> accept_loop(vesk::EndpointPtr ep) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await ep->accept();
    if (!incoming) co_return;
    auto c = co_await incoming->accept();
    if (!c) continue;
    asio::co_spawn(ex, serve(*c), asio::detached);
  }
}

class RealEndpointTest : public ::testing::Test {
 protected:
  LogCapture logs;
  asio::io_context io;
  std::vector<std::jthread> threads;
  vesk::EndpointPtr host_ep;
  vesk::EndpointPtr visitor_ep;
  std::optional<conn::VisitorSession> session;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  void SetUp() override {
    // The one identifier that a session without relay fallback offers.
    const std::vector<std::string> alpns = {std::string(protocol::TUNNEL_ALPN)};
    auto config = quillet::endpoint::tunnel_transport_config();
    auto h = vesk::Endpoint::bind(io.get_executor(), vesk::SecretKey::generate(), relay_url(), alpns, config);
    auto v = vesk::Endpoint::bind(io.get_executor(), vesk::SecretKey::generate(), relay_url(), alpns, config);
    ASSERT_TRUE(h.ok() && v.ok());
    host_ep = *h;
    visitor_ep = *v;
    asio::co_spawn(io, accept_loop(host_ep), asio::detached);
    work.emplace(io.get_executor());
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });

    std::optional<udp::endpoint> direct;
    for (const auto& a : host_ep->local_addrs())
      if (a.address().is_v4()) direct = udp::endpoint(asio::ip::address_v4::loopback(), a.port());
    ASSERT_TRUE(direct);
    session = conn::new_visitor_session(io.get_executor(), conn::make_vesk_dialer(visitor_ep),
                                        conn::HostPeerAddr{host_ep->id(), relay_url(), direct},
                                        conn::UdpSessionTable(std::chrono::seconds(60)), {}, false);
  }
  void TearDown() override {
    blocking(visitor_ep->close());
    blocking(host_ep->close());
    work.reset();
    io.stop();
    threads.clear();
  }
  template <class T>
  T blocking(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    if (f.wait_for(kBound) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }
  bool eventually_logged(std::string_view needle) {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (logs.count(needle) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return logs.count(needle) > 0;
  }
  static std::uint16_t free_port() {
    asio::io_context probe;
    tcp::acceptor a(probe, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket u(probe, udp::endpoint(asio::ip::address_v4::loopback(), a.local_endpoint().port()));
    return a.local_endpoint().port();
  }
};

TEST_F(RealEndpointTest, CatalogueAuthorisationAndTunnelledTrafficOverQuic) {
  auto catalogue = blocking(conn::fetch_service_catalog(*session, host_ep->id()));
  ASSERT_TRUE(catalogue.ok()) << catalogue.error().full();
  EXPECT_EQ(*catalogue, kServices);
  EXPECT_EQ(conn::current_connection_mode(*session), quillet::forwarding::ConnectionMode::Direct);
  ASSERT_TRUE(blocking(conn::authorize_selected_services(*session, {{"echo", ""}, {"udp-echo", ""}})).ok());

  // TCP through a real listener.
  const std::uint16_t port = free_port();
  auto [stop_tx, stop_rx] = util::Watch<bool>::channel(false);
  auto tcp_task = peer::spawn_tcp_mapping(host_ep->id(), 7, port, *session, stop_rx);
  ASSERT_TRUE(eventually_logged("自动 TCP 映射已生效"));
  asio::io_context client_io;
  tcp::socket client(client_io);
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  const std::string message(100'000, 'm');
  asio::write(client, asio::buffer(message));
  client.shutdown(tcp::socket::shutdown_send);
  std::string got;
  boost::system::error_code ec;
  std::array<char, 8192> buf{};
  while (!ec) {
    std::size_t n = client.read_some(asio::buffer(buf), ec);
    got.append(buf.data(), n);
  }
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got.size(), message.size());
  EXPECT_TRUE(got == message);

  // UDP through a real mapping socket, both ways as datagrams.
  auto udp_task = peer::spawn_udp_mapping(host_ep->id(), 7, port, *session, session->udp_sessions(), stop_rx);
  ASSERT_TRUE(eventually_logged("自动 UDP 映射已生效"));
  udp::socket uclient(client_io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  uclient.non_blocking(true);
  std::optional<std::string> echoed;
  const auto until = std::chrono::steady_clock::now() + kBound;
  // Datagrams may be lost; send again until one comes back.
  while (!echoed && std::chrono::steady_clock::now() < until) {
    uclient.send_to(asio::buffer(std::string("ping")), udp::endpoint(asio::ip::address_v4::loopback(), port));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    udp::endpoint from;
    std::size_t n = uclient.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) echoed = std::string(buf.data(), n);
  }
  EXPECT_EQ(echoed, std::string("ping"));

  stop_tx.send(true);
  blocking(tcp_task.join());
  blocking(udp_task.join());
}

TEST_F(RealEndpointTest, ALostConnectionIsRetiredByItsLoopsAndTheNextConnectReplacesIt) {
  ASSERT_TRUE(blocking(conn::fetch_service_catalog(*session, host_ep->id())).ok());
  auto first = conn::current_connection(*session);
  ASSERT_TRUE(first);
  auto status = conn::subscribe_status(*session);
  first->connection()->close(0, "test");
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (conn::current_connection(*session) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(conn::current_connection(*session), nullptr);
  ASSERT_TRUE(blocking(conn::fetch_service_catalog(*session, host_ep->id())).ok());
  EXPECT_NE(conn::current_connection(*session), first);
  EXPECT_EQ(logs.count("尝试使用已保存的 P2P 直连地址重连"), 1u);
}

}  // namespace
