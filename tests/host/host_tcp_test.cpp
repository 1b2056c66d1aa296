// TCP streams: the port header, the authorisation check, the local connect, the copy with half-closes both ways,
// and the loop's 64-stream limit. The visitor's side is in memory; the local services are real loopback sockets.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "fake_peer.hpp"
#include "peer/host_tcp.hpp"

namespace quillet::peer {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using hostfakes::FakeConn;
using hostfakes::PipeReader;
using hostfakes::PipeState;
using hostfakes::PipeWriter;
using hostfakes::test_id;

// Suspends just the calling coroutine, so the code under test keeps running on the same context. A
// blocking sleep would hold up the thread that has to make progress.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls every 5 milliseconds and returns false once the bound has passed, so the caller's EXPECT
// reports the failure at its own line. The condition is tested before the clock, so one that has
// just come true still counts after a late wake-up.
template <class Pred>
asio::awaitable<bool> eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await pause(std::chrono::milliseconds(5));
  }
  co_return true;
}

// A clean end and a failed read both stop the loop and return what has arrived so far. Callers
// that care about the difference ask finished() or failed() afterwards.
asio::awaitable<std::string> read_to_end(PipeReader& r) {
  std::string out;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await r.read_some(buf);
    if (!n || *n == 0) co_return out;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

asio::awaitable<std::string> read_socket_to_end(tcp::socket& s) {
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Appended before the error is looked at, so bytes delivered together with an error are kept.
    // The end of the stream also arrives as an error code, which is how the loop normally ends.
    out.append(buf.data(), n);
    if (ec) co_return out;
  }
}

std::string header(std::uint16_t port) {
  auto h = forwarding::TcpStreamHeader{port}.encode();
  return std::string(h.begin(), h.end());
}

class TcpStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    HostTimings t;
    // Shortened so that the case with an incomplete header times out quickly.
    // LoopServesAtMost64AtOnce replaces it with a long one.
    t.tcp_header = std::chrono::milliseconds(300);
    set_host_timings_for_tests(t);
    targets.authorized_ports->write([&](AuthorizedPortMap& m) {
      // The names are given with web first, yet the log lines are expected to read dns,web.
      m[port()] = AuthorizedPort{{"web", "dns"}, true, true};
      // Open for UDP and closed for TCP, for the refusal of a known port with the wrong protocol.
      m[5353] = AuthorizedPort{{"dns"}, false, true};
    });
  }
  // The timings are shared by all tests of the process, so the defaults are put back for the next
  // one.
  void TearDown() override { set_host_timings_for_tests(HostTimings{}); }

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }

  // Starts handle_tcp_stream on a stream the visitor opened; returns the visitor's halves.
  hostfakes::VisitorBi open_stream() {
    // Two one-way pipes make the stream: up carries visitor to host and down carries host to
    // visitor. The host gets the reader of one and the writer of the other, the visitor the
    // opposite ends.
    auto up = conn->new_pipe();
    auto down = conn->new_pipe();
    // Needs a free permit, since the result of try_acquire is dereferenced without a check. The
    // coroutine is detached, so tests learn of its end from the log line that end_lines() looks
    // for.
    asio::co_spawn(ctx, handle_tcp_stream(conn, PipeWriter(down), PipeReader(up), targets, *permits.try_acquire()),
                   asio::detached);
    return hostfakes::VisitorBi{PipeWriter(up), PipeReader(down)};
  }

  std::vector<std::string> end_lines() { return logs.matching("内部 TCP 服务连接结束"); }

  // Declared before the acceptor, which is built on it and therefore has to be destroyed first.
  asio::io_context ctx;
  hostfakes::LogCapture logs;
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>(test_id(7));
  ConnectionTargets targets = new_connection_targets(asio::ip::make_address("127.0.0.1"));
  util::TrySemaphore permits{64};
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor listens from
  // construction on, so a connection made before async_accept simply waits in the queue.
  tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

