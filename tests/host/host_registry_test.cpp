// The connection registry: IDs, the users snapshot, and the three evictions with their close reasons and lines.
#include <gtest/gtest.h>

#include "fake_peer.hpp"
#include "peer/host_registry.hpp"

namespace quillet::peer {
namespace {

using hostfakes::FakeConn;
using hostfakes::test_id;

// Keeps the fake connection beside its registration, so a test can still read the close reason
// after an eviction. The registration sits in a unique_ptr so that reset() can end it at a chosen
// moment, as when a connection's task finishes.
struct Registered {
  std::shared_ptr<FakeConn> conn;
  std::unique_ptr<ConnectionRegistration> reg;
};

class RegistryTest : public ::testing::Test {
 protected:
  // Registrations made in a test body are locals, so they are destroyed before this fixture
  // member.
  SharedRegistry registry = std::make_shared<RwLocked<ConnectionRegistry>>();
  hostfakes::LogCapture logs;

  Registered add(std::uint8_t visitor, std::vector<std::string> services = {}, bool ready = true) {
    auto conn = std::make_shared<FakeConn>(test_id(visitor));
    auto reg = std::make_unique<ConnectionRegistration>(
        register_connection(registry, test_id(visitor), peer_connection_handle(conn)));
    // The names go into the set that the registry itself consults, which is how kick_by_service
    // and the snapshot see them. It is written through its lock after registration, when the entry
    // is already visible.
    reg->authorized_services->write([&](std::set<std::string>& s) { s.insert(services.begin(), services.end()); });
    reg->direct_ready->store(ready);
    return Registered{conn, std::move(reg)};
  }
};

TEST_F(RegistryTest, IdsCountUpAndAreNotReused) {
  auto a = add(1);
  auto b = add(2);
  EXPECT_EQ(a.reg->id, 1u);
  EXPECT_EQ(b.reg->id, 2u);
  // Ending both registrations empties the registry but does not turn the counter back: the next ID
  // is 3, so an old ID cannot name a newer connection.
  a.reg.reset();
  b.reg.reset();
  EXPECT_TRUE(snapshot_users(registry).empty());
  auto c = add(3);
  EXPECT_EQ(c.reg->id, 3u);
}

TEST_F(RegistryTest, SnapshotShowsWaitingAndModes) {
  // The fake has a direct path by default, so only the unset direct_ready flag makes this row
  // Undetermined. The fourth connection reaches the same mode the other way: ready, but without a
  // path.
  auto waiting = add(1, {}, false);
  auto direct = add(2, {"web", "dns"});
  auto relayed = add(3, {"x"});
  relayed.conn->set_relay();
  auto lost = add(4);
  lost.conn->set_no_path();
  auto rows = snapshot_users(registry);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, 1u);
  EXPECT_EQ(rows[0].visitor, test_id(1));
  EXPECT_EQ(rows[0].mode, forwarding::ConnectionMode::Undetermined);
  EXPECT_TRUE(rows[0].services.empty());
  EXPECT_EQ(rows[1].mode, forwarding::ConnectionMode::Direct);
  // The names were added as web, dns and come back sorted, because they are held in a std::set.
  EXPECT_EQ(rows[1].services, (std::vector<std::string>{"dns", "web"}));
  EXPECT_EQ(rows[2].mode, forwarding::ConnectionMode::Relay);
  EXPECT_EQ(rows[3].mode, forwarding::ConnectionMode::Undetermined);
}

TEST_F(RegistryTest, KickByEndpointClosesEveryConnectionOfTheVisitor) {
  auto a = add(1);
  auto other = add(2);
  auto b = add(1, {}, false);  // still waiting for its direct path
  // Visitor 1 holds IDs 1 and 3, so two connections are closed, including the one whose direct
  // path is not ready.
  EXPECT_EQ(kick_by_endpoint(registry, test_id(1)), 2u);
  EXPECT_EQ(a.conn->close_text(), "kicked by host");
  EXPECT_EQ(b.conn->close_text(), "kicked by host");
  EXPECT_FALSE(other.conn->is_closed());
  auto lines = logs.matching("房主按访客 EndpointId 清退连接");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("connection_id=1"), std::string::npos);
  EXPECT_NE(lines[1].find("connection_id=3"), std::string::npos);
  EXPECT_NE(lines[0].find("visitor=" + test_id(1).to_string()), std::string::npos);
  // Evicted entries leave the registry during the kick itself, while their registration objects
  // still exist.
  auto rows = snapshot_users(registry);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 2u);
  // The evicted tasks' own unregistration finds nothing and leaves the others alone.
  a.reg.reset();
  b.reg.reset();
  EXPECT_EQ(snapshot_users(registry).size(), 1u);
  EXPECT_EQ(kick_by_endpoint(registry, test_id(9)), 0u);
}

