// Datagrams, closing, paths, shared sockets and hostile input.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <future>
#include <latch>
#include <random>
#include <thread>

#include "tests/vesk/pair.hpp"

namespace vesk::test {
namespace {

using namespace asio::experimental::awaitable_operators;

TEST(VeskDatagrams, FlowBothWaysUpToTheLimitAndLargerOnesAreRefused) {
  Pair p;
  auto [c, s] = p.connected();
  auto max = c->max_datagram_size();
  ASSERT_TRUE(max.has_value());
  // 1200-byte packets less headers, id, packet number, tag and frame overhead, until the direct path has carried
  // a larger Ping (which may already have happened here): 1452 bytes, or 8952 on loopback, which carries what a
  // jumbo-frame link does...
  EXPECT_TRUE((*max >= 1150u && *max <= 1170u) || (*max >= 1400u && *max <= 1420u) ||
              (*max >= 8900u && *max <= 8920u))
      << *max;
  // ... and then, on both sides, packets of that size.
  for (int i = 0; i < 200 && !(c->max_datagram_size() >= 8900u && s->max_datagram_size() >= 8900u); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  max = c->max_datagram_size();
  EXPECT_GE(*max, 8900u);
  EXPECT_LE(*max, 8920u);
  EXPECT_EQ(s->max_datagram_size(), max);

  std::vector<std::uint8_t> big(*max + 1, 1);
  auto refused = c->send_datagram(big);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("limit"), std::string::npos);

  for (auto [from, to] : {std::pair{c, s}, std::pair{s, c}}) {
    std::vector<std::uint8_t> d(*max);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(from->send_datagram(d).ok());
    ASSERT_TRUE(from->send_datagram(bytes("small")).ok());
    auto first = p.loop.run(to->read_datagram());
    auto second = p.loop.run(to->read_datagram());
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(*first, d);
    EXPECT_EQ(*second, bytes("small"));
  }
}

TEST(VeskDatagrams, AnEmptyDatagramIsDeliveredEmpty) {
  Pair p;
  auto [c, s] = p.connected();
  ASSERT_TRUE(c->send_datagram({}).ok());
  ASSERT_TRUE(c->send_datagram(bytes("after")).ok());
  auto first = p.loop.run(s->read_datagram());
  auto second = p.loop.run(s->read_datagram());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(*second, bytes("after"));
}

TEST(VeskDatagrams, ABurstMarkedMoreArrivesWholeAndInOrderWithOrWithoutItsLastOne) {
  Pair p;
  auto [c, s] = p.connected();
  auto datagram = [](int burst, int i) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(20 + i), static_cast<std::uint8_t>(burst * 64 + i));
  };
  // From a handler on the run time, as the forwarding loops send: the burst waits for its end, then leaves. The
  // second burst has no last datagram: the handler returning must let it out all the same.
  for (int burst = 0; burst < 2; ++burst) {
    const int count = burst == 0 ? 50 : 10;
    auto sent = p.loop.run([&]() -> asio::awaitable<bool> {
      for (int i = 0; i < count; ++i) {
        const bool more = burst == 1 || i + 1 < count;
        if (!c->send_datagram(datagram(burst, i), more).ok()) co_return false;
      }
      co_return true;
    }());
    ASSERT_TRUE(sent);
    for (int i = 0; i < count; ++i) {
      auto got = p.loop.run(s->read_datagram());
      ASSERT_TRUE(got.ok()) << burst << " " << i;
      EXPECT_EQ(*got, datagram(burst, i)) << burst << " " << i;
    }
  }
}

TEST(VeskDatagrams, ReusedBuffersCarryEachDatagramExactly) {
  Pair p;
  auto [c, s] = p.connected();
  // Sizes up and down, so a reused buffer is often larger than its new datagram: a stale tail or a length kept
  // from the last use would show. The reader hands back every buffer it is done with, scribbled over.
  const std::size_t sizes[] = {1000, 10, 0, 1100, 3, 700, 1, 1000, 0, 64};
  auto datagram = [](int round, std::size_t i, std::size_t size) {
    std::vector<std::uint8_t> d(size);
    for (std::size_t k = 0; k < size; ++k) d[k] = static_cast<std::uint8_t>(round * 31 + i * 7 + k);
    return d;
  };
  std::vector<std::uint8_t> done_with;
  for (int round = 0; round < 20; ++round) {
    for (std::size_t i = 0; i < std::size(sizes); ++i) ASSERT_TRUE(c->send_datagram(datagram(round, i, sizes[i])).ok());
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      auto got = p.loop.run(s->read_datagram(std::move(done_with)));
      ASSERT_TRUE(got.ok()) << round << " " << i;
      ASSERT_EQ(*got, datagram(round, i, sizes[i])) << round << " " << i;
      std::fill(got->begin(), got->end(), std::uint8_t{0xEE});
      done_with = std::move(*got);
    }
  }
}

