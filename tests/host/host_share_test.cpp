// Fair shares of the host's pools between visitor identities.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fake_peer.hpp"
#include "peer/host_share.hpp"
#include "peer/host_state.hpp"

namespace quillet::peer {
namespace {

using hostfakes::test_id;
using namespace std::chrono_literals;

TEST(FairShare, WhenAnIdentityMayTakeOneMore) {
  const ShareRule rule{16, 2, 4};
  struct Case {
    std::size_t in_use;
    std::size_t held;
    bool allowed;
  };
  const Case cases[] = {
      {0, 0, true},     // an empty pool
      {15, 0, true},    // the last unit goes to anyone within its guaranteed share
      {15, 1, true},    //
      {16, 0, false},   // a full pool refuses everyone
      {11, 11, true},   // past its share: four stay free after this take
      {12, 12, false},  // three would stay free
      {12, 2, false},   // the same for any identity past its share
      {12, 1, true},    // within its share it may dig into the reserve
  };
  for (const auto& c : cases) {
    EXPECT_EQ(share_allows(rule, c.in_use, c.held), c.allowed) << "in_use " << c.in_use << " held " << c.held;
  }
}

TEST(IdentityShares, OneIdentityCannotTakeThePoolFromTheNext) {
  IdentityShares shares(ShareRule{16, 2, 4});
  std::vector<IdentityShares::Unit> a;
  while (auto u = shares.try_take(test_id(1))) a.push_back(std::move(*u));
  EXPECT_EQ(a.size(), 12u) << "one identity alone keeps the reserve free";
  EXPECT_EQ(shares.held(test_id(1)), 12u);

  std::vector<IdentityShares::Unit> b;
  while (auto u = shares.try_take(test_id(2))) b.push_back(std::move(*u));
  EXPECT_EQ(b.size(), 2u) << "the next identity gets its guaranteed share at once";
  EXPECT_FALSE(shares.try_take(test_id(1))) << "the first may not take back what is left";

  // As the first gives units back, they are free for everyone again.
  a.erase(a.begin() + 4, a.end());
  EXPECT_EQ(shares.in_use(), 6u);
  EXPECT_TRUE(shares.try_take(test_id(2)));  // a temporary: returned at once
  EXPECT_EQ(shares.in_use(), 6u);
  EXPECT_EQ(shares.held(test_id(2)), 2u);
  a.clear();
  b.clear();
  EXPECT_EQ(shares.in_use(), 0u);
  EXPECT_EQ(shares.held(test_id(1)), 0u);
}

TEST(IdentityShares, AMovedUnitIsReturnedOnce) {
  IdentityShares shares(ShareRule{4, 1, 0});
  auto u = shares.try_take(test_id(1));
  ASSERT_TRUE(u);
  IdentityShares::Unit moved = std::move(*u);
  u.reset();
  EXPECT_EQ(shares.in_use(), 1u);
  auto other = shares.try_take(test_id(2));
  ASSERT_TRUE(other);
  moved = std::move(*other);  // gives back the first identity's unit, keeps the second's
  EXPECT_EQ(shares.held(test_id(1)), 0u);
  EXPECT_EQ(shares.held(test_id(2)), 1u);
  EXPECT_EQ(shares.in_use(), 1u);
}

TEST(IdentityShares, TakesAndReturnsFromManyThreadsBalance) {
  IdentityShares shares(ShareRule{64, 8, 8});
  std::vector<std::thread> threads;
  for (std::uint8_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::vector<IdentityShares::Unit> held;
        while (held.size() < 20) {
          auto u = shares.try_take(test_id(static_cast<std::uint8_t>(1 + t % 2)));
          if (!u) break;
          held.push_back(std::move(*u));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shares.in_use(), 0u);
  EXPECT_EQ(shares.held(test_id(1)), 0u);
}

TEST(DescriptorBudget, KeepsRoomForTheProcessAndForOneConnectionsStreams) {
  struct Case {
    std::size_t limit;
    ShareRule rule;
  };
  const Case cases[] = {
      {1024, {896, 64, 224}},        // a common soft limit: 128 stay for the endpoint, the console and its edits
      {20000, {17500, 64, 4375}},    // an eighth stays for the process once that is more
      {200, {100, 25, 25}},          // a tiny limit: half for the visitors
  };
  for (const auto& c : cases) {
    const ShareRule r = descriptor_share_rule(c.limit);
    EXPECT_EQ(r.limit, c.rule.limit) << c.limit;
    EXPECT_EQ(r.guaranteed, c.rule.guaranteed) << c.limit;
    EXPECT_EQ(r.reserve, c.rule.reserve) << c.limit;
  }
  // Under 1024 descriptors, 17 connections of one key with 63 streams each no longer reach the limit.
  IdentityShares shares(descriptor_share_rule(1024));
  std::size_t taken = 0;
  std::vector<IdentityShares::Unit> units;
  while (taken < 17 * 63) {
    auto u = shares.try_take(test_id(1));
    if (!u) break;
    units.push_back(std::move(*u));
    ++taken;
  }
  EXPECT_EQ(taken, 896u - 224u);
  EXPECT_EQ(1024 - taken, 352u) << "left for the process and for the other visitors";
}

}  // namespace
}  // namespace quillet::peer