TEST_F(TcpStreams, VisitorFinishesFirst) {
  quillet::test::run(ctx, [this]() -> asio::awaitable<void> {
    auto v = open_stream();
    // Header and first data arrive in one piece, so the bytes read after the header have to reach
    // the service and not be lost.
    v.to_host.put(header(port()) + "request bytes");
    // Ends the visitor's direction before the service has even accepted. The host has to pass this
    // on as a half-close, because a full close would cut off the reply sent below.
    v.to_host.end();
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    // The service sees the end of the visitor's data, then still answers.
    EXPECT_EQ(co_await read_socket_to_end(s), "request bytes");
    const std::string reply = "late reply";
    co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
    // Closing the sending side is what lets read_to_end return, as the host turns it into the end
    // of its own half.
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(v.from_host), "late reply");
    EXPECT_TRUE(v.from_host.finished());
    // The end line may be written after the visitor has seen the end of the data, hence the wait.
    EXPECT_TRUE(co_await eventually([&] { return !end_lines().empty(); }));
  }(), 2);
  auto start = logs.matching("访客接入内部 TCP 服务");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_NE(start[0].find("services=dns,web"), std::string::npos) << start[0];
  EXPECT_NE(start[0].find(fmt::format("target_addr=127.0.0.1:{}", port())), std::string::npos);
  EXPECT_NE(start[0].find("protocol=TCP"), std::string::npos);
  EXPECT_NE(start[0].find("mode=P2P 直连"), std::string::npos);
  auto end = end_lines();
  ASSERT_EQ(end.size(), 1u);
  EXPECT_NE(end[0].find(" INFO "), std::string::npos) << end[0];
  // 10 is the length of the reply and the next check's 13 that of the request text. The header
  // bytes are not counted.
  EXPECT_NE(end[0].find("service_to_visitor=10"), std::string::npos) << end[0];
  EXPECT_NE(end[0].find("visitor_to_service=13"), std::string::npos);
  EXPECT_NE(end[0].find("reason=normal"), std::string::npos);
  EXPECT_EQ(permits.available(), 64u) << "the permit is returned";
}

TEST_F(TcpStreams, ServiceFinishesFirst) {
  quillet::test::run(ctx, [this]() -> asio::awaitable<void> {
    auto v = open_stream();
    v.to_host.put(header(port()));
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    const std::string banner = "banner";
    co_await asio::async_write(s, asio::buffer(banner), asio::use_awaitable);
    // The service closes its direction while the visitor has sent nothing but the header and has
    // not ended its own.
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(v.from_host), "banner");
    EXPECT_TRUE(v.from_host.finished());
    // The other direction still flows.
    v.to_host.put("after");
    std::array<char, 16> buf{};
    // Asks for exactly 5 bytes, since the visitor's side is still open and reading to the end
    // would wait.
    std::size_t n = co_await asio::async_read(s, asio::buffer(buf.data(), 5), asio::use_awaitable);
    EXPECT_EQ(std::string(buf.data(), n), "after");
    // One finished direction must not end the stream: the line appears after the visitor's end()
    // below.
    EXPECT_TRUE(end_lines().empty());
    v.to_host.end();
    EXPECT_TRUE(co_await eventually([&] { return !end_lines().empty(); }));
  }(), 2);
  auto end = end_lines();
  ASSERT_EQ(end.size(), 1u);
  EXPECT_NE(end[0].find("service_to_visitor=6 visitor_to_service=5"), std::string::npos) << end[0];
}

