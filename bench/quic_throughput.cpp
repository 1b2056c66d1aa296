// Bulk throughput of vesk streams between two endpoints on loopback, against plain loopback TCP in the same run.
//
//   quic_throughput [MiB] [--shared-loop [threads]] [--streams N] [--runs R] [--chunk KiB] [--quic-only]
//
// Defaults: 1024 MiB, one stream, one run, 256 KiB per write and read. Each endpoint runs as the tool runs it: its
// sockets on an event loop of their own, its connection and the tasks that feed or drain it on a worker's loop (four
// threads in all). With --shared-loop both endpoints share one io_context run by `threads` threads (default 4)
// instead. With N streams the MiB are split evenly over N parallel streams of one connection (and over N parallel
// TCP connections for the baseline). With R runs each run is printed and the medians close the report.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <span>
#include <thread>
#include <vector>

#include "stream_bench.hpp"
#include "util/io_executor.hpp"
#include "vesk/endpoint.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes per write and per read, on both transports.
std::size_t CHUNK = 256 * 1024;

using quillet::bench::drain;
using quillet::bench::mb_per_s;

struct Received {
  vesk::ConnectionPtr conn;
  std::uint64_t bytes = 0;
};

asio::awaitable<quillet::util::Result<Received>> receive_all(vesk::EndpointPtr server, int streams) {
  auto inc = co_await server->accept();
  if (!inc) co_return quillet::util::Error("no connection");
  auto conn = co_await inc->accept();
  if (!conn) co_return std::move(conn).error();
  auto ex = co_await asio::this_coro::executor;
  using Reader = decltype(asio::co_spawn(ex, drain(std::declval<vesk::RecvStream>(), CHUNK), asio::deferred));
  std::vector<Reader> readers;
  for (int i = 0; i < streams; ++i) {
    auto stream = co_await (*conn)->accept_uni();
    if (!stream) co_return std::move(stream).error();
    readers.push_back(asio::co_spawn(ex, drain(std::move(*stream), CHUNK), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(readers));
  auto [order, failures, counts] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  Received r{*conn, 0};
  for (auto& n : counts) {
    if (!n) co_return std::move(n).error();
    r.bytes += *n;
  }
  co_return r;
}

asio::awaitable<quillet::util::Result<void>> fill(vesk::SendStream stream, std::uint64_t bytes) {
  std::vector<std::uint8_t> chunk(CHUNK, 0x5a);
  for (std::uint64_t sent = 0; sent < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
    auto w = co_await stream.write_all(std::span<const std::uint8_t>(chunk.data(), n));
    if (!w) co_return w;
    sent += n;
  }
  co_return co_await stream.finish();
}

// Returns the connection: dropping it would close it with data still on the way.
asio::awaitable<quillet::util::Result<vesk::ConnectionPtr>> send_all(vesk::EndpointPtr client,
                                                                     vesk::EndpointId server, vesk::UdpAddr addr,
                                                                     std::uint64_t bytes, int streams) {
  auto relay = *vesk::RelayUrl::parse("http://127.0.0.1:3340/");
  auto conn = co_await client->connect(server, relay, addr, "bench");
  if (!conn) co_return std::move(conn).error();
  auto ex = co_await asio::this_coro::executor;
  using Writer = decltype(asio::co_spawn(ex, fill(std::declval<vesk::SendStream>(), 0), asio::deferred));
  std::vector<Writer> writers;
  for (int i = 0; i < streams; ++i) {
    auto stream = co_await (*conn)->open_uni();
    if (!stream) co_return std::move(stream).error();
    const std::uint64_t share = bytes / streams + (i == 0 ? bytes % streams : 0);
    writers.push_back(asio::co_spawn(ex, fill(std::move(*stream), share), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(writers));
  auto [order, failures, results] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (auto& w : results) {
    if (!w) co_return std::move(w).error();
  }
  co_return *conn;
}

// io_contexts, each run by its own threads until the end of the scope.
class Loops {
 public:
  Loops(std::size_t count, int threads_each) {
    for (std::size_t i = 0; i < count; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(threads_each));
      work_.push_back(asio::make_work_guard(*contexts_.back()));
      for (int t = 0; t < threads_each; ++t) threads_.emplace_back([c = contexts_.back().get()] { c->run(); });
    }
  }
  ~Loops() {
    work_.clear();
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& operator[](std::size_t i) { return *contexts_[i]; }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// `shared_threads` 0: the tool's layout (server main, server worker, client main, client worker); otherwise one
// io_context with that many threads.
double run_quic(std::uint64_t bytes, int shared_threads, int streams) {
  const bool shared = shared_threads > 0;
  Loops loops(shared ? 1 : 4, shared ? shared_threads : 1);
  // Declared after the loops: it is handed to their contexts and goes away before they do.
  std::optional<quillet::util::WorkerPlacement> placement;
  asio::io_context& server_main = loops[0];
  asio::io_context& server_worker = loops[shared ? 0 : 1];
  asio::io_context& client_main = loops[shared ? 0 : 2];
  asio::io_context& client_worker = loops[shared ? 0 : 3];
  // The server's connection goes to its worker; the client's stays with the task that dials it.
  if (!shared) {
    placement.emplace(server_main, std::vector<quillet::util::IoExecutor>{server_worker.get_executor()});
  }
  auto relay = *vesk::RelayUrl::parse("http://127.0.0.1:3340/");
  auto server = *vesk::Endpoint::bind(server_main.get_executor(), vesk::SecretKey::generate(), relay, {"bench"});
  auto client = *vesk::Endpoint::bind(client_main.get_executor(), vesk::SecretKey::generate(), relay, {"bench"});
  vesk::UdpAddr addr(asio::ip::address_v4::loopback(), server->local_addrs().front().port());

  auto received = asio::co_spawn(quillet::util::make_local_strand(server_worker.get_executor()),
                                 receive_all(server, streams), asio::use_future);
  const auto start = Clock::now();
  auto sent = asio::co_spawn(quillet::util::make_local_strand(client_worker.get_executor()),
                             send_all(client, server->id(), addr, bytes, streams), asio::use_future)
                  .get();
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
  asio::co_spawn(client_main, client->close(), asio::use_future).get();
  asio::co_spawn(server_main, server->close(), asio::use_future).get();
  return mb_per_s(bytes, elapsed);
}

double run_tcp(std::uint64_t bytes, int conns) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(ls, conns);
  socklen_t len = sizeof(a);
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<std::uint64_t> got(static_cast<std::size_t>(conns), 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < conns; ++i) {
    readers.emplace_back([&, i] {
      int s = ::accept(ls, nullptr, nullptr);
      std::vector<char> buf(CHUNK);
      for (;;) {
        ssize_t n = ::read(s, buf.data(), buf.size());
        if (n <= 0) break;
        got[static_cast<std::size_t>(i)] += static_cast<std::uint64_t>(n);
      }
      ::close(s);
    });
  }
  const auto start = Clock::now();
  std::vector<std::thread> writers;
  for (int i = 0; i < conns; ++i) {
    const std::uint64_t share = bytes / conns + (i == 0 ? bytes % conns : 0);
    writers.emplace_back([&, share] {
      int c = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      std::vector<char> chunk(CHUNK, 0x5a);
      for (std::uint64_t sent = 0; sent < share;) {
        ssize_t n = ::write(c, chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), share - sent)));
        if (n <= 0) break;
        sent += static_cast<std::uint64_t>(n);
      }
      ::close(c);
    });
  }
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();
  const auto elapsed = Clock::now() - start;
  ::close(ls);
  std::uint64_t total = 0;
  for (auto g : got) total += g;
  if (total < bytes) {
    std::fprintf(stderr, "TCP transfer incomplete\n");
    std::exit(1);
  }
  return mb_per_s(bytes, elapsed);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> positional;
  int streams = 1, runs = 1, shared_threads = 0;
  bool quic_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--streams") == 0 && i + 1 < argc)
      streams = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--chunk") == 0 && i + 1 < argc)
      CHUNK = std::max<std::size_t>(1, std::strtoull(argv[++i], nullptr, 10)) * 1024;
    else if (std::strcmp(argv[i], "--quic-only") == 0)
      quic_only = true;
    else if (std::strcmp(argv[i], "--shared-loop") == 0) {
      shared_threads = 4;
      if (i + 1 < argc && std::atoi(argv[i + 1]) > 0) shared_threads = std::atoi(argv[++i]);
    }
    else
      positional.push_back(argv[i]);
  }
  const std::uint64_t mib = positional.size() > 0 ? std::strtoull(positional[0], nullptr, 10) : 1024;
  const std::uint64_t bytes = mib * 1024 * 1024;
  std::vector<double> quic, tcp, ratio;
  const std::string layout = shared_threads > 0 ? std::to_string(shared_threads) + " threads on one shared loop"
                                                : std::string("a socket loop and a worker loop per endpoint");
  std::printf("%d stream%s, %llu MiB over loopback, %s, %zu KiB per write and read\n", streams,
              streams == 1 ? "" : "s", static_cast<unsigned long long>(mib), layout.c_str(), CHUNK / 1024);
  for (int r = 0; r < runs; ++r) {
    const double t = quic_only ? 0.0 : run_tcp(bytes, streams);
    const double q = run_quic(bytes, shared_threads, streams);
    quic.push_back(q);
    tcp.push_back(t);
    if (t > 0) ratio.push_back(q / t);
    if (runs > 1) {
      std::printf("  run %d: vesk QUIC %8.1f MB/s", r + 1, q);
      if (!quic_only) std::printf(", plain TCP %8.1f MB/s, ratio %.3f", t, q / t);
      std::printf("\n");
    }
    std::fflush(stdout);
  }
  const char* m = runs > 1 ? " (median)" : "";
  std::printf("  vesk QUIC: %8.1f MB/s%s\n", median(quic), m);
  if (!quic_only) {
    std::printf("  plain TCP: %8.1f MB/s%s\n", median(tcp), m);
    std::printf("  ratio:     %8.3f%s\n", median(ratio), m);
  }
  return 0;
}
