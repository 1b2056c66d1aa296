#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "connections/udp_sessions.hpp"
#include "visitor/test_support.hpp"

namespace {

using namespace visitor_test;
namespace conn = quillet::connections;
using asio::ip::udp;
using std::chrono::steady_clock;

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<steady_clock::rep>> ticks = std::make_shared<std::atomic<steady_clock::rep>>(1'000'000);
  conn::UdpSessionTable::Clock fn() const {
    auto t = ticks;
    return [t] { return steady_clock::time_point(steady_clock::duration(t->load())); };
  }
  void advance(steady_clock::duration d) { *ticks += d.count(); }
};

udp::endpoint client(unsigned short port) { return udp::endpoint(asio::ip::address_v4::loopback(), port); }

class UdpSessionTableTest : public ::testing::Test {
 protected:
  asio::io_context io;
  ManualClock clock;
  conn::UdpSessionTable table{std::chrono::seconds(60), clock.fn()};
  conn::LocalUdpSocketPtr socket = std::make_shared<udp::socket>(io);
  vesk::EndpointId owner = host_id();

  std::uint32_t open(std::uint16_t local_port, std::uint16_t target_port, udp::endpoint from) {
    auto r = run(io, conn::open_udp_session(table, owner, local_port, target_port, from, socket));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
    return r.ok() ? *r : 0;
  }
  std::size_t sessions() {
    return run(io, [](conn::UdpSessionTable t) -> asio::awaitable<std::size_t> {
      auto locked = co_await t.lock();
      co_return locked.maps->by_slot.size();
    }(table));
  }
  std::size_t clients() {
    return run(io, [](conn::UdpSessionTable t) -> asio::awaitable<std::size_t> {
      auto locked = co_await t.lock();
      co_return locked.maps->by_client.size();
    }(table));
  }
};

TEST_F(UdpSessionTableTest, SlotsStartAtOneAndFollowTheClientAndTheMapping) {
  const std::uint32_t first = open(5000, 53, client(40000));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(open(5000, 53, client(40000)), first) << "a client keeps its slot";
  const std::uint32_t other_client = open(5000, 53, client(40001));
  const std::uint32_t other_mapping = open(5001, 54, client(40000));
  EXPECT_NE(other_client, first);
  EXPECT_NE(other_mapping, first);
  EXPECT_NE(other_mapping, other_client);
  EXPECT_EQ(sessions(), 3u);
}

TEST_F(UdpSessionTableTest, TheCounterSkipsZeroAndSlotsInUseWhenItWraps) {
  EXPECT_EQ(open(5000, 53, client(40000)), 1u);
  EXPECT_EQ(open(5000, 53, client(40001)), 2u);
  table.set_next_slot(std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(open(5000, 53, client(40002)), std::numeric_limits<std::uint32_t>::max());
  // Next come 0 (never given), 1 and 2 (in use): the new client gets 3.
  EXPECT_EQ(open(5000, 53, client(40003)), 3u);
}

TEST_F(UdpSessionTableTest, TheWholeTableHoldsAtMost2048Sessions) {
  for (unsigned i = 0; i < conn::MAX_VISITOR_UDP_SESSIONS; ++i) {
    // Spread over two mappings: the limit is for the table, not for one mapping.
    open(static_cast<std::uint16_t>(5000 + i % 2), 53, client(static_cast<unsigned short>(20000 + i)));
  }
  auto refused = run(io, conn::open_udp_session(table, owner, 5000, 53, client(10000), socket));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(), "访客 UDP 会话数量已达到上限 2048");
  EXPECT_EQ(sessions(), 2048u);
  // A client that has a session is still served.
  auto known = run(io, conn::open_udp_session(table, owner, 5000, 53, client(20000), socket));
  EXPECT_TRUE(known.ok());

  clock.advance(std::chrono::seconds(61));
  run(io, conn::sweep_idle_udp_sessions(table));
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(clients(), 0u);
  EXPECT_TRUE(run(io, conn::open_udp_session(table, owner, 5000, 53, client(10000), socket)).ok());
}

