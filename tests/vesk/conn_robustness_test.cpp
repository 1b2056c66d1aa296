// A connection against forged packets, a peer that stops reading, and a close too long for one packet.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/vesk/pair.hpp"
#include "tests/vesk/peers.hpp"
#include "vesk/conn_state.hpp"

namespace vesk::test {
namespace {

// The ids a connection's peer addresses it by, read on its strand.
std::vector<detail::Cid> source_ids(Loop& loop, const ConnectionPtr& conn) {
  auto read = [](std::shared_ptr<detail::ConnState> st) -> asio::awaitable<std::vector<detail::Cid>> {
    co_await asio::post(st->strand(), asio::use_awaitable);
    co_return st->source_ids();
  };
  return loop.run(read(ConnectionPeer::state(*conn)));
}

// A UDP socket of the test's own on 127.0.0.1, for sending what no endpoint would.
class Forger {
 public:
  Forger() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Forger() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  void send(const UdpAddr& to, const std::vector<std::uint8_t>& pkt) {
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_port = htons(to.port());
    d.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    ::sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof(d));
  }
  // Bytes of the first datagram that arrives within `wait`, 0 when none does.
  ssize_t receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return 0;
    std::uint8_t buf[2048];
    return ::recv(fd_, buf, sizeof(buf), 0);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

bool lists_port(const PathSnapshot& snap, std::uint16_t port) {
  for (const auto& path : snap.paths)
    if (const auto* a = std::get_if<UdpAddr>(&path.remote); a && a->port() == port) return true;
  return false;
}

// One stream each way: the connection still carries data.
void expect_working(Pair& p, const ConnectionPtr& c, const ConnectionPtr& s) {
  auto accepted = p.loop.spawn(s->accept_bi());
  auto bi = p.loop.run(c->open_bi());
  ASSERT_TRUE(bi.ok());
  auto msg = bytes("still here");
  ASSERT_TRUE(p.loop.run(bi->send.write_all(msg)).ok());
  ASSERT_TRUE(p.loop.run(bi->send.finish()).ok());
  ASSERT_EQ(accepted.wait_for(20s), std::future_status::ready);
  auto peer = accepted.get();
  ASSERT_TRUE(peer.ok());
  auto got = p.loop.run(read_to_end(peer->recv));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, msg);
}

// Packets that name a live connection id but do not decrypt: from an address the connection never used they must
// neither earn an answer there (a discovery probe to an address of the forger's choosing) nor count as the peer.
TEST(VeskForgery, UndecryptablePacketsWithALiveIdChangeNothing) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint8_t first;  // header form and type bits
  };
  const Case cases[] = {
      {"short header, small", 60, 0x41},
      {"short header, full size", 1200, 0x41},
      {"long header Handshake", 1200, 0xe0},
  };
  Pair p;
  auto [c, s] = p.connected();
  const auto ids = source_ids(p.loop, s);
  ASSERT_FALSE(ids.empty());
  const auto server = loopback_of(*p.server);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Forger forger;
    std::vector<std::uint8_t> pkt(k.size, 0x55);
    pkt[0] = k.first;
    if (k.first & 0x80) {
      // Version 1, destination id, an empty source id, then filler as length, packet number and payload.
      const std::uint8_t v1[] = {0, 0, 0, 1};
      std::memcpy(pkt.data() + 1, v1, 4);
      pkt[5] = ids.front().len;
      std::memcpy(pkt.data() + 6, ids.front().bytes.data(), ids.front().len);
      pkt[6 + ids.front().len] = 0;
      pkt[7 + ids.front().len] = 0x40 | ((k.size - 9 - ids.front().len) >> 8);
      pkt[8 + ids.front().len] = (k.size - 9 - ids.front().len) & 0xff;
    } else {
      std::memcpy(pkt.data() + 1, ids.front().bytes.data(), ids.front().len);
    }
    for (int i = 0; i < 3; ++i) forger.send(server, pkt);
    EXPECT_EQ(forger.receive(3s), 0) << "the endpoint answered the forger's address";
    EXPECT_FALSE(lists_port(s->path_snapshot(), forger.port()));
  }
  EXPECT_FALSE(s->close_reason().has_value());
  expect_working(p, c, s);
}


std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7);
  return v;
}

// Keep-alives and idle timeouts far beyond every wait below, so no packet of theirs wakes anything up.
TransportConfig quiet_config() {
  TransportConfig cfg;
  cfg.keep_alive_interval = 60s;
  cfg.idle_timeout = 120s;
  return cfg;
}

