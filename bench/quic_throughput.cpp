// Bulk throughput of one vesk stream between two endpoints on loopback, against plain loopback TCP in the same run.
//
//   quic_throughput [MiB] [threads]     (defaults: 1024 MiB, 4 threads)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "vesk/endpoint.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t CHUNK = 256 * 1024;

double mb_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

struct Received {
  vesk::ConnectionPtr conn;
  std::uint64_t bytes = 0;
};

asio::awaitable<quillet::util::Result<Received>> receive_all(vesk::EndpointPtr server) {
  auto inc = co_await server->accept();
  if (!inc) co_return quillet::util::Error("no connection");
  auto conn = co_await inc->accept();
  if (!conn) co_return std::move(conn).error();
  auto stream = co_await (*conn)->accept_uni();
  if (!stream) co_return std::move(stream).error();
  std::vector<std::uint8_t> buf(CHUNK);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await stream->read_some(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) break;
    total += *n;
  }
  co_return Received{*conn, total};
}

// Returns the connection: dropping it would close it with data still on the way.
asio::awaitable<quillet::util::Result<vesk::ConnectionPtr>> send_all(vesk::EndpointPtr client, vesk::EndpointId server,
                                                      vesk::UdpAddr addr, std::uint64_t bytes) {
  auto relay = *vesk::RelayUrl::parse("http://127.0.0.1:3340/");
  auto conn = co_await client->connect(server, relay, addr, "bench");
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
  co_return *conn;
}

double run_quic(std::uint64_t bytes, int threads) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  auto relay = *vesk::RelayUrl::parse("http://127.0.0.1:3340/");
  auto server = *vesk::Endpoint::bind(io.get_executor(), vesk::SecretKey::generate(), relay, {"bench"});
  auto client = *vesk::Endpoint::bind(io.get_executor(), vesk::SecretKey::generate(), relay, {"bench"});
  vesk::UdpAddr addr(asio::ip::address_v4::loopback(), server->local_addrs().front().port());

  auto received = asio::co_spawn(io, receive_all(server), asio::use_future);
  const auto start = Clock::now();
  auto sent = asio::co_spawn(io, send_all(client, server->id(), addr, bytes), asio::use_future).get();
  if (!sent.ok()) {
    std::fprintf(stderr, "QUIC send failed: %s\n", sent.error().full().c_str());
    std::exit(1);
  }
  auto r = received.get();
  const auto elapsed = Clock::now() - start;
  if (!r.ok() || r->bytes != bytes) {
    std::fprintf(stderr, "QUIC receive failed: %s\n", r.ok() ? "short" : r.error().full().c_str());
    std::exit(1);
  }
  sent->reset();
  r->conn.reset();
  asio::co_spawn(io, client->close(), asio::use_future).get();
  asio::co_spawn(io, server->close(), asio::use_future).get();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return mb_per_s(bytes, elapsed);
}

double run_tcp(std::uint64_t bytes) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(ls, 1);
  socklen_t len = sizeof(a);
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint64_t got = 0;
  std::thread reader([&] {
    int s = ::accept(ls, nullptr, nullptr);
    std::vector<char> buf(CHUNK);
    for (;;) {
      ssize_t n = ::read(s, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    ::close(s);
  });
  const auto start = Clock::now();
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  std::vector<char> chunk(CHUNK, 0x5a);
  for (std::uint64_t sent = 0; sent < bytes;) {
    ssize_t n = ::write(c, chunk.data(), chunk.size());
    if (n <= 0) break;
    sent += static_cast<std::uint64_t>(n);
  }
  ::close(c);
  reader.join();
  const auto elapsed = Clock::now() - start;
  ::close(ls);
  if (got < bytes) {
    std::fprintf(stderr, "TCP transfer incomplete\n");
    std::exit(1);
  }
  return mb_per_s(bytes, elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const std::uint64_t bytes = mib * 1024 * 1024;
  const double tcp = run_tcp(bytes);
  const double quic = run_quic(bytes, threads);
  std::printf("one stream, %llu MiB over loopback\n", static_cast<unsigned long long>(mib));
  std::printf("  vesk QUIC: %8.1f MB/s\n", quic);
  std::printf("  plain TCP: %8.1f MB/s\n", tcp);
  std::printf("  ratio:     %8.3f\n", quic / tcp);
  return 0;
}
