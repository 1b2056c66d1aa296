// Streams: limits, flow control, lifetimes, fairness and cancellation.
#include <gtest/gtest.h>

#include <numeric>

#include "tests/vesk/pair.hpp"
#include "tests/vesk/peers.hpp"
#include "vesk/conn_state.hpp"

namespace vesk::test {
namespace {

using namespace asio::experimental::awaitable_operators;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + seed) & 0xff);
  return v;
}

// Waits until `f()` stops changing (for `quiet`), within a bound; returns its last value.
template <class F>
auto settled(F f, std::chrono::milliseconds quiet = 300ms, std::chrono::milliseconds limit = 10s) {
  auto last = f();
  auto changed_at = std::chrono::steady_clock::now();
  auto until = changed_at + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    auto v = f();
    if (v != last) {
      last = v;
      changed_at = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - changed_at >= quiet) {
      break;
    }
  }
  return last;
}

struct StreamLimitCase {
  const char* name;
  bool bidi;
};

class VeskStreamLimit : public ::testing::TestWithParam<StreamLimitCase> {};

// The 65th stream of a kind waits until the peer is done with one of the 64 open ones.
TEST_P(VeskStreamLimit, The65thStreamWaitsUntilOneEnds) {
  const bool bidi = GetParam().bidi;
  Pair p;
  auto [c, s] = p.connected();
  std::vector<SendStream> sends;
  std::vector<RecvStream> recvs;
  for (int i = 0; i < 64; ++i) {
    if (bidi) {
      auto bi = p.loop.run(c->open_bi());
      ASSERT_TRUE(bi.ok()) << i;
      ASSERT_TRUE(p.loop.run(bi->send.write_all(bytes("x"))).ok());
      ASSERT_TRUE(p.loop.run(bi->send.finish()).ok());
      sends.push_back(std::move(bi->send));
      recvs.push_back(std::move(bi->recv));
    } else {
      auto u = p.loop.run(c->open_uni());
      ASSERT_TRUE(u.ok()) << i;
      ASSERT_TRUE(p.loop.run(u->write_all(bytes("x"))).ok());
      ASSERT_TRUE(p.loop.run(u->finish()).ok());
      sends.push_back(std::move(*u));
    }
  }
  auto open65 = p.loop.spawn([](ConnectionPtr c, bool bidi) -> asio::awaitable<bool> {
    if (bidi) co_return (co_await c->open_bi()).ok();
    co_return (co_await c->open_uni()).ok();
  }(c, bidi));
  // Every stream has sent all it had, yet none has ended for the peer: it has not taken them.
  EXPECT_EQ(open65.wait_for(500ms), std::future_status::timeout);

  // The peer takes one stream, reads it to its end and lets it go.
  auto taken = p.loop.run([](ConnectionPtr s, bool bidi) -> asio::awaitable<Result<std::size_t>> {
    if (bidi) {
      auto bi = co_await s->accept_bi();
      if (!bi) co_return std::move(bi).error();
      auto data = co_await read_to_end(bi->recv);
      if (!data) co_return std::move(data).error();
      (void)co_await bi->send.finish();
      co_return data->size();
    }
    auto u = co_await s->accept_uni();
    if (!u) co_return std::move(u).error();
    auto data = co_await read_to_end(*u);
    if (!data) co_return std::move(data).error();
    co_return data->size();
  }(s, bidi));
  ASSERT_TRUE(taken.ok()) << text(taken.error());
  EXPECT_EQ(*taken, 1u);
  ASSERT_EQ(open65.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(open65.get());
}

INSTANTIATE_TEST_SUITE_P(BothKinds, VeskStreamLimit,
                         ::testing::Values(StreamLimitCase{"bidi", true}, StreamLimitCase{"uni", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VeskFlowControl, ANonReadingReceiverHoldsTheSenderAtTheStreamWindow) {
  Pair p;
  auto [c, s] = p.connected();
  auto data = pattern(1000 * 1000);
  auto bi = p.loop.run(c->open_bi());
  ASSERT_TRUE(bi.ok());
  // write_all returns once our own buffer holds the data; the window decides what reaches the peer.
  ASSERT_TRUE(p.loop.run(bi->send.write_all(data)).ok());
  auto received = settled([&] { return ConnectionPeer::state(*s)->stream_bytes_received(); });
  EXPECT_EQ(received, 256u * 1024);

  // Reading returns the credit: everything arrives, intact.
  ASSERT_TRUE(p.loop.run(bi->send.finish()).ok());
  auto got = p.loop.run([](ConnectionPtr s) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    auto peer = co_await s->accept_bi();
    if (!peer) co_return std::move(peer).error();
    co_return co_await read_to_end(peer->recv);
  }(s));
  ASSERT_TRUE(got.ok()) << text(got.error());
  EXPECT_TRUE(*got == data);
}

TEST(VeskFlowControl, ANonReadingReceiverHoldsTheSenderAtTheConnectionWindow) {
  Pair p;
  auto [c, s] = p.connected();
  std::vector<SendStream> keep;
  auto chunk = pattern(200 * 1024);
  for (int i = 0; i < 16; ++i) {
    auto u = p.loop.run(c->open_uni());
    ASSERT_TRUE(u.ok());
    ASSERT_TRUE(p.loop.run(u->write_all(chunk)).ok());
    keep.push_back(std::move(*u));
  }
  auto received = settled([&] { return ConnectionPeer::state(*s)->stream_bytes_received(); });
  EXPECT_EQ(received, 2u * 1024 * 1024);
}

// Stopped and reset streams give their connection credit back, so abandoning streams never wedges a connection.
TEST(VeskFlowControl, AbandonedStreamsReturnTheirCredit) {
  Pair p;
  auto [c, s] = p.connected();
  auto chunk = pattern(256 * 1024);
  for (int round = 0; round < 24; ++round) {  // 6 MiB in all, three times the connection window
    auto r = p.loop.run([](ConnectionPtr c, ConnectionPtr s, std::vector<std::uint8_t> chunk) -> asio::awaitable<Result<void>> {
      auto bi = co_await c->open_bi();
      if (!bi) co_return std::move(bi).error();
      auto w = co_await bi->send.write_all(chunk);
      if (!w) co_return std::move(w).error();
      auto peer = co_await s->accept_bi();
      if (!peer) co_return std::move(peer).error();
      std::uint8_t one[1];
      auto n = co_await peer->recv.read_some(one);
      if (!n) co_return std::move(n).error();
      // Both halves dropped unfinished: STOP_SENDING one way, RESET_STREAM the other.
      co_return Result<void>{};
    }(c, s, chunk));
    ASSERT_TRUE(r.ok()) << round << ": " << text(r.error());
  }
  // The connection still carries a full stream.
  auto data = pattern(300 * 1024, 7);
  auto got = p.loop.run([](ConnectionPtr c, ConnectionPtr s, std::vector<std::uint8_t> data)
                            -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    auto bi = co_await c->open_bi();
    if (!bi) co_return std::move(bi).error();
    auto w = co_await bi->send.write_all(data);
    if (!w) co_return std::move(w).error();
    (void)co_await bi->send.finish();
    auto peer = co_await s->accept_bi();
    if (!peer) co_return std::move(peer).error();
    co_return co_await read_to_end(peer->recv);
  }(c, s, data));
  ASSERT_TRUE(got.ok()) << text(got.error());
  EXPECT_TRUE(*got == data);
}

TEST(VeskStreams, DroppingAnUnfinishedSendHalfResetsTheStream) {
  Pair p;
  auto [c, s] = p.connected();
  auto r = p.loop.run([](ConnectionPtr c, ConnectionPtr s) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    {
      auto u = co_await c->open_uni();
      if (!u) co_return std::move(u).error();
      (void)co_await u->write_all(bytes("partial"));
    }  // dropped without finish()
    auto peer = co_await s->accept_uni();
    if (!peer) co_return std::move(peer).error();
    co_return co_await read_to_end(*peer);
  }(c, s));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(text(r.error()).find("reset"), std::string::npos) << text(r.error());
}

