// What one source address may hold at the relay: the table that counts it, and the relay turning an address away
// at its caps while clients from other addresses log in.
#include <gtest/gtest.h>

#include "relay/address_limits.hpp"
#include "relay_fixture.hpp"

namespace {

using namespace relay_test;
using quillet::relay::AddressTable;
using Verdict = AddressTable::Verdict;
namespace wire = vesk::relay;
using vesk::SecretKey;

asio::ip::address addr(const char* text) { return asio::ip::make_address(text); }

TEST(AddressTable, CountsConnectionsAndPendingOnesPerAddress) {
  AddressTable t({3, 2});
  const auto a = addr("10.0.0.1"), b = addr("10.0.0.2");
  t.add(a);
  t.add(a);
  EXPECT_EQ(t.check(a), Verdict::too_many_pending);
  EXPECT_EQ(t.check(b), Verdict::admitted);
  // A login frees a pending place but still holds a connection.
  t.logged_in(a);
  EXPECT_EQ(t.check(a), Verdict::admitted);
  t.add(a);
  EXPECT_EQ(t.connections(a), 3u);
  EXPECT_EQ(t.pending(a), 2u);
  EXPECT_EQ(t.check(a), Verdict::too_many_connections);

  // Closing gives the places back; the logged-in one gives back no pending place.
  t.remove(a, false);
  EXPECT_EQ(t.connections(a), 2u);
  EXPECT_EQ(t.pending(a), 2u);
  EXPECT_EQ(t.check(a), Verdict::too_many_pending);
  t.remove(a, true);
  EXPECT_EQ(t.check(a), Verdict::admitted);
  t.add(b);
  EXPECT_EQ(t.tracked(), 2u);
  t.remove(a, true);
  t.remove(b, true);
  EXPECT_EQ(t.tracked(), 0u);
  EXPECT_EQ(t.connections(a), 0u);
  // A stray remove or login for an address with nothing open changes nothing.
  t.remove(a, true);
  t.logged_in(a);
  EXPECT_EQ(t.tracked(), 0u);
}

TEST(AddressTable, GroupsIpv6By64AndMappedIpv4AsIpv4) {
  struct Case {
    const char *first, *second;
    bool same;
  };
  const Case cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"fe80::1", "fe80::2", true},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"::1", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    AddressTable t({1, 1});
    t.add(addr(c.first));
    EXPECT_EQ(t.check(addr(c.second)), c.same ? Verdict::too_many_connections : Verdict::admitted)
        << c.first << " / " << c.second;
    t.add(addr(c.second));
    EXPECT_EQ(t.tracked(), c.same ? 1u : 2u) << c.first << " / " << c.second;
  }
}

class RelayAddressLimits : public RelayFixture {
 protected:
  std::unique_ptr<RawClient> raw(const char* from) { return std::make_unique<RawClient>(port_, 5s, from); }

  static bool logs_in(RawClient& c) {
    auto m = c.login(SecretKey::generate());
    return m && std::holds_alternative<wire::AuthOk>(*m);
  }
  // Waits until the relay has taken the connections made so far.
  bool relay_holds(std::uint64_t n) {
    return eventually([&] { return server_->stats().connections == n; });
  }
};

TEST_F(RelayAddressLimits, OneAddressIsCappedWhileOthersLogIn) {
  auto cfg = base_config();
  cfg.max_clients_per_address = 3;
  start_server(cfg);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(raw("127.0.0.2"));
    ASSERT_TRUE(logs_in(*held.back())) << i;
  }
  auto over = raw("127.0.0.2");
  EXPECT_FALSE(over->upgrade());
  EXPECT_EQ(server_->stats().rejected_per_address, 1u);
  auto other = raw("127.0.0.3");
  EXPECT_TRUE(logs_in(*other));

  // A closed connection gives its address's place back.
  held.pop_back();
  ASSERT_TRUE(relay_holds(3));
  auto again = raw("127.0.0.2");
  EXPECT_TRUE(logs_in(*again));
}

TEST_F(RelayAddressLimits, ConnectionsThatHaveNotLoggedInAreCappedPerAddress) {
  auto cfg = base_config();
  cfg.max_pending_per_address = 2;
  start_server(cfg);
  auto first = raw("127.0.0.2"), second = raw("127.0.0.2");
  ASSERT_TRUE(relay_holds(2));
  auto third = raw("127.0.0.2");
  EXPECT_TRUE(third->closed_by_server());
  auto other = raw("127.0.0.3");
  EXPECT_TRUE(logs_in(*other));

  // Once one of them has logged in, the address may start another login.
  ASSERT_TRUE(logs_in(*first));
  auto fourth = raw("127.0.0.2");
  EXPECT_TRUE(logs_in(*fourth));
  EXPECT_EQ(server_->stats().rejected_per_address, 1u);
}

TEST_F(RelayAddressLimits, TheOldestConnectionNotLoggedInGivesWayWhenAllPendingPlacesAreTaken) {
  auto cfg = base_config();
  cfg.max_pending = 3;
  start_server(cfg);
  auto oldest = raw("127.0.0.2");
  ASSERT_TRUE(relay_holds(1));
  auto middle = raw("127.0.0.4");
  ASSERT_TRUE(relay_holds(2));
  auto newest = raw("127.0.0.5");
  ASSERT_TRUE(relay_holds(3));

  auto legit = raw("127.0.0.3");
  EXPECT_TRUE(logs_in(*legit));
  EXPECT_TRUE(oldest->closed_by_server());
  EXPECT_EQ(server_->stats().evicted_pending, 1u);
  // The others kept their places and can still log in.
  EXPECT_TRUE(logs_in(*middle));
  EXPECT_TRUE(logs_in(*newest));
}

TEST_F(RelayAddressLimits, LoginsOverTheAddressRateAreRefused) {
  auto cfg = base_config();
  cfg.login_rate = 0.01;  // nothing comes back within the test
  cfg.login_burst = 2;
  start_server(cfg);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(raw("127.0.0.2"));
    ASSERT_TRUE(logs_in(*held.back())) << i;
  }
  auto over = raw("127.0.0.2");
  auto m = over->login(SecretKey::generate());
  ASSERT_TRUE(m && std::holds_alternative<wire::AuthRefused>(*m));
  EXPECT_EQ(std::get<wire::AuthRefused>(*m).reason, "too many logins from this address");
  EXPECT_TRUE(over->closed_by_server());
  EXPECT_EQ(server_->stats().refused_login_rate, 1u);
  auto other = raw("127.0.0.3");
  EXPECT_TRUE(logs_in(*other));
}

}  // namespace