TEST(VeskDatagrams, QueuedOnesAreReadWithoutATurnOfTheConnectionsThreads) {
  Pair p;
  auto [c, s] = p.connected();
  // One burst leaves in one packet: once its first datagram is readable, the rest are queued too.
  constexpr int COUNT = 8;
  auto datagram = [](int i) { return std::vector<std::uint8_t>(20, static_cast<std::uint8_t>(i)); };
  ASSERT_TRUE(p.loop.run([&]() -> asio::awaitable<bool> {
    for (int i = 0; i < COUNT; ++i)
      if (!c->send_datagram(datagram(i), i + 1 < COUNT).ok()) co_return false;
    co_return true;
  }()));
  auto first = p.loop.run(s->read_datagram());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, datagram(0));

  // Every thread of the connections' loop held: a read that needs a turn of the connection's strand waits until
  // they are let go, which would cap a datagram flow read from another thread at one per two wake-ups.
  std::latch held(static_cast<std::ptrdiff_t>(p.loop.threads()));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (std::size_t i = 0; i < p.loop.threads(); ++i)
    asio::post(p.loop.ex(), [&held, released] {
      held.count_down();
      released.wait();
    });
  held.wait();
  Loop reader(1);
  auto reads = reader.spawn([](ConnectionPtr s, auto datagram) -> asio::awaitable<int> {
    int n = 1;
    for (; n < COUNT; ++n) {
      auto d = co_await s->read_datagram();
      if (!d || *d != datagram(n)) break;
    }
    co_return n;
  }(s, datagram));
  const bool in_time = reads.wait_for(5s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(in_time);
  EXPECT_EQ(reads.get(), COUNT);
}

TEST(VeskDatagrams, SendingNeverWaitsEvenWhenTheReceiverDoesNotRead) {
  Pair p;
  auto [c, s] = p.connected();
  std::vector<std::uint8_t> d(1000, 7);
  // Far beyond both 256 KiB buffers: old datagrams give way, nothing blocks or fails.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(c->send_datagram(d).ok()) << i;
  auto one = p.loop.run(s->read_datagram());
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1000u);
}

TEST(VeskClose, TheCodeAndReasonReachThePeer) {
  Pair p;
  auto [c, s] = p.connected();
  c->close(42, "bye now");
  auto local = c->close_reason();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->kind, CloseReason::Kind::LocallyClosed);
  EXPECT_EQ(local->code, 42u);
  auto remote = p.loop.run(s->closed());
  EXPECT_EQ(remote.kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(remote.code, 42u);
  EXPECT_EQ(remote.reason, "bye now");
  EXPECT_TRUE(s->path_snapshot().closed);
  EXPECT_TRUE(c->path_snapshot().closed);
  // Everything afterwards fails cleanly.
  EXPECT_FALSE(p.loop.run(s->open_bi()).ok());
  EXPECT_FALSE(p.loop.run(s->accept_uni()).ok());
  EXPECT_FALSE(s->send_datagram(bytes("x")).ok());
}

TEST(VeskClose, DroppingTheLastHandleClosesWithCodeZero) {
  Pair p;
  auto [c, s] = p.connected();
  c.reset();
  auto remote = p.loop.run(s->closed());
  EXPECT_EQ(remote.kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(remote.code, 0u);
  EXPECT_EQ(remote.reason, "");
}

// With keep-alives later than the idle timeout nothing keeps a quiet connection open: each side ends it at its
// deadline on its own, with no packet to say so, and its waiters hear of it.
TEST(VeskClose, AQuietConnectionEndsAtTheIdleTimeoutOnBothSides) {
  TransportConfig cfg;
  cfg.idle_timeout = 1s;
  cfg.keep_alive_interval = 60s;
  Pair p({"alpha"}, cfg);
  auto [c, s] = p.connected();
  for (auto* conn : {&c, &s}) {
    CloseReason r;
    ASSERT_NO_THROW(r = p.loop.run((*conn)->closed(), 15s));
    EXPECT_EQ(r.kind, CloseReason::Kind::TimedOut);
    EXPECT_EQ(r.reason, "idle timeout");
    EXPECT_TRUE((*conn)->path_snapshot().closed);
    EXPECT_FALSE((*conn)->send_datagram(bytes("x")).ok());
  }
}

TEST(VeskClose, ClosingTheEndpointEndsAcceptAndClosesItsConnections) {
  Pair p;
  auto [c, s] = p.connected();
  auto pending = p.loop.spawn([](EndpointPtr ep) -> asio::awaitable<bool> {
    auto inc = co_await ep->accept();
    co_return !inc.has_value();
  }(p.server));
  p.loop.run_void(p.server->close());
  EXPECT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(pending.get());
  // A later accept reports the end at once.
  EXPECT_FALSE(p.loop.run(p.server->accept()).has_value());
  auto local = s->close_reason();
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->kind, CloseReason::Kind::EndpointClosed);
  auto remote = p.loop.run(c->closed());
  EXPECT_EQ(remote.kind, CloseReason::Kind::ApplicationClosed);
}

