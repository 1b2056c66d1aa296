#include <gtest/gtest.h>

#include "tests/vesk_core/sim_pair.hpp"

namespace vesk::core::test {
namespace {

using Kind = CloseReason::Kind;

TEST(SessionSim, HandshakeCompletesOverDelayAndLoss) {
  struct Case {
    double loss;
    std::uint64_t seed;
  };
  for (const Case& c : {Case{0, 1}, Case{0.1, 2}, Case{0.3, 3}, Case{0.3, 4}}) {
    SCOPED_TRACE(testing::Message() << "loss " << c.loss << " seed " << c.seed);
    SimPair sim(LinkConfig{.delay = 30ms, .loss = c.loss, .seed = c.seed});
    ASSERT_TRUE(sim.handshake());
    EXPECT_EQ(sim.client().session().phase(), Session::Phase::Established);
    EXPECT_EQ(sim.server().session().phase(), Session::Phase::Established);
    EXPECT_FALSE(sim.client().session().end());
  }
}

// A peer that falls silent is closed at the idle deadline: not before, and not never.
TEST(SessionSim, SilentPeerIsClosedAtTheIdleTimeout) {
  SimPair sim;
  ASSERT_TRUE(sim.handshake());
  ASSERT_TRUE(sim.run_for(2s));
  sim.silence(sim.server());
  const Timestamp silent_from = sim.now();
  ASSERT_TRUE(sim.run_for(2min));

  Peer& c = sim.client();
  ASSERT_TRUE(c.ended_at());
  ASSERT_TRUE(c.session().end());
  EXPECT_EQ(c.session().end()->kind, Kind::TimedOut);
  EXPECT_EQ(c.session().end()->reason, "idle timeout");
  EXPECT_TRUE(c.torn_down());
  // The idle clock runs from the last packet heard, or from the first keep-alive sent after it (which the silent
  // peer never answers): 30 s after one of those, never 30 s after each keep-alive.
  EXPECT_LE(c.last_authentic(), silent_from);
  EXPECT_GE(*c.ended_at(), c.last_authentic() + ns(30s));
  EXPECT_LE(*c.ended_at(), c.last_authentic() + ns(10s + 30s + 1s));
}

TEST(SessionSim, KeepAliveHoldsAQuietConnectionOpen) {
  struct Case {
    std::chrono::milliseconds keep_alive;
    bool open_after;
  };
  // A keep-alive later than the idle timeout is as good as none.
  for (const Case& c : {Case{10s, true}, Case{60s, false}}) {
    SCOPED_TRACE(testing::Message() << "keep-alive " << c.keep_alive.count() << " ms");
    TransportConfig config;
    config.keep_alive_interval = c.keep_alive;
    SimPair sim(LinkConfig{.loss = 0.05, .seed = 7}, config);
    ASSERT_TRUE(sim.handshake());
    const std::size_t sent = sim.client().packets_sent() + sim.server().packets_sent();
    ASSERT_TRUE(sim.run_for(5min));
    for (Peer* p : {&sim.client(), &sim.server()}) {
      EXPECT_EQ(p->session().phase() == Session::Phase::Established, c.open_after);
      if (!c.open_after) {
        ASSERT_TRUE(p->session().end());
        EXPECT_EQ(p->session().end()->kind, Kind::TimedOut);
      }
    }
    if (c.open_after) {
      EXPECT_GT(sim.client().packets_sent() + sim.server().packets_sent(), sent + 20);
    }
  }
}

TEST(SessionSim, CloseCarriesCodeAndReasonEitherWay) {
  struct Case {
    bool server_closes;
    std::uint64_t code;
    std::string reason;
  };
  for (const Case& c : {Case{false, 0, ""}, Case{false, 7, "bye"}, Case{true, 42, "host shutting down"},
                        Case{true, 0x3fff, std::string(2000, 'x')}}) {
    SCOPED_TRACE(testing::Message() << "server closes " << c.server_closes << " code " << c.code);
    SimPair sim;
    ASSERT_TRUE(sim.handshake());
    Peer& closer = c.server_closes ? sim.server() : sim.client();
    Peer& other = c.server_closes ? sim.client() : sim.server();
    closer.close(c.code, c.reason, sim.now());
    ASSERT_TRUE(sim.run_for(2s));

    ASSERT_TRUE(closer.session().end());
    EXPECT_EQ(closer.session().end()->kind, Kind::LocallyClosed);
    EXPECT_EQ(closer.session().end()->code, c.code);
    ASSERT_TRUE(other.session().end());
    EXPECT_EQ(other.session().end()->kind, Kind::ApplicationClosed);
    EXPECT_EQ(other.session().end()->code, c.code);
    // A reason too long for one packet arrives cut, never as a lost close.
    if (c.reason.size() < 100)
      EXPECT_EQ(other.session().end()->reason, c.reason);
    else
      EXPECT_EQ(other.session().end()->reason, c.reason.substr(0, other.session().end()->reason.size()));
    EXPECT_EQ(*other.ended_at(), sim.now() - ns(2s) + ns(20ms));
    // Both wind down and let go within a few probe timeouts, well before anyone's idle timeout.
    EXPECT_TRUE(closer.torn_down());
    EXPECT_TRUE(other.torn_down());
  }
}

// The close can be lost. A peer that speaks while we are closing hears it again; one that keeps quiet learns of
// the end only from its idle timeout.
TEST(SessionSim, ALostCloseIsRepeatedToAPeerThatSpeaks) {
  for (bool peer_speaks : {true, false}) {
    SCOPED_TRACE(testing::Message() << "peer speaks " << peer_speaks);
    SimPair sim;
    ASSERT_TRUE(sim.handshake());
    ASSERT_TRUE(sim.run_for(1s));
    sim.silence(sim.client());
    sim.client().close(5, "gone", sim.now());
    ASSERT_TRUE(sim.run_for(1ms));  // the close is on the wire, and lost
    sim.silence(sim.client(), false);
    const std::uint8_t hello[] = {1, 2, 3};
    if (peer_speaks) sim.server().send_datagram(hello);
    ASSERT_TRUE(sim.run_for(2min));
    const auto& end = sim.server().session().end();
    ASSERT_TRUE(end);
    if (peer_speaks) {
      EXPECT_EQ(end->kind, Kind::ApplicationClosed);
      EXPECT_EQ(end->code, 5u);
      EXPECT_EQ(end->reason, "gone");
      EXPECT_LT(*sim.server().ended_at(), *sim.client().ended_at() + ns(1s));
    } else {
      EXPECT_EQ(end->kind, Kind::TimedOut);
      EXPECT_GE(*sim.server().ended_at(), *sim.client().ended_at() + ns(30s));
    }
  }
}

// On a settled connection a datagram of exactly the limit arrives, and one no packet can hold is dropped at the
// sender. (The limit is a little short of what a packet holds at best: the connection refuses larger ones itself.)
TEST(SessionSim, ADatagramOfTheLimitArrivesAndOneNoPacketHoldsIsDropped) {
  SimPair sim;
  ASSERT_TRUE(sim.handshake());
  ASSERT_TRUE(sim.run_for(2s));
  const auto limit = sim.client().max_datagram();
  ASSERT_TRUE(limit);
  EXPECT_GE(*limit, 1150u);
  EXPECT_LE(*limit, 1170u);
  for (std::size_t size : {*limit, *limit + 16, std::size_t{1}})
    sim.client().send_datagram(std::vector<std::uint8_t>(size, 7));
  ASSERT_TRUE(sim.run_for(1s));
  EXPECT_EQ(sim.client().datagrams_dropped(), 1u);
  std::vector<std::size_t> sizes;
  for (const auto& d : sim.server().take_datagrams()) sizes.push_back(d.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{*limit, 1}));
}

// Over a lossy, reordering link datagrams arrive whole or not at all, never cut or merged, and the connection
// carries on.
TEST(SessionSim, DatagramsArriveWholeOverLossAndReordering) {
  SimPair sim(LinkConfig{.delay = 10ms, .jitter = 5ms, .loss = 0.1, .seed = 11});
  ASSERT_TRUE(sim.handshake());
  const auto limit = sim.client().max_datagram();
  ASSERT_TRUE(limit);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 200; ++i) sizes.push_back(i % 3 == 0 ? *limit : i % 3 == 1 ? 1 : *limit / 2);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    sim.client().send_datagram(std::vector<std::uint8_t>(sizes[i], static_cast<std::uint8_t>(i)));
    if (i % 10 == 9) {
      ASSERT_TRUE(sim.run_for(2ms));
    }
  }
  ASSERT_TRUE(sim.run_for(2s));

  const auto got = sim.server().take_datagrams();
  EXPECT_GT(got.size(), 150u);
  bool reordered = false;
  for (std::size_t k = 0; k < got.size(); ++k) {
    const std::size_t i = got[k].front();
    ASSERT_LT(i, sizes.size());
    EXPECT_EQ(got[k].size(), sizes[i]) << "datagram " << i;
    if (k > 0 && got[k].front() < got[k - 1].front()) reordered = true;
  }
  EXPECT_TRUE(reordered);
  EXPECT_EQ(sim.client().session().phase(), Session::Phase::Established);
  EXPECT_EQ(sim.server().session().phase(), Session::Phase::Established);
}

TEST(SessionSim, HandshakeToAnUnreachablePeerTimesOut) {
  SimPair sim;
  sim.silence(sim.client());
  ASSERT_TRUE(sim.run_for(1min));
  Peer& c = sim.client();
  ASSERT_TRUE(c.session().end());
  EXPECT_EQ(c.session().end()->kind, Kind::TimedOut);
  EXPECT_EQ(c.session().end()->reason, "handshake timed out");
  EXPECT_GE(*c.ended_at(), T0 + ns(10s));
  EXPECT_LE(*c.ended_at(), T0 + ns(11s));
  EXPECT_FALSE(sim.server().started());
}

}  // namespace
}  // namespace vesk::core::test