asio::awaitable<Result<void>> write_all_of(SendStream& send, std::span<const std::uint8_t> data) {
  co_return co_await send.write_all(data);
}

// A peer that drops only the receive half of a bidirectional stream (STOP_SENDING) while keeping its send half
// sends no more credit: the writer must learn that the stream is stopped, whether it was already parked behind
// flow control or starts writing afterwards.
TEST(VeskStopSending, AWriterFailsOnceThePeerStopsReading) {
  for (const bool parked_first : {true, false}) {
    SCOPED_TRACE(parked_first ? "writer parked before the peer stops" : "peer stops before the write");
    Pair p({"alpha"}, quiet_config());
    const auto conns = p.connected();
    const ConnectionPtr c = conns.first, s = conns.second;
    auto bi = p.loop.run(c->open_bi());
    ASSERT_TRUE(bi.ok());
    const auto data = pattern(4 * 1024 * 1024);
    std::future<Result<void>> writer;
    std::optional<BiStream> peer;
    auto stop_peer_reading = [&] {
      auto accepted = p.loop.run(s->accept_bi());
      ASSERT_TRUE(accepted.ok());
      peer.emplace(std::move(*accepted));
      RecvStream dropped = std::move(peer->recv);
    };
    if (parked_first) {
      writer = p.loop.spawn(write_all_of(bi->send, data));
      // Parked: the receiver holds all the stream's window and nothing more comes.
      const auto& receiver = ConnectionPeer::state(*s);
      for (int i = 0; i < 500 && receiver->stream_bytes_received() == 0; ++i) std::this_thread::sleep_for(10ms);
      std::uint64_t last = 0;
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(50ms);
        const auto now = receiver->stream_bytes_received();
        if (now == last) break;
        last = now;
      }
      ASSERT_GT(last, 0u);
      ASSERT_NE(writer.wait_for(0s), std::future_status::ready);
      stop_peer_reading();
    } else {
      auto one = bytes("x");
      ASSERT_TRUE(p.loop.run(bi->send.write_all(one)).ok());
      stop_peer_reading();
      // The STOP_SENDING is on its way; whether it lands before or during the write, the write must end.
      std::this_thread::sleep_for(200ms);
      writer = p.loop.spawn(write_all_of(bi->send, data));
    }
    ASSERT_EQ(writer.wait_for(20s), std::future_status::ready) << "the writer still waits";
    auto r = writer.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "the peer stopped the stream");
    // The rest of the stream works: the peer's send half still delivers.
    auto reply = bytes("reply");
    ASSERT_TRUE(p.loop.run(peer->send.write_all(reply)).ok());
    ASSERT_TRUE(p.loop.run(peer->send.finish()).ok());
    auto got = p.loop.run(read_to_end(bi->recv));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, reply);
    EXPECT_FALSE(c->close_reason().has_value());
  }
}

// A close carries its reason in one packet: a reason too long for it is cut (at a character boundary), not a
// reason to send no close at all.
TEST(VeskClose, AReasonTooLongForOnePacketIsCutAndTheCloseStillArrives) {
  std::string euros;
  for (int i = 0; i < 1000; ++i) euros += "\xe2\x82\xac";
  struct Case {
    const char* name;
    std::string reason;
    std::size_t min_kept, max_kept;
  };
  const Case cases[] = {
      {"short, whole", std::string(100, 'r'), 100, 100},
      {"3000 ASCII bytes", std::string(3000, 'r'), 900, 1000},
      {"3-byte characters", euros, 900, 1000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Pair p({"alpha"}, quiet_config());
    auto [c, s] = p.connected();
    c->close(9, k.reason);
    ASSERT_EQ(c->close_reason()->reason, k.reason);
    // Well before the idle timeout, the only other way the peer would learn of the end.
    auto r = p.loop.run(s->closed(), 20s);
    EXPECT_EQ(r.kind, CloseReason::Kind::ApplicationClosed);
    EXPECT_EQ(r.code, 9u);
    EXPECT_GE(r.reason.size(), k.min_kept);
    EXPECT_LE(r.reason.size(), k.max_kept);
    EXPECT_EQ(k.reason.compare(0, r.reason.size(), r.reason), 0) << "not a prefix of the reason";
    if (k.reason == euros) {
      EXPECT_EQ(r.reason.size() % 3, 0u) << "cut inside a character";
    }
  }
}

}  // namespace
}  // namespace vesk::test