TEST(VeskStreams, AFinishedSendHalfStillDeliversAfterBeingDropped) {
  Pair p;
  auto [c, s] = p.connected();
  auto data = pattern(3 * 1000 * 1000);
  auto reader = p.loop.spawn([](ConnectionPtr s) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    auto peer = co_await s->accept_uni();
    if (!peer) co_return std::move(peer).error();
    co_return co_await read_to_end(*peer);
  }(s));
  auto w = p.loop.run([](ConnectionPtr c, const std::vector<std::uint8_t>& data) -> asio::awaitable<Result<void>> {
    auto u = co_await c->open_uni();
    if (!u) co_return std::move(u).error();
    auto w = co_await u->write_all(data);
    if (!w) co_return w;
    co_return co_await u->finish();  // then `u` goes away, likely with data still unsent
  }(c, data));
  ASSERT_TRUE(w.ok()) << text(w.error());
  auto r = reader.get();
  ASSERT_TRUE(r.ok()) << text(r.error());
  EXPECT_TRUE(*r == data);
}

TEST(VeskStreams, ABulkStreamDoesNotStarveASmallOne) {
  Pair p;
  auto [c, s] = p.connected();
  constexpr std::size_t BULK = 48 * 1024 * 1024;
  std::atomic<std::size_t> bulk_received{0};
  auto bulk_reader = p.loop.spawn([](ConnectionPtr s, std::atomic<std::size_t>& got) -> asio::awaitable<bool> {
    auto bi = co_await s->accept_bi();
    if (!bi) co_return false;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await bi->recv.read_some(buf);
      if (!n) {
        ADD_FAILURE() << text(n.error());
        co_return false;
      }
      if (*n == 0) co_return true;
      got += *n;
    }
  }(s, bulk_received));
  auto bulk_writer = p.loop.spawn([](ConnectionPtr c) -> asio::awaitable<bool> {
    auto bi = co_await c->open_bi();
    if (!bi) co_return false;
    std::vector<std::uint8_t> chunk(256 * 1024, 0xab);
    for (std::size_t sent = 0; sent < BULK; sent += chunk.size()) {
      auto w = co_await bi->send.write_all(chunk);
      if (!w) {
        ADD_FAILURE() << text(w.error());
        co_return false;
      }
    }
    co_return (co_await bi->send.finish()).ok();
  }(c));
  ASSERT_TRUE(eventually([&] { return bulk_received.load() > 1024 * 1024; }));

  auto small = p.loop.run([](ConnectionPtr c, ConnectionPtr s) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    auto bi = co_await c->open_bi();
    if (!bi) co_return std::move(bi).error();
    (void)co_await bi->send.write_all(bytes("small"));
    (void)co_await bi->send.finish();
    auto peer = co_await s->accept_bi();
    if (!peer) co_return std::move(peer).error();
    co_return co_await read_to_end(peer->recv);
  }(c, s));
  const std::size_t bulk_at_small = bulk_received.load();
  ASSERT_TRUE(small.ok()) << text(small.error());
  EXPECT_EQ(*small, bytes("small"));
  // The small stream got its turn long before the bulk stream was done.
  EXPECT_LT(bulk_at_small, BULK / 2);
  EXPECT_TRUE(bulk_writer.get());
  EXPECT_TRUE(bulk_reader.get());
  EXPECT_EQ(bulk_received.load(), BULK);
}

