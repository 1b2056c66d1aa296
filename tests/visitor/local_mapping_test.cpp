#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "peer/visitor_tcp_mapping.hpp"
#include "peer/visitor_udp_mapping.hpp"
#include "visitor/session_fixture.hpp"

namespace {

using namespace visitor_test;
namespace peer = quillet::peer;
namespace util = quillet::util;
using asio::ip::tcp;
using asio::ip::udp;

std::uint16_t free_port(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket u(io, udp::endpoint(asio::ip::address_v4::loopback(), a.local_endpoint().port()));
  return a.local_endpoint().port();
}

class LocalMappingTest : public SessionFixture {
 protected:
  std::uint16_t port = free_port(io);
  std::optional<util::WatchSender<bool>> stop_tx;
  util::AbortableTask task;

  LocalMappingTest() {
    conn::store_authorized_credentials(session, {{"web", ""}, {"dns", ""}});
  }
  ~LocalMappingTest() override { task.abort(); }

  void start_tcp(bool stopped = false) {
    auto [tx, rx] = util::Watch<bool>::channel(stopped);
    stop_tx.emplace(std::move(tx));
    task = peer::spawn_tcp_mapping(host_id(), 8080, port, session, std::move(rx));
  }
  void start_udp() {
    auto [tx, rx] = util::Watch<bool>::channel(false);
    stop_tx.emplace(std::move(tx));
    task = peer::spawn_udp_mapping(host_id(), 53, port, session, table, std::move(rx));
  }
  std::string local() const { return "127.0.0.1:" + std::to_string(port); }

