// The copy loops' socket calls: data that is already there is taken at once, a write larger than the socket's
// buffers finishes through the wait, and end of stream and errors come back as they would from the plain calls.
// Then the size check of received UDP datagrams, against real ones.
#include "forwarding/socket_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <numeric>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using quillet::forwarding::IoResult;

struct SocketPair {
  asio::io_context io;
  tcp::socket a{io}, b{io};
  SocketPair() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    quillet::forwarding::prefer_ready_io(a);
    quillet::forwarding::prefer_ready_io(b);
  }
  // Runs one coroutine to its end; bounded by the context running out of work.
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    io.restart();
    io.run_for(std::chrono::seconds(20));
    EXPECT_TRUE(out.has_value()) << "the operation did not finish";
    return out.value_or(T{});
  }
};

TEST(SocketIo, ReadsWhatIsThereThenWaitsForMoreThenSeesTheEnd) {
  SocketPair p;
  std::vector<std::uint8_t> space(64);
  const std::uint8_t hello[] = {'h', 'i'};
  asio::write(p.a, asio::buffer(hello));
  auto [ec, n] = p.run(quillet::forwarding::read_some_ready(p.b, space));
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, 2u);

  // Nothing there: the read waits until the peer writes.
  asio::steady_timer later(p.io, std::chrono::milliseconds(50));
  later.async_wait([&](boost::system::error_code) { asio::write(p.a, asio::buffer(hello, 1)); });
  auto [ec2, n2] = p.run(quillet::forwarding::read_some_ready(p.b, space));
  EXPECT_FALSE(ec2);
  EXPECT_EQ(n2, 1u);

  p.a.shutdown(tcp::socket::shutdown_send);
  auto [ec3, n3] = p.run(quillet::forwarding::read_some_ready(p.b, space));
  EXPECT_EQ(ec3, asio::error::eof);
  EXPECT_EQ(n3, 0u);
}

TEST(SocketIo, AWriteLargerThanTheSocketBuffersArrivesWholeAndInOrder) {
  SocketPair p;
  p.a.set_option(asio::socket_base::send_buffer_size(16 * 1024));
  p.b.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
  std::vector<std::uint8_t> data(1024 * 1024);
  std::iota(data.begin(), data.end(), std::uint8_t{0});
  std::vector<std::uint8_t> got(data.size());
  // The reader starts only after the writer has filled the buffers and had to wait.
  std::size_t read = 0;
  asio::steady_timer later(p.io, std::chrono::milliseconds(100));
  later.async_wait([&](boost::system::error_code) {
    asio::async_read(p.b, asio::buffer(got), [&](boost::system::error_code ec, std::size_t n) {
      EXPECT_FALSE(ec);
      read = n;
    });
  });
  auto [ec, n] = p.run(quillet::forwarding::write_all_ready(p.a, data));
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, data.size());
  p.io.restart();
  p.io.run_for(std::chrono::seconds(20));
  EXPECT_EQ(read, data.size());
  EXPECT_TRUE(got == data);
}

TEST(SocketIo, AWriteToAClosedPeerReportsTheErrorAndWhatWasWritten) {
  SocketPair p;
  p.b.close();
  std::vector<std::uint8_t> data(4 * 1024 * 1024, 7);
  IoResult r;
  // The first bytes may still be taken before the peer's reset arrives; the error comes within the whole write.
  for (int i = 0; i < 20 && !std::get<0>(r); ++i) r = p.run(quillet::forwarding::write_all_ready(p.a, data));
  EXPECT_TRUE(std::get<0>(r));
  EXPECT_LT(std::get<1>(r), data.size());
}

// A socket left in blocking mode is only ever waited on, never read in place (which would block the thread).
TEST(SocketIo, ABlockingSocketIsOnlyWaitedOn) {
  SocketPair p;
  p.b.non_blocking(false);
  // Should it be read in place after all, the read gives up after 2 s instead of hanging the test.
  const timeval limit{2, 0};
  ::setsockopt(p.b.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<std::uint8_t> space(8);
  asio::steady_timer later(p.io, std::chrono::milliseconds(50));
  const std::uint8_t one[] = {1};
  later.async_wait([&](boost::system::error_code) { asio::write(p.a, asio::buffer(one)); });
  auto [ec, n] = p.run(quillet::forwarding::read_some_ready(p.b, space));
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, 1u);
}

// A datagram longer than the largest payload must not pass as a shorter one. Only IPv6 carries such datagrams.
TEST(UdpDatagramSize, LongerThanTheTunnelCarriesIsSeenAtAnyLength) {
  using asio::ip::udp;
  using quillet::forwarding::MAX_UDP_PAYLOAD;
  asio::io_context io;
  udp::socket rx(io), tx(io);
  boost::system::error_code ec;
  rx.open(udp::v6(), ec);
  if (!ec) rx.bind(udp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no ::1 on this machine: " << ec.message();
  tx.open(udp::v6());
  struct Case {
    std::size_t size;
    bool too_long;
  };
  const Case cases[] = {{0, false}, {1, false}, {MAX_UDP_PAYLOAD, false}, {MAX_UDP_PAYLOAD + 1, true},
                        {65527, true}};
  std::vector<std::uint8_t> space(quillet::forwarding::UDP_RECEIVE_SPACE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::vector<std::uint8_t> sent(c.size, 0x5a);
    ASSERT_EQ(tx.send_to(asio::buffer(sent), rx.local_endpoint()), c.size);
    const std::size_t n = rx.receive(asio::buffer(space), 0, ec);
    EXPECT_EQ(quillet::forwarding::udp_datagram_too_long(ec, n), c.too_long) << ec.message() << ", " << n;
    if (!c.too_long) {
      EXPECT_EQ(n, c.size);
    }
  }
  // A refused datagram (how Windows reports one cut short) is too long whatever the count; other errors are not.
  EXPECT_TRUE(quillet::forwarding::udp_datagram_too_long(asio::error::message_size, 0));
  EXPECT_FALSE(quillet::forwarding::udp_datagram_too_long(asio::error::connection_refused, MAX_UDP_PAYLOAD + 1));
}

}  // namespace