// Sends `n` short streams of a kind from `c` and has `s` read each to its end; every handle is dropped.
Result<void> short_streams(Pair& p, const ConnectionPtr& c, const ConnectionPtr& s, int n, bool bidi) {
  auto reader = p.loop.spawn([](ConnectionPtr s, int n, bool bidi) -> asio::awaitable<Result<void>> {
    for (int i = 0; i < n; ++i) {
      std::optional<RecvStream> recv;
      if (bidi) {
        auto in = co_await s->accept_bi();
        if (!in) co_return std::move(in).error();
        // Our side of the stream ends too, so the whole stream is done.
        auto f = co_await in->send.finish();
        if (!f) co_return f;
        recv.emplace(std::move(in->recv));
      } else {
        auto in = co_await s->accept_uni();
        if (!in) co_return std::move(in).error();
        recv.emplace(std::move(*in));
      }
      auto got = co_await read_to_end(*recv);
      if (!got) co_return std::move(got).error();
      if (got->size() != 100) co_return Error(fmt::format("stream {} brought {} bytes", i, got->size()));
    }
    co_return Result<void>{};
  }(s, n, bidi));
  auto sent = p.loop.run(
      [](ConnectionPtr c, int n, bool bidi) -> asio::awaitable<Result<void>> {
        std::vector<std::uint8_t> data(100, 0x42);
        for (int i = 0; i < n; ++i) {
          if (bidi) {
            auto bi = co_await c->open_bi();
            if (!bi) co_return std::move(bi).error();
            if (auto w = co_await bi->send.write_all(data); !w) co_return w;
            if (auto f = co_await bi->send.finish(); !f) co_return f;
            auto back = co_await read_to_end(bi->recv);
            if (!back) co_return std::move(back).error();
          } else {
            auto u = co_await c->open_uni();
            if (!u) co_return std::move(u).error();
            if (auto w = co_await u->write_all(data); !w) co_return w;
            if (auto f = co_await u->finish(); !f) co_return f;
          }
        }
        co_return Result<void>{};
      }(c, n, bidi),
      60s);
  if (!sent) return sent;
  if (reader.wait_for(60s) != std::future_status::ready) return Error("the reader did not finish");
  return reader.get();
}