  // A client connected to the mapping, served on its own thread-free steps.
  tcp::socket connect_client() {
    EXPECT_TRUE(run_until(io, [&] { return logs.count("自动 TCP 映射已生效 local=" + local()) >= 1; }));
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    return s;
  }
  std::string read_some(tcp::socket& s, boost::system::error_code& ec) {
    std::array<char, 256> buf{};
    std::size_t n = 0;
    bool done = false;
    s.async_read_some(asio::buffer(buf), [&](boost::system::error_code e, std::size_t k) {
      ec = e;
      n = k;
      done = true;
    });
    run_until(io, [&] { return done; }, std::chrono::seconds(5));
    if (!done) {
      s.cancel();
      run_until(io, [&] { return done; });
    }
    return std::string(buf.data(), n);
  }
};

TEST_F(LocalMappingTest, ALocalConnectionIsCarriedBehindItsPortHeaderBothWays) {
  start_tcp();
  tcp::socket client = connect_client();
  asio::write(client, asio::buffer(std::string("hello")));
  boost::system::error_code ec;
  EXPECT_EQ(read_some(client, ec), "hello");
  ASSERT_FALSE(ec);
  // The client finishes sending: the host sees the end, answers with its own, and the counts are logged.
  client.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(read_some(client, ec), "");
  EXPECT_EQ(ec, asio::error::eof);
  ASSERT_TRUE(run_until(io, [&] { return logs.count("TCP 转发连接结束 client_to_host=5 host_to_client=5") == 1; }));
  EXPECT_EQ(host->tcp_headers(), (std::vector<std::uint16_t>{8080}));
  // The new connection was authorised with the stored list before the stream opened.
  EXPECT_EQ(host->authorizations().size(), 1u);
}

TEST_F(LocalMappingTest, AConnectionWithNoBytesEndsWithZeroCounts) {
  start_tcp();
  tcp::socket client = connect_client();
  client.shutdown(tcp::socket::shutdown_send);
  boost::system::error_code ec;
  EXPECT_EQ(read_some(client, ec), "");
  ASSERT_TRUE(run_until(io, [&] { return logs.count("TCP 转发连接结束 client_to_host=0 host_to_client=0") == 1; }));
}

TEST_F(LocalMappingTest, AnUnreachableHostClosesTheLocalConnection) {
  dialer->fail_connects = 100;
  start_tcp();
  tcp::socket client = connect_client();
  boost::system::error_code ec;
  EXPECT_EQ(read_some(client, ec), "");
  EXPECT_EQ(ec, asio::error::eof);
  ASSERT_TRUE(run_until(io, [&] { return logs.count("TCP 转发连接结束 error=relay unreachable") == 1; }));
}

TEST_F(LocalMappingTest, AStopEndsTheListenerAndEveryForwarderSilently) {
  start_tcp();
  tcp::socket client = connect_client();
  asio::write(client, asio::buffer(std::string("x")));
  boost::system::error_code ec;
  EXPECT_EQ(read_some(client, ec), "x");
  stop_tx->send(true);
  read_some(client, ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  ASSERT_TRUE(run_until(io, [&] { return task.is_finished(); }));
  EXPECT_EQ(logs.count("TCP 转发连接结束"), 0u);
  tcp::socket again(io);
  again.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_TRUE(ec) << "the port is free again";
}

TEST_F(LocalMappingTest, AStopThatIsAlreadyTrueEndsAfterTheBind) {
  start_tcp(/*stopped=*/true);
  ASSERT_TRUE(run_until(io, [&] { return task.is_finished(); }));
  EXPECT_EQ(logs.count("自动 TCP 映射已生效 local=" + local() + " target_port=8080"), 1u);
}

TEST_F(LocalMappingTest, ABusyPortIsRetriedUntilItIsFree) {
  auto holder = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  start_tcp();
  ASSERT_TRUE(run_until(io, [&] { return logs.count("绑定本地 TCP 映射失败，2 秒后重试 bind_addr=" + local()) == 1; }));
  EXPECT_EQ(logs.count("自动 TCP 映射已生效"), 0u);
  holder.reset();
  ASSERT_TRUE(run_until(io, [&] { return logs.count("自动 TCP 映射已生效 local=" + local()) == 1; },
                        std::chrono::seconds(4)));
  // No crash, no give-up: exactly the retries it needed.
  EXPECT_LE(logs.count("绑定本地 TCP 映射失败"), 2u);
}

TEST_F(LocalMappingTest, ARetryingListenerIsEndedByTheAbort) {
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
  start_tcp();
  ASSERT_TRUE(run_until(io, [&] { return logs.count("绑定本地 TCP 映射失败") == 1; }));
  task.abort();
  ASSERT_TRUE(run_until(io, [&] { return task.is_finished(); }, std::chrono::milliseconds(500)));
}

// ---- UDP ----

class UdpMappingTest : public LocalMappingTest {
 protected:
  udp::socket client{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::endpoint mapping() const { return udp::endpoint(asio::ip::address_v4::loopback(), port); }

  void send(std::string_view payload) {
    ASSERT_TRUE(run_until(io, [&] { return logs.count("自动 UDP 映射已生效 local=" + local()) >= 1; }));
    client.send_to(asio::buffer(payload.data(), payload.size()), mapping());
  }
  std::optional<std::string> receive() {
    client.non_blocking(true);
    std::vector<char> buf(70000);
    std::optional<std::string> got;
    run_until(io, [&] {
      if (got) return true;
      boost::system::error_code ec;
      udp::endpoint from;
      std::size_t n = client.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) {
        EXPECT_EQ(from, mapping()) << "replies come from the mapping's address";
        got = std::string(buf.data(), n);
      }
      return got.has_value();
    }, std::chrono::seconds(2));
    return got;
  }
};

TEST_F(UdpMappingTest, DatagramsTravelWithTheSendersSlotAndRepliesComeBack) {
  start_udp();
  send("ping");
  EXPECT_EQ(receive(), std::string("ping"));
  send("");
  EXPECT_EQ(receive(), std::string()) << "an empty datagram is a packet with an empty payload";
  // Too large for a datagram of the link: it goes on a stream of its own, and so does the echo.
  const std::string big(5000, 'b');
  send(big);
  EXPECT_EQ(receive(), big);
  auto packets = host->udp_packets();
  ASSERT_EQ(packets.size(), 3u);
  for (const auto& p : packets) {
    EXPECT_EQ(p.slot_id, 1u);
    EXPECT_EQ(p.target_port, 53);
  }
}

TEST_F(UdpMappingTest, ABurstReachesTheHostInOrderEachButTheLastMarkedMore) {
  start_udp();
  send("b0");
  ASSERT_EQ(receive(), std::string("b0"));
  // Queued on the mapping's socket before its loop gets a turn (the test's context has one thread).
  for (int i = 1; i <= 8; ++i) {
    const std::string p = "b" + std::to_string(i);
    client.send_to(asio::buffer(p), mapping());
  }
  ASSERT_TRUE(run_until(io, [&] { return host->udp_packets().size() == 9; }));
  auto packets = host->udp_packets();
  for (int i = 0; i <= 8; ++i)
    EXPECT_EQ(std::string(packets[i].payload.begin(), packets[i].payload.end()), "b" + std::to_string(i)) << i;
  auto link = dialer->last_link();
  std::lock_guard lock(link->mu);
  EXPECT_EQ(link->datagram_more, (std::vector<bool>{false, true, true, true, true, true, true, true, false}))
      << "a lone datagram and the end of a burst are never left waiting";
}

TEST_F(UdpMappingTest, AnUnreachableHostDropsTheDatagramAndKeepsTheSlot) {
  dialer->fail_connects = 1;
  start_udp();
  send("lost");
  ASSERT_TRUE(run_until(io, [&] { return logs.count("UDP 数据报转发失败 error=relay unreachable") == 1; }));
  send("found");
  EXPECT_EQ(receive(), std::string("found"));
  ASSERT_EQ(host->udp_packets().size(), 1u);
  EXPECT_EQ(host->udp_packets()[0].slot_id, 1u) << "the failed send kept the session";
}

TEST_F(UdpMappingTest, ABusyPortIsRetried) {
  udp::socket holder(io, mapping());
  start_udp();
  ASSERT_TRUE(run_until(io, [&] { return logs.count("绑定本地 UDP 映射失败，2 秒后重试 bind_addr=" + local()) == 1; }));
  holder.close();
  ASSERT_TRUE(run_until(io, [&] { return logs.count("自动 UDP 映射已生效") == 1; }, std::chrono::seconds(4)));
}

TEST_F(UdpMappingTest, AStopEndsTheMappingWithoutALine) {
  start_udp();
  send("x");
  EXPECT_EQ(receive(), std::string("x"));
  logs.clear();
  stop_tx->send(true);
  ASSERT_TRUE(run_until(io, [&] { return task.is_finished(); }));
  EXPECT_TRUE(logs.all().empty());
}

}  // namespace