TEST(VeskPaths, TheDirectPathIsListedSelectedAndClosedWithTheConnection) {
  Pair p;
  auto [c, s] = p.connected();
  for (auto& [conn, peer] : {std::pair{c, p.server}, std::pair{s, p.client}}) {
    // Path discovery validates the handshake's address with a Ping round trip first.
    for (int i = 0; i < 200 && !conn->path_snapshot().selected; ++i) std::this_thread::sleep_for(10ms);
    auto snap = conn->path_snapshot();
    ASSERT_EQ(snap.paths.size(), 1u);
    EXPECT_EQ(snap.paths[0].id, 1u);  // 0 belongs to the relay path
    ASSERT_TRUE(snap.selected.has_value());
    EXPECT_EQ(*snap.selected, 1u);
    EXPECT_FALSE(snap.closed);
    EXPECT_GE(snap.version, 1u);
    auto* addr = std::get_if<UdpAddr>(&snap.paths[0].remote);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(addr->port(), loopback_of(*peer).port());
  }
  auto watch = s->watch_paths();
  // A watch that has not read the snapshot yet sees it as a change.
  p.loop.run_void(watch.changed(), 2s);
  auto before = watch.current();
  auto waiter = p.loop.spawn([](PathWatch& w) -> asio::awaitable<bool> {
    co_await w.changed();
    co_return true;
  }(watch));
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  c->close(0, "done");
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  auto after = watch.current();
  EXPECT_TRUE(after.closed);
  EXPECT_GT(after.version, before.version);
}

TEST(VeskPaths, TheSelectedPathCarriesTheConnectionsRoundTrip) {
  Pair p;
  auto [c, s] = p.connected();
  for (auto& conn : {c, s})
    for (int i = 0; i < 200 && !conn->path_snapshot().selected; ++i) std::this_thread::sleep_for(10ms);
  // A stream both ways, so each side has round-trip samples of the path in use.
  auto echoed = p.loop.run(echo_through(c, s, std::vector<std::uint8_t>(64 * 1024, 0x33)));
  ASSERT_TRUE(echoed.ok()) << text(echoed.error());
  EXPECT_EQ(echoed->size(), 64u * 1024);
  for (auto& conn : {c, s}) {
    auto snap = conn->path_snapshot();
    ASSERT_TRUE(snap.selected.has_value());
    const PathInfo* selected = nullptr;
    for (const auto& path : snap.paths)
      if (path.id == *snap.selected) selected = &path;
    ASSERT_NE(selected, nullptr);
    ASSERT_TRUE(selected->rtt.has_value());
    EXPECT_GT(selected->rtt->count(), 0);
    EXPECT_LT(*selected->rtt, std::chrono::seconds(1));
  }
}

TEST(VeskSockets, ManyConnectionsShareOneSocket) {
  Pair p;
  constexpr int N = 24;
  std::vector<std::future<Result<ConnectionPtr>>> accepted;
  for (int i = 0; i < N; ++i) accepted.push_back(p.accept_one());
  std::vector<ConnectionPtr> clients;
  for (int i = 0; i < N; ++i) {
    auto c = p.connect("alpha");
    ASSERT_TRUE(c.ok()) << text(c.error());
    clients.push_back(*c);
  }
  std::vector<ConnectionPtr> servers;
  for (auto& a : accepted) {
    auto s = a.get();
    ASSERT_TRUE(s.ok());
    servers.push_back(*s);
  }
  // Every server-side connection sees the client's one socket as its peer.
  std::set<std::uint16_t> ports;
  for (auto& s : servers)
    for (int i = 0; i < 200 && s->path_snapshot().paths.empty(); ++i) std::this_thread::sleep_for(10ms);
  for (auto& s : servers) ASSERT_FALSE(s->path_snapshot().paths.empty());
  for (auto& s : servers) ports.insert(std::get<UdpAddr>(s->path_snapshot().paths[0].remote).port());
  EXPECT_EQ(ports.size(), 1u);
  // And each carries its own stream.
  for (int i = 0; i < N; ++i) {
    auto r = p.loop.run([](ConnectionPtr c, int i) -> asio::awaitable<Result<void>> {
      auto u = co_await c->open_uni();
      if (!u) co_return std::move(u).error();
      auto msg = bytes(fmt::format("conn {}", i));
      auto w = co_await u->write_all(msg);
      if (!w) co_return w;
      co_return co_await u->finish();
    }(clients[i], i));
    ASSERT_TRUE(r.ok());
  }
  std::set<std::string> got;
  for (auto& s : servers) {
    auto r = p.loop.run([](ConnectionPtr s) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
      auto u = co_await s->accept_uni();
      if (!u) co_return std::move(u).error();
      co_return co_await read_to_end(*u);
    }(s));
    ASSERT_TRUE(r.ok());
    got.insert(std::string(r->begin(), r->end()));
  }
  EXPECT_EQ(got.size(), static_cast<std::size_t>(N));
}

