// Thousands of idle clients on the real relay binary: it keeps serving, and we learn what each one costs.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fstream>
#include <iostream>
#include <regex>

#include "relay_test_util.hpp"
#include "support/child_process.hpp"

namespace {

using namespace relay_test;
namespace wire = vesk::relay;
using vesk::SecretKey;
namespace ssl = boost::asio::ssl;

// Resident memory of a process, in KiB.
long rss_kib(pid_t pid) {
  // For a pid that no longer exists the open fails, getline stops at once and the result is -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The search stops at the first line starting with VmRSS:, whose six characters substr(6) cuts
  // off. stol then skips the padding and stops at the unit, so "VmRSS:    5120 kB" gives 5120.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::optional<std::uint16_t> announced_port(const std::string& log) {
  std::smatch m;
  if (std::regex_search(log, m, std::regex("listen=127\\.0\\.0\\.1:([0-9]+)"))) return std::stoi(m[1]);
  return std::nullopt;
}

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// Owns the open connections and counts how each login ended. The counters are plain ints because
// every idle_client coroutine runs on the one thread that drives the io_context. The coroutines
// hold a reference to it, so it must stay alive for as long as they run.
struct Crowd {
  std::vector<std::shared_ptr<PlainWs>> plain;
  std::vector<std::shared_ptr<TlsWs>> tls;
  int logged_in = 0, failed = 0;
};

// Logs one client in and keeps its connection open (idle) for as long as the crowd lives.
template <class Ws>
asio::awaitable<void> idle_client(std::shared_ptr<Ws> ws, std::uint16_t port, Crowd& crowd) {
  // Errors come back as values instead of exceptions. The coroutines are spawned detached, which
  // discards an exception, so a thrown error would never reach `failed` and run_until would wait
  // out its whole deadline.
  constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
  auto fail = [&] { ++crowd.failed; };
  const tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), port);
  auto [cec] = co_await beast::get_lowest_layer(*ws).async_connect(relay, nothrow);
  if (cec) co_return fail();
  // TLS has to be up before the WebSocket upgrade is sent through it. The branch is compiled for
  // TlsWs alone, since the layer below a PlainWs is a bare socket without a handshake.
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto [tec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, nothrow);
    if (tec) co_return fail();
  }
  auto [hec] = co_await ws->async_handshake("127.0.0.1", "/relay", nothrow);
  if (hec) co_return fail();
  ws->binary(true);
  beast::flat_buffer buf;
  auto [rec, rn] = co_await ws->async_read(buf, nothrow);
  if (rec) co_return fail();
  auto ch = wire::decode(std::span(static_cast<const std::uint8_t*>(buf.data().data()), buf.size()));
  if (!ch.ok()) co_return fail();
  // A fresh key per client matters: a second login with the same key displaces the first, and the
  // crowd would shrink as it grew.
  auto key = SecretKey::generate();
  wire::Auth auth;
  auth.id = key.public_id().bytes();
  auth.host = "127.0.0.1";
  // The signature covers the host and the nonce from the challenge, so it cannot be prepared
  // before the first read.
  auth.signature = key.sign(wire::login_message(auth.host, std::get<wire::Challenge>(*ch).nonce));
  auto frame = wire::encode(auth);
  auto [wec, wn] = co_await ws->async_write(asio::buffer(frame), nothrow);
  if (wec) co_return fail();
  // async_read appends to the buffer. Without this the next decode would start at the old
  // challenge instead of the relay's answer.
  buf.consume(buf.size());
  auto [aec, an] = co_await ws->async_read(buf, nothrow);
  if (aec) co_return fail();
  auto ok = wire::decode(std::span(static_cast<const std::uint8_t*>(buf.data().data()), buf.size()));
  if (!ok.ok() || !std::holds_alternative<wire::AuthOk>(*ok)) co_return fail();
  // The coroutine ends here without closing anything. The pointer kept in the crowd is what holds
  // the connection open.
  ++crowd.logged_in;
}

