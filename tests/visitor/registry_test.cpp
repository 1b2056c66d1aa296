#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "peer/visitor_mappings.hpp"
#include "visitor/console_fakes.hpp"
#include "visitor/session_fixture.hpp"

namespace {

using namespace visitor_test;
namespace peer = quillet::peer;
using asio::ip::tcp;
using R = peer::MappingRequest;

// A port that was free a moment ago.
std::uint16_t free_port(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::udp::socket u(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), a.local_endpoint().port()));
  return a.local_endpoint().port();
}

bool accepts(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

class RegistryTest : public ::testing::Test {
 protected:
  LogCapture logs;
  RecordingSpawner recorder;
  asio::io_context io;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>(io.get_executor(), host, visitor_id(), host_id());
  conn::UdpSessionTable table{std::chrono::seconds(60)};
  conn::VisitorSession session = conn::new_visitor_session(io.get_executor(), dialer,
                                                           conn::HostPeerAddr{host_id(), relay_url(), {}}, table, {},
                                                           false);
  peer::MappingRegistry registry{visitor_id(), session, table};

  void sync(const std::vector<R>& requests) { run(io, peer::sync_local_mappings(requests, registry)); }
  std::size_t sessions() {
    return run(io, [](conn::UdpSessionTable t) -> asio::awaitable<std::size_t> {
      auto locked = co_await t.lock();
      co_return locked.maps->by_slot.size();
    }(table));
  }
};

TEST_F(RegistryTest, EveryStaleMappingHasEndedBeforeANewOneStarts) {
  registry.spawn = recorder.spawner();
  sync({R{"a", host_id(), 1, 5000, ServiceProtocol::Tcp}, R{"b", host_id(), 2, 5001, ServiceProtocol::Tcp}});
  EXPECT_EQ(recorder.running(), (std::set<std::string>{"tcp:5000->1", "tcp:5001->2"}));
  recorder.clear();

  // Swapping the ports of two services in one sync.
  sync({R{"a", host_id(), 1, 5001, ServiceProtocol::Tcp}, R{"b", host_id(), 2, 5000, ServiceProtocol::Tcp}});
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(events[0].starts_with("end ") && events[1].starts_with("end ")) << events[0] << ", " << events[1];
  EXPECT_TRUE(events[2].starts_with("start ") && events[3].starts_with("start "));
  EXPECT_EQ(recorder.running(), (std::set<std::string>{"tcp:5001->1", "tcp:5000->2"}));
  EXPECT_EQ(logs.count("本地服务映射已同步 active_mappings=2 services=2"), 2u);
}

TEST_F(RegistryTest, UnchangedMappingsKeepRunningAndAnEmptyListStopsAll) {
  registry.spawn = recorder.spawner();
  const std::vector<R> wanted = {R{"game", host_id(), 27015, 5000, ServiceProtocol::Both},
                                 R{"web", host_id(), 80, 5001, ServiceProtocol::Tcp}};
  sync(wanted);
  recorder.clear();
  sync(wanted);
  EXPECT_TRUE(recorder.events().empty()) << "nothing restarted";
  EXPECT_EQ(registry.mappings.size(), 3u);
  // Changing one service's target port restarts that one only.
  sync({R{"game", host_id(), 27015, 5000, ServiceProtocol::Both}, R{"web", host_id(), 81, 5001, ServiceProtocol::Tcp}});
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{"end tcp:5001->80", "start tcp:5001->81"}));
  sync({});
  EXPECT_TRUE(recorder.running().empty());
  EXPECT_TRUE(registry.mappings.empty());
  EXPECT_EQ(logs.count("本地服务映射已同步 active_mappings=0 services=0"), 1u);
}

TEST_F(RegistryTest, StoppingAUdpMappingRemovesItsSessionsEvenThoseOpenedWhileItEnded) {
  // A UDP listener that opens one more session when it sees its stop, as a datagram in flight would.
  registry.spawn = [this](const peer::LocalMapping& m, const conn::VisitorSession& s, const conn::UdpSessionTable& t,
                          quillet::util::WatchReceiver<bool> stop) {
    return quillet::util::AbortableTask::spawn(
        s.executor(), [](peer::LocalMapping m, conn::UdpSessionTable t, quillet::util::WatchReceiver<bool> stop,
                         conn::LocalUdpSocketPtr sock) -> asio::awaitable<void> {
          (void)co_await conn::open_udp_session(t, m.host_id, m.local_port, m.target_port,
                                                asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 40000), sock);
          co_await peer::wait_mapping_stop(stop);
          (void)co_await conn::open_udp_session(t, m.host_id, m.local_port, m.target_port,
                                                asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 40001), sock);
          quillet::util::Notify never;
          co_await never.notified();
        }(m, t, std::move(stop), std::make_shared<asio::ip::udp::socket>(io)));
  };
  sync({R{"dns", host_id(), 53, 5300, ServiceProtocol::Udp}, R{"ntp", host_id(), 123, 5301, ServiceProtocol::Udp}});
  ASSERT_TRUE(run_until(io, [&] { return sessions() == 2; }));
  sync({R{"ntp", host_id(), 123, 5301, ServiceProtocol::Udp}});
  EXPECT_EQ(sessions(), 1u) << "dns's sessions are gone, ntp's stays";
  auto locked = run(io, table.lock());
  ASSERT_EQ(locked.maps->by_slot.size(), 1u);
  EXPECT_EQ(locked.maps->by_slot.begin()->second.local_port, 5301);
  EXPECT_EQ(locked.maps->by_client.size(), 1u);
}

TEST_F(RegistryTest, RealListenersSwapPortsWithoutABindRetry) {
  const std::uint16_t p1 = free_port(io);
  const std::uint16_t p2 = free_port(io);
  ASSERT_NE(p1, p2);
  sync({R{"a", host_id(), 1, p1, ServiceProtocol::Tcp}, R{"b", host_id(), 2, p2, ServiceProtocol::Both}});
  ASSERT_TRUE(run_until(io, [&] { return logs.count("自动 TCP 映射已生效") == 2 && logs.count("自动 UDP 映射已生效") == 1; }));
  sync({R{"a", host_id(), 1, p2, ServiceProtocol::Tcp}, R{"b", host_id(), 2, p1, ServiceProtocol::Both}});
  ASSERT_TRUE(run_until(io, [&] { return logs.count("自动 TCP 映射已生效") == 4 && logs.count("自动 UDP 映射已生效") == 2; }));
  EXPECT_EQ(logs.count("绑定本地"), 0u) << "every old listener had let its port go";
  EXPECT_EQ(logs.count("自动 TCP 映射已生效 local=127.0.0.1:" + std::to_string(p2) + " target_port=1"), 1u);
  EXPECT_TRUE(accepts(io, p1));
  EXPECT_TRUE(accepts(io, p2));
  sync({});
  run_for(io, std::chrono::milliseconds(20));
  EXPECT_FALSE(accepts(io, p1)) << "a stopped listener has closed its port";
  EXPECT_FALSE(accepts(io, p2));
}

}  // namespace