TEST_F(RegistryTest, KickByServiceUsesTheNameSets) {
  auto a = add(1, {"web"});
  auto b = add(2, {"dns", "web"});
  auto c = add(3, {"dns"});
  EXPECT_EQ(kick_by_service(registry, "nothing"), 0u);
  EXPECT_TRUE(logs.matching("房主清退使用该服务的访客连接").empty());
  // One matching name is enough: visitor 2 also has dns and is still closed, while visitor 3 with
  // dns alone stays.
  EXPECT_EQ(kick_by_service(registry, "web"), 2u);
  EXPECT_EQ(a.conn->close_text(), "service access revoked by host");
  EXPECT_EQ(b.conn->close_text(), "service access revoked by host");
  EXPECT_FALSE(c.conn->is_closed());
  auto lines = logs.matching("房主清退使用该服务的访客连接");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("service=web"), std::string::npos);
  EXPECT_NE(lines[0].find("connection_id=1"), std::string::npos);
}

TEST_F(RegistryTest, KickByConnectionId) {
  auto a = add(1);
  auto b = add(2);
  EXPECT_FALSE(kick_by_connection_id(registry, 99));
  // The result carries the visitor's ID, or nothing when no entry has that connection ID. A second
  // kick of 2 therefore fails, its entry being gone after the first.
  auto gone = kick_by_connection_id(registry, 2);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, test_id(2));
  EXPECT_EQ(b.conn->close_text(), "kicked by host");
  EXPECT_FALSE(kick_by_connection_id(registry, 2));
  ASSERT_EQ(logs.matching("房主按连接 ID 清退访客连接").size(), 1u);
  // An ended connection's ID no longer names anything.
  a.reg.reset();
  EXPECT_FALSE(kick_by_connection_id(registry, 1));
  EXPECT_FALSE(a.conn->is_closed());
}

TEST_F(RegistryTest, KickNotAdmittedAppliesTheLists) {
  auto a = add(1);
  auto b = add(2);
  auto c = add(3);
  AccessLists open;
  // An empty allowed list admits everyone who is not blocked, so nobody is closed.
  EXPECT_EQ(kick_not_admitted(registry, open), 0u);
  AccessLists lists;
  lists.allowed.insert(test_id(1));
  lists.allowed.insert(test_id(3));
  lists.blocked.insert(test_id(3));
  // Visitor 1 is allowed and stays. Visitor 2 is missing from a non-empty allowed list, and
  // visitor 3 is on both lists, where blocked wins: two evictions.
  EXPECT_EQ(kick_not_admitted(registry, lists), 2u);
  EXPECT_FALSE(a.conn->is_closed());
  EXPECT_EQ(b.conn->close_text(), "kicked by host");
  EXPECT_EQ(c.conn->close_text(), "kicked by host");
  EXPECT_EQ(logs.matching("房主按访客 EndpointId 清退连接").size(), 2u);
}

TEST_F(RegistryTest, ConcurrentRegistrationsGetDistinctIds) {
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::unique_ptr<ConnectionRegistration>> regs;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto conn = std::make_shared<FakeConn>(test_id(static_cast<std::uint8_t>(t)));
        auto r = std::make_unique<ConnectionRegistration>(
            register_connection(registry, conn->remote_id(), peer_connection_handle(conn)));
        // The mutex covers only the vector. Registration happens before it is taken, so the
        // threads really compete for the registry's own lock.
        std::lock_guard lock(mu);
        regs.push_back(std::move(r));
      }
    });
  }
  // All threads must be joined before regs is read without the mutex.
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> ids;
  for (auto& r : regs) ids.insert(r->id);
  // 8 threads times 50 registrations give 400. With 400 distinct IDs, a lowest of 1 and a highest
  // of 400, none was skipped or given twice.
  EXPECT_EQ(ids.size(), 400u);
  EXPECT_EQ(*ids.begin(), 1u);
  EXPECT_EQ(*ids.rbegin(), 400u);
  EXPECT_EQ(snapshot_users(registry).size(), 400u);
}

}  // namespace
}  // namespace quillet::peer