// Runs the relay binary, logs `n` idle clients in (after a warm-up batch) and reports the relay's memory per client.
void measure_idle_clients(int n, bool tls) {
  test_support::TempDir dir;
  // The whole crowd comes from one address at once, which the per-address limits exist to stop.
  std::vector<std::string> args{"--listen", "127.0.0.1:0", "--max-clients", "10000", "--idle-timeout", "600",
                                "--max-pending", "10000", "--max-clients-per-address", "10000",
                                "--max-pending-per-address", "10000", "--login-rate", "100000",
                                "--login-burst", "100000"};
  if (tls) {
    const auto cert = make_certificate();
    // Each ofstream is a temporary that is closed at the end of its statement, so both files are
    // complete before the relay starts and reads them.
    std::ofstream(dir.file("cert.pem")) << cert.cert_pem;
    std::ofstream(dir.file("key.pem")) << cert.key_pem;
    args.insert(args.end(), {"--tls-cert", dir.file("cert.pem"), "--tls-key", dir.file("key.pem")});
  }
  test_support::ChildProcess relay(QUILLET_RELAY_BIN, args, {{"NO_COLOR=1", "QUILLET_LOG=info"}, ""});
  ASSERT_TRUE(relay.started());
  ASSERT_TRUE(relay.wait_for_err("中继服务已启动", 10s)) << relay.err();
  auto port = announced_port(relay.err());
  ASSERT_TRUE(port) << relay.err();

  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);  // the clients here only need to be there
  Crowd crowd;
  // Only creates the streams and queues the coroutines; no client connects until run_until drives
  // the io_context.
  auto spawn = [&](int count) {
    for (int i = 0; i < count; ++i) {
      if (tls) {
        auto ws = std::make_shared<TlsWs>(io, ctx);
        crowd.tls.push_back(ws);
        asio::co_spawn(io, idle_client(ws, *port, crowd), asio::detached);
      } else {
        auto ws = std::make_shared<PlainWs>(io);
        crowd.plain.push_back(ws);
        asio::co_spawn(io, idle_client(ws, *port, crowd), asio::detached);
      }
    }
  };
  // `total` counts from the start of the test and not from the last batch, hence WARM + n for the
  // second call. Failures count towards it too, so a refused client ends the wait early; on a
  // timeout the assertions after the call report the shortfall.
  auto run_until = [&](int total) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Once the first batch has finished, the io_context has run out of work and is stopped.
    // Without a restart, run_for would return immediately and the second batch would never run.
    io.restart();
    while (crowd.logged_in + crowd.failed < total && std::chrono::steady_clock::now() < deadline) io.run_for(100ms);
  };
  // A first batch warms up the relay's allocator, so the measurement is of clients and not of start-up.
  constexpr int WARM = 100;
  spawn(WARM);
  run_until(WARM);
  ASSERT_EQ(crowd.logged_in, WARM);
  std::this_thread::sleep_for(200ms);
  const long before = rss_kib(relay.pid());
  spawn(n);
  run_until(WARM + n);
  ASSERT_EQ(crowd.failed, 0);
  ASSERT_EQ(crowd.logged_in, WARM + n);
  std::this_thread::sleep_for(200ms);
  const long after = rss_kib(relay.pid());
  // Growth in KiB becomes bytes per client: 30000 KiB more for 3000 clients is 30000 * 1024 / 3000
  // = 10240 bytes. The warm-up clients are already in `before`, so the divisor is n alone.
  const double per_client = static_cast<double>(after - before) * 1024.0 / n;
  std::cout << "[relay memory] " << (tls ? "TLS" : "plain") << ", " << n << " idle clients: RSS " << before
            << " KiB -> " << after << " KiB, " << static_cast<long>(per_client) << " bytes per client\n";
  ::testing::Test::RecordProperty(tls ? "bytes_per_idle_tls_client" : "bytes_per_idle_client",
                                  static_cast<int>(per_client));
#if !defined(__SANITIZE_ADDRESS__)
  // The bound is 131072 bytes per client. It is left out under AddressSanitizer, whose own
  // bookkeeping inflates resident memory.
  EXPECT_LT(per_client, 128 * 1024.0);
#endif

  if (!tls) {
    // With all of them connected, two more still log in and talk.
    auto ka = SecretKey::generate(), kb = SecretKey::generate();
    // The crowd's io_context is not being run at this point. Its connections stay up because the
    // sockets are open and the relay's idle timeout is 600 seconds.
    RawClient a(*port), b(*port);
    auto ma = a.login(ka), mb = b.login(kb);
    ASSERT_TRUE(ma && std::holds_alternative<wire::AuthOk>(*ma));
    ASSERT_TRUE(mb && std::holds_alternative<wire::AuthOk>(*mb));
    ASSERT_TRUE(a.send_to(kb.public_id(), bytes("through the crowd")));
    auto got = b.read();
    ASSERT_TRUE(got);
    auto m = wire::decode(*got);
    ASSERT_TRUE(m.ok());
    const auto& p = std::get<wire::RecvPacket>(*m);
    EXPECT_EQ(p.source, ka.public_id().bytes());
    EXPECT_EQ(std::vector<std::uint8_t>(p.payload.begin(), p.payload.end()), bytes("through the crowd"));
  }

  // The crowd is still connected here, so a clean exit also shows that shutdown does not wait for
  // clients to leave.
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait_exit(30s), 0);
}

TEST(RelayScale, ThousandsOfIdleClients) { measure_idle_clients(3000, false); }
TEST(RelayScale, ThousandsOfIdleTlsClients) { measure_idle_clients(1000, true); }

}  // namespace
