// One source address floods the relay binary with connections, bare or logged in under fresh identities, as fast
// as the relay takes them and again as soon as it cuts them; a client from another address still logs in.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <regex>

#include "relay_test_util.hpp"
#include "support/child_process.hpp"

namespace {

using namespace relay_test;
namespace wire = vesk::relay;
using vesk::SecretKey;
using Clock = std::chrono::steady_clock;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

constexpr const char* FLOOD_FROM = "127.0.0.2";
constexpr const char* LEGIT_FROM = "127.0.0.3";
// As many connections as the relay's default total; fewer where the descriptor limit is lower.
constexpr int FLOODERS = 10'000;
// Each flooder re-opens what the relay cuts, so the flood is bounded by its attempts rather than by time alone.
constexpr int ATTEMPTS_PER_FLOODER = 5;

enum class Kind { bare, login };

struct FloodState {
  std::atomic<int> attempts{0}, held{0}, logged_in{0}, cut{0};
  int max_attempts = 0;
  std::atomic<bool> stop{false};
};

// Upgrade, read the challenge, sign it with a fresh identity, read the answer: true on auth ok.
asio::awaitable<bool> log_in(websocket::stream<tcp::socket>& ws) {
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/relay", nothrow);
  if (hec) co_return false;
  ws.binary(true);
  beast::flat_buffer buf;
  auto [rec, rn] = co_await ws.async_read(buf, nothrow);
  if (rec) co_return false;
  auto ch = wire::decode(std::span(static_cast<const std::uint8_t*>(buf.data().data()), buf.size()));
  if (!ch.ok() || !std::holds_alternative<wire::Challenge>(*ch)) co_return false;
  const auto key = SecretKey::generate();
  wire::Auth auth;
  auth.id = key.public_id().bytes();
  auth.host = "127.0.0.1";
  auth.signature = key.sign(wire::login_message(auth.host, std::get<wire::Challenge>(*ch).nonce));
  const auto frame = wire::encode(auth);
  auto [wec, wn] = co_await ws.async_write(asio::buffer(frame), nothrow);
  if (wec) co_return false;
  buf.consume(buf.size());
  auto [aec, an] = co_await ws.async_read(buf, nothrow);
  if (aec) co_return false;
  auto ok = wire::decode(std::span(static_cast<const std::uint8_t*>(buf.data().data()), buf.size()));
  co_return ok.ok() && std::holds_alternative<wire::AuthOk>(*ok);
}

// Opens a connection from FLOOD_FROM, logs in when asked, holds it until the relay cuts it, and opens the next.
asio::awaitable<void> flooder(std::uint16_t port, Kind kind, FloodState& f) {
  auto ex = co_await asio::this_coro::executor;
  const tcp::endpoint relay(asio::ip::make_address("127.0.0.1"), port);
  while (!f.stop && f.attempts.fetch_add(1) < f.max_attempts) {
    websocket::stream<tcp::socket> ws(ex);
    auto& sock = ws.next_layer();
    boost::system::error_code ec;
    sock.open(tcp::v4(), ec);
    if (!ec) sock.bind(tcp::endpoint(asio::ip::make_address(FLOOD_FROM), 0), ec);
    if (ec) co_return;
    auto [cec] = co_await sock.async_connect(relay, nothrow);
    if (cec) continue;
    ++f.held;
    if (kind == Kind::login && (co_await log_in(ws))) ++f.logged_in;
    // The relay sends a client that has logged in nothing unasked, so any byte or end here is the relay's doing.
    std::array<char, 256> scratch{};
    for (;;) {
      auto [rec, n] = co_await sock.async_read_some(asio::buffer(scratch), nothrow);
      if (rec) break;
    }
    --f.held;
    ++f.cut;
  }
}

// Descriptors for this process and, inherited, for the relay: as many as allowed, since the flood needs thousands.
int raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur > 1'000'000 ? 1'000'000 : static_cast<int>(rl.rlim_cur);
}

void flood_and_log_in(Kind kind) {
  const int limit = raise_descriptor_limit();
  const int flooders = std::min(FLOODERS, limit - 1'000);
  if (flooders < 3'000) GTEST_SKIP() << "descriptor limit " << limit << " is too low for the flood";
  // The relay's total is the flood's size: without limits per address the flood alone would fill it.
  const std::vector<std::string> args{"--listen", "127.0.0.1:0", "--max-clients", std::to_string(flooders)};
  test_support::ChildProcess relay(QUILLET_RELAY_BIN, args, {{"NO_COLOR=1", "QUILLET_LOG=info"}, ""});
  ASSERT_TRUE(relay.started());
  ASSERT_TRUE(relay.wait_for_err("中继服务已启动", 10s)) << relay.err();
  std::smatch m;
  const std::string log = relay.err();
  ASSERT_TRUE(std::regex_search(log, m, std::regex("listen=127\\.0\\.0\\.1:([0-9]+)"))) << log;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));

  FloodState f;
  f.max_attempts = flooders * ATTEMPTS_PER_FLOODER;
  asio::io_context io;
  for (int i = 0; i < flooders; ++i) asio::co_spawn(io, flooder(port, kind, f), asio::detached);
  std::thread flood([&] { io.run_for(120s); });

  // Every flooder has had its first go (or the time is up): the relay now holds all it will of the flood.
  const auto deadline = Clock::now() + 30s;
  while (f.attempts < flooders && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Logins take a while longer: wait until each flooder has logged in or been cut once.
  while (kind == Kind::login && f.logged_in + f.cut < flooders && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);

  const auto start = Clock::now();
  RawClient legit(port, 5s, LEGIT_FROM);
  const auto key = SecretKey::generate();
  std::optional<wire::Message> answer;
  if (legit.connected()) answer = legit.login(key);
  const auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Open as the flood sees it, which counts connections still waiting in the relay's accept queue.
  std::printf("[relay flood] %s flood of %d connections from %s: %d open (%d logged in), %d cut, in %d attempts; a "
              "login from %s %s in %.1f ms\n",
              kind == Kind::bare ? "bare" : "login", flooders, FLOOD_FROM, f.held.load(), f.logged_in.load(),
              f.cut.load(), f.attempts.load(), LEGIT_FROM,
              answer && std::holds_alternative<wire::AuthOk>(*answer) ? "succeeded" : "failed", took);
  EXPECT_TRUE(legit.connected());
  EXPECT_TRUE(answer && std::holds_alternative<wire::AuthOk>(*answer));

  f.stop = true;
  io.stop();
  flood.join();
  relay.signal(SIGTERM);
  EXPECT_EQ(relay.wait_exit(30s), 0);
}

TEST(RelayFlood, BareConnectionsFromOneAddressLeaveRoomForOthers) { flood_and_log_in(Kind::bare); }
TEST(RelayFlood, FreshIdentitiesFromOneAddressLeaveRoomForOthers) { flood_and_log_in(Kind::login); }

}  // namespace