TEST_F(UdpSessionTableTest, SweepRemovesSessionsIdleForTheIdleTimeExactly) {
  const std::uint32_t old_slot = open(5000, 53, client(40000));
  clock.advance(std::chrono::seconds(1));
  open(5000, 53, client(40001));
  clock.advance(std::chrono::seconds(59));  // the first is now exactly 60 s idle, the second 59 s
  run(io, conn::sweep_idle_udp_sessions(table));
  EXPECT_EQ(sessions(), 1u);
  EXPECT_EQ(clients(), 1u) << "the swept session's client entry goes with it";
  // The swept client comes back with a new slot.
  EXPECT_NE(open(5000, 53, client(40000)), old_slot);
}

TEST_F(UdpSessionTableTest, ThePeriodIsHalfTheIdleTimeButAtLeastTwoSeconds) {
  EXPECT_EQ(conn::sweep_period(std::chrono::seconds(60)), std::chrono::seconds(30));
  EXPECT_EQ(conn::sweep_period(std::chrono::seconds(3)), std::chrono::seconds(2));
}

TEST_F(UdpSessionTableTest, TheSpawnedSweeperMakesItsFirstPassAtOnce) {
  open(5000, 53, client(40000));
  clock.advance(std::chrono::seconds(60));
  conn::spawn_udp_session_sweeper(io.get_executor(), table);
  EXPECT_TRUE(run_until(io, [&] { return sessions() == 0; }, std::chrono::seconds(1)));
}

TEST_F(UdpSessionTableTest, DeliveryReachesTheClientFromTheMappingSocketAndRefreshesTheSession) {
  socket->open(udp::v4());
  socket->bind(client(0));
  socket->non_blocking(true);
  udp::socket local_client(io, client(0));
  const std::uint32_t slot = open(socket->local_endpoint().port(), 53, local_client.local_endpoint());

  clock.advance(std::chrono::seconds(50));
  const std::string payload = "pong";
  auto ok = run(io, conn::deliver_udp_to_local_client(
                        table, owner, slot, 53,
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), 4)));
  ASSERT_TRUE(ok.ok()) << ok.error().full();
  std::array<char, 16> buf{};
  udp::endpoint from;
  const std::size_t n = local_client.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf.data(), n), "pong");
  EXPECT_EQ(from, socket->local_endpoint());

  // Traffic from the host alone kept the session: 50 s after the delivery it is still younger than 60 s.
  clock.advance(std::chrono::seconds(50));
  run(io, conn::sweep_idle_udp_sessions(table));
  EXPECT_EQ(sessions(), 1u);

  // An empty packet is an empty datagram.
  ok = run(io, conn::deliver_udp_to_local_client(table, owner, slot, 53, {}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(local_client.receive_from(asio::buffer(buf), from), 0u);
}

TEST_F(UdpSessionTableTest, DeliveryRefusesUnknownSlotsAndForeignPortsWithoutTouchingTheSession) {
  const std::uint32_t slot = open(5000, 53, client(40000));
  auto unknown = run(io, conn::deliver_udp_to_local_client(table, owner, 77, 53, {}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().full(), "未知 UDP 会话 owner=" + owner.to_string() + ", slot=77");

  clock.advance(std::chrono::seconds(30));
  auto mismatch = run(io, conn::deliver_udp_to_local_client(table, owner, slot, 54, {}));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().full(), "UDP 会话端口不匹配：期望 53，收到 54");
  clock.advance(std::chrono::seconds(30));
  run(io, conn::sweep_idle_udp_sessions(table));
  EXPECT_EQ(sessions(), 0u) << "a refused packet does not refresh the session";
}

TEST_F(UdpSessionTableTest, DroppingAMappingRemovesOnlyItsSessions) {
  open(5000, 53, client(40000));
  open(5000, 53, client(40001));
  const std::uint32_t kept = open(5001, 54, client(40000));
  run(io, conn::drop_mapping_udp_sessions(table, owner, 5000));
  EXPECT_EQ(sessions(), 1u);
  EXPECT_EQ(clients(), 1u);
  EXPECT_EQ(open(5001, 54, client(40000)), kept);
}

}  // namespace