// Whatever arrives on the socket, the endpoint keeps working.
TEST(VeskSockets, GarbageAndTruncatedPacketsAreDropped) {
  Pair p;
  auto [c, s] = p.connected();
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto target = loopback_of(*p.server);
  std::mt19937 rng(12345);
  auto random_bytes = [&](std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
  };
  std::vector<std::vector<std::uint8_t>> packets;
  packets.push_back({});
  packets.push_back({0x40});
  packets.push_back({0xc0});
  for (std::size_t n : {1, 2, 5, 6, 7, 20, 21, 40, 100, 1199, 1200, 1500, 9000}) packets.push_back(random_bytes(n));
  // A long header claiming QUIC v1 with absurd id lengths, and a plausible Initial cut short.
  std::vector<std::uint8_t> initial = {0xc3, 0, 0, 0, 1, 20};
  auto id = random_bytes(20);
  initial.insert(initial.end(), id.begin(), id.end());
  initial.push_back(255);
  packets.push_back(initial);
  initial.back() = 8;
  auto rest = random_bytes(1200 - initial.size());
  initial.insert(initial.end(), rest.begin(), rest.end());
  for (std::size_t cut : {7u, 30u, 60u, 600u, 1199u}) packets.emplace_back(initial.begin(), initial.begin() + cut);
  packets.push_back(initial);
  // A short header with a random id, STUN-looking and discovery-looking messages.
  auto short_hdr = random_bytes(60);
  short_hdr[0] = 0x41;
  packets.push_back(short_hdr);
  std::vector<std::uint8_t> stun = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42};
  auto tx = random_bytes(12);
  stun.insert(stun.end(), tx.begin(), tx.end());
  packets.push_back(stun);
  packets.push_back({0x17, 1, 2, 3});
  for (int round = 0; round < 20; ++round)
    for (const auto& pkt : packets) sock.send_to(asio::buffer(pkt), target);
  // Random first bytes across the whole range, many times.
  for (int i = 0; i < 2000; ++i) sock.send_to(asio::buffer(random_bytes(1 + rng() % 1400)), target);

  // The existing connection still works, and a new one can be made.
  auto r = p.loop.run([](ConnectionPtr c, ConnectionPtr s) -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    auto u = co_await c->open_uni();
    if (!u) co_return std::move(u).error();
    auto msg = bytes("still here");
    if (auto w = co_await u->write_all(msg); !w) co_return std::move(w).error();
    (void)co_await u->finish();
    auto in = co_await s->accept_uni();
    if (!in) co_return std::move(in).error();
    co_return co_await read_to_end(*in);
  }(c, s));
  ASSERT_TRUE(r.ok()) << text(r.error());
  EXPECT_EQ(*r, bytes("still here"));
  auto [c2, s2] = p.connected();
  EXPECT_EQ(s2->remote_id(), p.client->id());
}

TEST(VeskSockets, BlockedDirectUdpCarriesNothing) {
  Pair p;
  p.client->set_test_hooks(TestHooks{true, false});
  auto accepted = p.accept_one();
  auto c = p.loop.run([](EndpointPtr client, EndpointPtr server) -> asio::awaitable<Result<ConnectionPtr>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 500ms);
    auto r = co_await (client->connect(server->id(), test_relay(), loopback_of(*server), "alpha") ||
                       t.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return Error("no handshake through a blocked network");
    co_return std::get<0>(std::move(r));
  }(p.client, p.server));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "no handshake through a blocked network");
  p.client->set_test_hooks(TestHooks{});
  // The abandoned attempt never reached the server, so its accept still waits; a real connection now succeeds.
  auto c2 = p.connect("alpha");
  ASSERT_TRUE(c2.ok()) << text(c2.error());
  EXPECT_TRUE(accepted.get().ok());
}

}  // namespace
}  // namespace vesk::test
