// Streams between two core sessions on virtual time: the core's round robin feeding QUIC, and flow control at
// the edges of the windows.
#include <gtest/gtest.h>

#include "tests/vesk_core/sim_pair.hpp"

namespace vesk::core::test {
namespace {

constexpr std::size_t KIB = 1024;

// A receiver that does not read holds a sender (over a lossy, reordering link) to the stream window exactly, and
// to the connection window across streams; reading lets the rest through to the FIN.
TEST(StreamsSim, ASenderStopsAtTheWindowEdgesAndGoesOnOnceRead) {
  struct Case {
    int streams;
    std::size_t per_stream;
    std::size_t held;  // what arrives before the receiver reads
  };
  const TransportConfig config;
  const Case cases[] = {
      {1, 1024 * KIB, config.stream_receive_window},  // one stream: its own window
      {12, 512 * KIB, config.receive_window},         // many: the connection's, over all of them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.streams << " streams");
    SimPair sim(LinkConfig{.delay = 5ms, .jitter = 3ms, .loss = 0.02, .seed = 21});
    ASSERT_TRUE(sim.handshake());
    Peer& tx = sim.client();
    Peer& rx = sim.server();
    rx.set_reading(false);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < c.streams; ++i) {
      auto id = tx.open_bi();
      ASSERT_TRUE(id);
      ids.push_back(*id);
      tx.send(*id, c.per_stream, true);
    }
    ASSERT_TRUE(sim.run_for(5s));
    EXPECT_EQ(rx.bytes_received(), c.held);
    for (std::int64_t id : ids) {
      ASSERT_NE(rx.stream(id), nullptr);
      EXPECT_LE(rx.stream(id)->received.size(), config.stream_receive_window);
    }

    rx.set_reading(true);
    for (std::int64_t id : ids) rx.read(id);
    ASSERT_TRUE(sim.run_for(20s));
    EXPECT_EQ(rx.bytes_received(), c.streams * c.per_stream);
    for (std::int64_t id : ids) EXPECT_TRUE(rx.stream(id)->fin_received);
    EXPECT_EQ(tx.session().phase(), Session::Phase::Established);
  }
}

// While one stream moves a bulk transfer, a small one opened after it is not kept waiting behind it. The windows
// are wide enough that flow control never pauses the bulk stream: only the round robin lets the small one in.
TEST(StreamsSim, ASmallStreamIsNotStarvedByABulkOne) {
  TransportConfig config;
  config.stream_receive_window = 64 * 1024 * KIB;
  config.receive_window = 64 * 1024 * KIB;
  SimPair sim(LinkConfig{.delay = 5ms, .seed = 22}, config);
  ASSERT_TRUE(sim.handshake());
  Peer& tx = sim.client();
  Peer& rx = sim.server();
  const auto bulk = tx.open_bi();
  const auto small = tx.open_bi();
  ASSERT_TRUE(bulk && small);
  tx.send(*bulk, 8 * 1024 * KIB, true);
  ASSERT_TRUE(sim.run_for(20ms));
  tx.send(*small, 100, true);
  ASSERT_TRUE(sim.run_until(sim.now() + ns(30s), [&] {
    const SimStream* s = rx.stream(*small);
    return s && s->fin_received;
  }));
  ASSERT_NE(rx.stream(*small), nullptr);
  EXPECT_TRUE(rx.stream(*small)->fin_received);
  EXPECT_FALSE(rx.stream(*bulk)->fin_received);
}

// A bulk transfer over a link that loses and reorders packets arrives whole and in order, for every seed.
TEST(StreamsSim, ABulkTransferSurvivesLossAndReordering) {
  const std::uint64_t seeds[] = {31, 32, 33};
  for (const std::uint64_t seed : seeds) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    SimPair sim(LinkConfig{.delay = 5ms, .jitter = 4ms, .loss = 0.05, .seed = seed});
    ASSERT_TRUE(sim.handshake());
    std::vector<std::uint8_t> data(2 * 1024 * KIB);
    std::mt19937_64 rng(seed);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const auto id = sim.client().open_bi();
    ASSERT_TRUE(id);
    sim.client().send(*id, data, true);
    ASSERT_TRUE(sim.run_until(sim.now() + ns(60s), [&] {
      const SimStream* s = sim.server().stream(*id);
      return s && s->fin_received;
    }));
    const SimStream* got = sim.server().stream(*id);
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(got->fin_received);
    EXPECT_TRUE(got->received == data);
  }
}

// The peer allows 64 bidirectional streams at once: the 65th waits until the peer, done with the first ones,
// gives their places back.
TEST(StreamsSim, The65thStreamWaitsForThePeerToGiveAPlaceBack) {
  SimPair sim;
  ASSERT_TRUE(sim.handshake());
  Peer& c = sim.client();
  Peer& s = sim.server();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 64; ++i) {
    auto id = c.open_bi();
    ASSERT_TRUE(id) << i;
    ids.push_back(*id);
    c.send(*id, 1, true);
  }
  c.may_open_more();
  EXPECT_FALSE(c.open_bi());
  ASSERT_TRUE(sim.run_until(sim.now() + ns(5s), [&] {
    for (std::int64_t id : ids)
      if (!s.stream(id) || !s.stream(id)->fin_received) return false;
    return true;
  }));
  EXPECT_FALSE(c.may_open_more());
  EXPECT_FALSE(c.open_bi());
  for (std::size_t i = 0; i < ids.size(); ++i) s.grant_bidi_streams(1);
  ASSERT_TRUE(sim.run_until(sim.now() + ns(5s), [&] { return c.may_open_more(); }));
  EXPECT_TRUE(c.open_bi());
}

}  // namespace
}  // namespace vesk::core::test
