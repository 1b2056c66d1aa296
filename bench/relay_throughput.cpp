// Bulk throughput of one vesk stream on the relay path, next to the same transfer on the direct path, in one run.
// The relay runs in this process on 127.0.0.1; the sender's direct UDP is blocked so its packets can only take the
// relay. Two relay figures: with the relay's default per-client rate limit (what a user of a default relay gets)
// and with the limit lifted (what the relay path itself can carry).
//
//   relay_throughput [MiB] [threads]     (defaults: 64 MiB, 4 threads; the limited run sends at most 16 MiB)
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "relay/server.hpp"
#include "stream_bench.hpp"
#include "vesk/endpoint.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using quillet::util::Result;

namespace {

constexpr std::size_t CHUNK = 256 * 1024;

using quillet::bench::drain;
using quillet::bench::mb_per_s;

asio::awaitable<Result<std::uint64_t>> receive_all(vesk::EndpointPtr server) {
  auto inc = co_await server->accept();
  if (!inc) co_return quillet::util::Error("no connection");
  auto conn = co_await inc->accept();
  if (!conn) co_return std::move(conn).error();
  auto stream = co_await (*conn)->accept_uni();
  if (!stream) co_return std::move(stream).error();
  auto reading = drain(std::move(*stream), CHUNK);
  auto total = co_await std::move(reading);
  // Closing here would race the sender's last acknowledgements; the caller closes both endpoints.
  co_return total;
}

struct Sent {
  vesk::ConnectionPtr conn;
  bool on_relay = false;  // the selected path when the last byte had been written
};

asio::awaitable<Result<Sent>> send_all(vesk::EndpointPtr client, vesk::EndpointId server, vesk::RelayUrl relay,
                                       std::optional<vesk::UdpAddr> direct, std::uint64_t bytes) {
  auto conn = co_await client->connect(server, relay, direct, "bench");
  if (!conn) co_return std::move(conn).error();
  auto stream = co_await (*conn)->open_uni();
  if (!stream) co_return std::move(stream).error();
  std::vector<std::uint8_t> chunk(CHUNK, 0x5a);
  for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
    auto w = co_await stream->write_all(chunk);
    if (!w) co_return std::move(w).error();
  }
  auto f = co_await stream->finish();
  if (!f) co_return std::move(f).error();
  const auto snap = (*conn)->path_snapshot();
  bool on_relay = false;
  for (const auto& p : snap.paths) {
    if (snap.selected && p.id == *snap.selected) on_relay = std::holds_alternative<vesk::RelayPath>(p.remote);
  }
  co_return Sent{*conn, on_relay};
}

struct Run {
  double mb_s = 0;
  bool on_relay = false;
};

Run run(std::uint64_t bytes, int threads, bool via_relay, double relay_rate) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });

  quillet::relay::ServerConfig cfg;
  cfg.listen = {asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  cfg.client_rate = relay_rate;
  cfg.client_burst = std::min(relay_rate, 256.0 * 1024);
  auto relay_server = quillet::relay::RelayServer::start(io.get_executor(), cfg);
  if (!relay_server) {
    std::fprintf(stderr, "relay did not start: %s\n", relay_server.error().full().c_str());
    std::exit(1);
  }
  auto relay = *vesk::RelayUrl::parse("http://127.0.0.1:" + std::to_string((*relay_server)->port()) + "/");
  auto server = *vesk::Endpoint::bind(io.get_executor(), vesk::SecretKey::generate(), relay, {"bench"});
  auto client = *vesk::Endpoint::bind(io.get_executor(), vesk::SecretKey::generate(), relay, {"bench"});
  std::optional<vesk::UdpAddr> direct;
  if (via_relay) {
    client->set_test_hooks(vesk::TestHooks{.block_direct_udp = true});
    // Both must be logged in before the peer can be found through the relay.
    for (int i = 0; i < 200 && !(client->relay_status().connected && server->relay_status().connected); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  } else {
    direct = vesk::UdpAddr(asio::ip::address_v4::loopback(), server->local_addrs().front().port());
  }

  auto received = asio::co_spawn(io, receive_all(server), asio::use_future);
  const auto start = Clock::now();
  auto sent = asio::co_spawn(io, send_all(client, server->id(), relay, direct, bytes), asio::use_future).get();
  if (!sent.ok()) {
    std::fprintf(stderr, "send failed: %s\n", sent.error().full().c_str());
    std::exit(1);
  }
  auto r = received.get();
  const auto elapsed = Clock::now() - start;
  if (!r.ok() || *r != bytes) {
    std::fprintf(stderr, "receive failed: %s\n", r.ok() ? "short" : r.error().full().c_str());
    std::exit(1);
  }
  const Run result{mb_per_s(bytes, elapsed), sent->on_relay};
  sent->conn.reset();
  asio::co_spawn(io, client->close(), asio::use_future).get();
  asio::co_spawn(io, server->close(), asio::use_future).get();
  (*relay_server)->stop();
  asio::co_spawn(io, (*relay_server)->join(), asio::use_future).get();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::uint64_t bytes = mib * 1024 * 1024;
  const std::uint64_t limited_bytes = std::min<std::uint64_t>(bytes, 16ull * 1024 * 1024);
  const double default_rate = quillet::relay::ServerConfig{}.client_rate;

  const Run direct = run(bytes, threads, false, default_rate);
  const Run open_relay = run(bytes, threads, true, 1e12);
  const Run limited_relay = run(limited_bytes, threads, true, default_rate);
  auto path = [](const Run& r) { return r.on_relay ? "relay" : "direct"; };
  std::printf("one stream over loopback\n");
  std::printf("  direct path:                      %8.1f MB/s (%llu MiB, ended on %s)\n", direct.mb_s,
              static_cast<unsigned long long>(mib), path(direct));
  std::printf("  relay path, no rate limit:        %8.1f MB/s (%llu MiB, ended on %s)\n", open_relay.mb_s,
              static_cast<unsigned long long>(mib), path(open_relay));
  std::printf("  relay path, default %.1f MiB/s:  %8.1f MB/s (%llu MiB, ended on %s)\n", default_rate / 1048576,
              limited_relay.mb_s, static_cast<unsigned long long>(limited_bytes / 1048576), path(limited_relay));
  std::printf("  relay/direct (no limit):          %8.3f\n", open_relay.mb_s / direct.mb_s);
  return 0;
}