TEST_F(TcpStreams, RefusalsAreLoggedAndAnswerNothing) {
  struct Case {
    std::string bytes;
    // Separates the two cases that send a single header byte. With the end, the read fails at
    // once; without it, the 300 millisecond wait for the header runs out.
    bool end;
    std::string reason;
    // The logged port is 0 as long as no complete header was read, and the services are a dash
    // when the port has no entry.
    std::string port_field;
    std::string services_field;
  };
  // Binding and closing again yields a port on which nothing listens, so connecting to it fails.
  // The port is authorised below, which lets that case get past the lookup.
  tcp::acceptor closed_port(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t dead = closed_port.local_endpoint().port();
  closed_port.close();
  targets.authorized_ports->write([&](AuthorizedPortMap& m) { m[dead] = AuthorizedPort{{"gone"}, true, false}; });
  const std::vector<Case> cases = {
      {header(0), false, "reason=TCP 目标端口不能为 0", "target_port=0", "services=-"},
      {"\x01", true, "reason=读取 TCP 目标端口失败: ", "target_port=0", "services=-"},
      {"\x01", false, "reason=读取 TCP 目标端口超时", "target_port=0", "services=-"},
      {header(81), false, "reason=未暴露 TCP 端口 81", "target_port=81", "services=-"},
      {header(5353), false, "reason=端口 5353 不允许 TCP", "target_port=5353", "services=dns"},
      {header(dead), false, fmt::format("reason=连接本机目标服务 127.0.0.1:{} 失败: ", dead),
       fmt::format("target_port={}", dead), "services=gone"},
  };
  for (const auto& c : cases) {
    // Every case expects exactly one end line, so those of the case before have to go.
    logs.lines.clear();
    quillet::test::run(ctx, [&]() -> asio::awaitable<void> {
      auto v = open_stream();
      v.to_host.put(c.bytes);
      if (c.end) v.to_host.end();
      EXPECT_TRUE(co_await eventually([&] { return !end_lines().empty(); }));
      // Nothing comes back: the host's half is dropped unfinished.
      EXPECT_TRUE(co_await eventually([&] { return v.from_host.failed(); }));
      EXPECT_EQ(v.from_host.take(), "");
    }());
    auto end = end_lines();
    ASSERT_EQ(end.size(), 1u) << c.reason;
    EXPECT_NE(end[0].find("DEBUG"), std::string::npos);
    EXPECT_NE(end[0].find(c.reason), std::string::npos) << end[0];
    EXPECT_NE(end[0].find(c.port_field), std::string::npos) << end[0];
    EXPECT_NE(end[0].find(c.services_field), std::string::npos) << end[0];
    EXPECT_NE(end[0].find("duration_ms="), std::string::npos);
    // The start line belongs to a successful connect, so even the authorised port that nobody
    // listens on must not produce one.
    EXPECT_TRUE(logs.matching("访客接入内部 TCP 服务").empty());
  }
  EXPECT_EQ(permits.available(), 64u);
  // Refusing a stream ends that stream alone, and the visitor's connection stays usable.
  EXPECT_FALSE(conn->is_closed());
}

// A visitor past its share of the host's descriptors gets its stream refused before a socket is made, while another
// visitor's stream is served; each served stream holds its descriptor only until it ends.
TEST_F(TcpStreams, DescriptorShareRefusesAVisitorPastItWhileAnotherIsServed) {
  // Four units, one guaranteed, two kept in reserve. The visitor may take two, leaving two free. A
  // third would leave one, below the reserve, so its next stream is refused.
  auto descriptors = std::make_shared<IdentityShares>(ShareRule{4, 1, 2});
  targets.descriptors = descriptors;
  std::vector<IdentityShares::Unit> held;  // the visitor's streams already running
  // Identity 7 is that of the fixture's connection, so these units count against the stream opened
  // next.
  for (int i = 0; i < 2; ++i) held.push_back(*descriptors->try_take(test_id(7)));

  quillet::test::run(ctx, [&]() -> asio::awaitable<void> {
    auto v = open_stream();
    v.to_host.put(header(port()));
    EXPECT_TRUE(co_await eventually([&] { return !end_lines().empty(); }));
    EXPECT_TRUE(co_await eventually([&] { return v.from_host.failed(); }));
  }());
  auto end = end_lines();
  ASSERT_EQ(end.size(), 1u);
  EXPECT_NE(end[0].find("reason=房主可用的文件描述符不足"), std::string::npos) << end[0];
  EXPECT_NE(end[0].find("services=dns,web"), std::string::npos) << end[0];
  // Still the two taken by hand: the refused stream kept no unit.
  EXPECT_EQ(descriptors->in_use(), 2u);

  auto other = std::make_shared<FakeConn>(test_id(8));
  quillet::test::run(ctx, [&]() -> asio::awaitable<void> {
    auto up = other->new_pipe();
    auto down = other->new_pipe();
    // Spelled out because open_stream() is tied to the fixture's connection. Identity 8 holds
    // nothing yet and so gets its guaranteed unit, although just two are free.
    asio::co_spawn(ctx, handle_tcp_stream(other, PipeWriter(down), PipeReader(up), targets, *permits.try_acquire()),
                   asio::detached);
    PipeWriter to_host(up);
    PipeReader from_host(down);
    to_host.put(header(port()) + "hi");
    to_host.end();
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    EXPECT_EQ(descriptors->held(test_id(8)), 1u);
    EXPECT_EQ(co_await read_socket_to_end(s), "hi");
    s.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(co_await read_to_end(from_host), "");
    // The log was not cleared, so the refused stream's line is the first and this one the second.
    EXPECT_TRUE(co_await eventually([&] { return end_lines().size() == 2; }));
  }(), 2);
  EXPECT_NE(end_lines()[1].find("reason=normal"), std::string::npos) << end_lines()[1];
  EXPECT_EQ(descriptors->held(test_id(8)), 0u) << "returned when the stream ended";
}

TEST_F(TcpStreams, ConnectionLossBreaksTheCopy) {
  quillet::test::run(ctx, [this]() -> asio::awaitable<void> {
    auto v = open_stream();
    v.to_host.put(header(port()) + "x");
    tcp::socket s = co_await acceptor.async_accept(asio::use_awaitable);
    std::array<char, 1> one{};
    // Receiving the byte proves that the copy is running. Closing earlier could hit the header or
    // connect stage, which reports a different reason.
    co_await asio::async_read(s, asio::buffer(one), asio::use_awaitable);
    conn->close(0, "kicked by host");
    EXPECT_TRUE(co_await eventually([&] { return !end_lines().empty(); }));
    // The local connection is released.
    EXPECT_EQ(co_await read_socket_to_end(s), "");
  }(), 2);
  auto end = end_lines();
  ASSERT_EQ(end.size(), 1u);
  EXPECT_NE(end[0].find("DEBUG"), std::string::npos);
  // The text ends after the colon because the cause that follows comes from the layer below.
  EXPECT_NE(end[0].find("reason=TCP 双向复制中断: "), std::string::npos) << end[0];
  EXPECT_NE(end[0].find("services=dns,web"), std::string::npos);
}

TEST_F(TcpStreams, LoopServesAtMost64AtOnce) {
  HostTimings t;
  // With the 300 milliseconds from SetUp the silent streams would time out and free their permits
  // during the test. A minute keeps all 64 occupied.
  t.tcp_header = std::chrono::seconds(60);
  set_host_timings_for_tests(t);
  std::optional<bool> loop_done;
  asio::co_spawn(ctx, tcp_stream_accept_loop(targets, conn), [&](std::exception_ptr) { loop_done = true; });
  std::vector<hostfakes::VisitorBi> streams;
  // None of these sends a header, so each keeps its place while waiting for one. The limit is the
  // loop's own, as the fixture's permits are not handed to it.
  for (int i = 0; i < 64; ++i) streams.push_back(conn->open_bi());
  auto extra = conn->open_bi();
  ASSERT_TRUE(hostfakes::run_until(ctx, [&] { return !logs.matching("TCP 流数量已满").empty(); }));
  auto full = logs.matching("TCP 流数量已满");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_NE(full[0].find("limit=64"), std::string::npos);
  // The refused stream was dropped unread and unanswered.
  ASSERT_TRUE(hostfakes::run_until(ctx, [&] { return extra.to_host.reader_gone() && extra.from_host.failed(); }));
  EXPECT_EQ(extra.from_host.take(), "");

  // One stream ends (its header never comes); its permit lets the next one in.
  streams[0].to_host.end();
  ASSERT_TRUE(hostfakes::run_until(ctx, [&] { return end_lines().size() == 1; }));
  auto next = conn->open_bi();
  next.to_host.put(header(port()));
  tcp::socket s(ctx);
  bool accepted = false;
  // Started before the context runs again, because run_until drives it from this thread. The
  // callback sets the flag that shows the new stream has reached the service.
  acceptor.async_accept(s, [&](boost::system::error_code ec) { accepted = !ec; });
  ASSERT_TRUE(hostfakes::run_until(ctx, [&] { return accepted; }));
  // Still the one line from before, so the new stream was not turned away.
  EXPECT_EQ(logs.matching("TCP 流数量已满").size(), 1u);

  conn->peer_close("bye");
  ASSERT_TRUE(hostfakes::run_until(ctx, [&] { return loop_done.has_value(); }));
  auto ended = logs.matching("TCP 流接收循环结束");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].find("error=bye"), std::string::npos) << ended[0];
  // The first 64 streams and the one let in later make 65. The refused stream has no end line,
  // since it was never served.
  EXPECT_TRUE(hostfakes::run_until(ctx, [&] { return end_lines().size() == 65; }));
}

}  // namespace
}  // namespace quillet::peer