class VeskStreamLifetime : public ::testing::TestWithParam<StreamLimitCase> {};

// A long-lived connection must not grow with every stream it ever carried: once a stream is over on both sides,
// its state is gone on both sides, in QUIC and in ours.
TEST_P(VeskStreamLifetime, FinishedStreamsLeaveNothingBehind) {
  Pair p;
  auto [c, s] = p.connected();
  const bool bidi = GetParam().bidi;
  const auto& cs = ConnectionPeer::state(*c);
  const auto& ss = ConnectionPeer::state(*s);
  auto heap = [&] { return std::pair{cs->quic_heap().bytes.load(), ss->quic_heap().bytes.load()}; };
  // Warm up: pools, acknowledgement ranges and id tables reach their working size.
  ASSERT_TRUE(short_streams(p, c, s, 200, bidi).ok());
  ASSERT_TRUE(eventually([&] { return cs->live_streams() == 0 && ss->live_streams() == 0; }));
  const auto before = settled(heap);
  constexpr int N = 1500;
  auto r = short_streams(p, c, s, N, bidi);
  ASSERT_TRUE(r.ok()) << text(r.error());
  EXPECT_TRUE(eventually([&] { return cs->live_streams() == 0 && ss->live_streams() == 0; }))
      << cs->live_streams() << " and " << ss->live_streams() << " streams left";
  const auto after = settled(heap);
  // A stream's state in QUIC is some hundreds of bytes: N of them left behind would be several hundred KiB.
  EXPECT_LT(after.first - before.first, 64 * 1024) << "sender grew from " << before.first << " to " << after.first;
  // ngtcp2 0.12 keeps each of a peer's unidirectional streams to the end of the connection, and no call releases
  // it (fixed in ngtcp2 0.13, ngtcp2#662): that residue is bounded here so that nothing else adds to it.
  const std::int64_t allowed = bidi ? 64 * 1024 : 64 * 1024 + N * 256;
  EXPECT_LT(after.second - before.second, allowed) << "receiver grew from " << before.second << " to " << after.second;
}

INSTANTIATE_TEST_SUITE_P(BothKinds, VeskStreamLifetime,
                         ::testing::Values(StreamLimitCase{"bidi", true}, StreamLimitCase{"uni", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VeskCancellation, APendingReadIsCancelledAndLosesNoData) {
  Pair p;
  auto [c, s] = p.connected();
  auto r = p.loop.run([](ConnectionPtr c, ConnectionPtr s) -> asio::awaitable<Result<std::string>> {
    auto bi = co_await c->open_bi();
    if (!bi) co_return std::move(bi).error();
    (void)co_await bi->send.write_all(bytes("a"));
    auto peer = co_await s->accept_bi();
    if (!peer) co_return std::move(peer).error();
    std::uint8_t one[1];
    if (!(co_await peer->recv.read_exact(one))) co_return Error("first byte");
    // Nothing more is coming: the read must give way to the timer.
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    std::uint8_t buf[16];
    auto raced = co_await (peer->recv.read_some(buf) || t.async_wait(asio::use_awaitable));
    if (raced.index() != 1) co_return Error("the read did not give way");
    (void)co_await bi->send.write_all(bytes("bc"));
    (void)co_await bi->send.finish();
    auto rest = co_await read_to_end(peer->recv);
    if (!rest) co_return std::move(rest).error();
    co_return std::string(rest->begin(), rest->end());
  }(c, s));
  ASSERT_TRUE(r.ok()) << text(r.error());
  EXPECT_EQ(*r, "bc");
}

TEST(VeskCancellation, APendingAcceptIsCancelledAndAcceptWorksAfterwards) {
  Pair p;
  auto raced = p.loop.run([](EndpointPtr ep) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    auto r = co_await (ep->accept() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }(p.server));
  EXPECT_TRUE(raced);
  auto [c, s] = p.connected();
  EXPECT_EQ(s->remote_id(), p.client->id());
}

TEST(VeskCancellation, APendingOpenIsCancelled) {
  Pair p;
  auto [c, s] = p.connected();
  std::vector<SendStream> keep;
  for (int i = 0; i < 64; ++i) {
    auto u = p.loop.run(c->open_uni());
    ASSERT_TRUE(u.ok());
    keep.push_back(std::move(*u));
  }
  auto raced = p.loop.run([](ConnectionPtr c) -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    auto r = co_await (c->open_uni() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }(c));
  EXPECT_TRUE(raced);
}

}  // namespace
}  // namespace vesk::test
