// TCP load generator and servers for the benchmark harness.
//
//   bench_tcp sink   [--listen 127.0.0.1:0]      reads each connection to its end, then answers with the byte count
//   bench_tcp echo   [--listen 127.0.0.1:0]      sends every byte back
//   bench_tcp source --connect ADDR [--conns 1] [--bytes N] [--max-seconds S] [--timeout S]
//   bench_tcp rr     --connect ADDR [--size 64] [--count N] [--warmup N] [--max-seconds S] [--timeout S]
//
// Servers print "port N" on their first stdout line and run until killed. Clients print one line of key=value
// results and exit 0, or print an error on stderr and exit 1.
//
// The source counts a byte as transferred only when the sink has acknowledged it after the end of the stream,
// so bytes still sitting in socket buffers or in a tunnel's queues never inflate the figure.
#include <netinet/tcp.h>

#include <atomic>
#include <latch>
#include <thread>

#include "bench_common.hpp"

namespace qb = quillet::bench;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// false on error, timeout or an early end of stream.
bool recv_all(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int connect_to(const sockaddr_in& sa, double timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) qb::die_errno("socket");
  qb::set_timeouts(fd, timeout);  // SO_SNDTIMEO bounds connect() as well
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void serve_sink(int fd) {
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return;
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  std::uint8_t ack[8];
  for (int i = 0; i < 8; ++i) ack[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
  send_all(fd, ack, sizeof ack);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void serve_echo(int fd) {
  set_nodelay(fd);
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!send_all(fd, buf.data(), static_cast<std::size_t>(n))) break;
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

[[noreturn]] void run_server(const qb::Options& opts, void (*serve)(int)) {
  sockaddr_in sa = qb::loopback_address(opts.text("listen", "127.0.0.1:0"));
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) qb::die_errno("socket");
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) qb::die_errno("bind");
  if (::listen(lfd, 4096) != 0) qb::die_errno("listen");
  qb::announce_port(qb::bound_port(lfd));
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      qb::die_errno("accept");
    }
    std::thread(serve, fd).detach();
  }
}

int run_source(const qb::Options& opts) {
  sockaddr_in sa = qb::loopback_address(opts.text("connect", ""));
  auto conns = static_cast<std::size_t>(std::max<std::uint64_t>(1, opts.count("conns", 1)));
  std::uint64_t total = opts.count("bytes", 1ull << 30);
  double max_seconds = opts.number("max-seconds", 60);
  double timeout = opts.number("timeout", 30);

  std::vector<int> fds;
  for (std::size_t i = 0; i < conns; ++i) {
    int fd = connect_to(sa, timeout);
    if (fd < 0) qb::die_errno("connect");
    fds.push_back(fd);
  }

  struct Outcome {
    std::uint64_t sent = 0;
    std::uint64_t acked = 0;
    qb::Clock::time_point done{};
    std::string error;
  };
  std::vector<Outcome> outcomes(conns);
  std::latch go(1);
  qb::Clock::time_point start{};
  qb::Clock::time_point deadline{};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < conns; ++i) {
    std::uint64_t share = total / conns + (i == 0 ? total % conns : 0);
    threads.emplace_back([&, i, share] {
      std::vector<std::uint8_t> buf(kChunk);
      for (std::size_t k = 0; k < buf.size(); ++k) buf[k] = static_cast<std::uint8_t>(k * 131 + i);
      Outcome& out = outcomes[i];
      int fd = fds[i];
      go.wait();
      while (out.sent < share) {
        if (qb::Clock::now() >= deadline) break;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), share - out.sent));
        if (!send_all(fd, buf.data(), n)) {
          out.error = std::string("send: ") + std::strerror(errno);
          break;
        }
        out.sent += n;
      }
      ::shutdown(fd, SHUT_WR);
      std::uint8_t ack[8];
      if (!recv_all(fd, ack, sizeof ack)) {
        if (out.error.empty()) out.error = std::string("no byte count from the sink: ") + std::strerror(errno);
      } else {
        for (int b = 0; b < 8; ++b) out.acked = (out.acked << 8) | ack[b];
        if (out.acked != out.sent && out.error.empty())
          out.error = "sink counted " + std::to_string(out.acked) + " of " + std::to_string(out.sent) + " bytes";
      }
      out.done = qb::Clock::now();
      ::close(fd);
    });
  }
  start = qb::Clock::now();
  deadline = start + std::chrono::duration_cast<qb::Clock::duration>(std::chrono::duration<double>(max_seconds));
  go.count_down();
  for (auto& t : threads) t.join();

  std::uint64_t acked = 0;
  qb::Clock::time_point last = start;
  for (const auto& o : outcomes) {
    if (!o.error.empty()) qb::die(o.error);
    acked += o.acked;
    last = std::max(last, o.done);
  }
  double secs = std::chrono::duration<double>(last - start).count();
  if (secs <= 0) secs = 1e-9;
  std::printf("bytes=%llu seconds=%.6f conns=%zu mib_per_s=%.1f gbit_per_s=%.3f complete=%d\n",
              static_cast<unsigned long long>(acked), secs, conns, static_cast<double>(acked) / secs / (1 << 20),
              static_cast<double>(acked) * 8 / secs / 1e9, acked == total ? 1 : 0);
  return 0;
}

int run_rr(const qb::Options& opts) {
  sockaddr_in sa = qb::loopback_address(opts.text("connect", ""));
  auto size = static_cast<std::size_t>(std::max<std::uint64_t>(1, opts.count("size", 64)));
  std::uint64_t count = opts.count("count", 10000);
  std::uint64_t warmup = opts.count("warmup", 200);
  double max_seconds = opts.number("max-seconds", 30);
  double timeout = opts.number("timeout", 10);

  int fd = connect_to(sa, timeout);
  if (fd < 0) qb::die_errno("connect");
  set_nodelay(fd);
  std::vector<std::uint8_t> out(size), in(size);
  std::vector<double> samples;
  samples.reserve(count);
  auto start = qb::Clock::now();
  for (std::uint64_t i = 0; i < warmup + count; ++i) {
    if (qb::seconds_since(start) > max_seconds) break;
    for (std::size_t k = 0; k < size; ++k) out[k] = static_cast<std::uint8_t>(i + k);
    auto t0 = qb::Clock::now();
    if (!send_all(fd, out.data(), size)) qb::die_errno("send");
    if (!recv_all(fd, in.data(), size)) qb::die(std::string("no echo: ") + std::strerror(errno));
    auto t1 = qb::Clock::now();
    if (in != out) qb::die("echo returned different bytes");
    if (i >= warmup) samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  ::close(fd);
  if (samples.empty()) qb::die("no round trip finished in time");
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double s : samples) sum += s;
  std::printf("count=%zu size=%zu p50_us=%.1f p90_us=%.1f p99_us=%.1f mean_us=%.1f max_us=%.1f\n", samples.size(),
              size, qb::percentile(samples, 50), qb::percentile(samples, 90), qb::percentile(samples, 99),
              sum / static_cast<double>(samples.size()), samples.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sink") run_server(qb::Options(argc, argv, 2, {"listen"}), serve_sink);
  if (mode == "echo") run_server(qb::Options(argc, argv, 2, {"listen"}), serve_echo);
  if (mode == "source")
    return run_source(qb::Options(argc, argv, 2, {"connect", "conns", "bytes", "max-seconds", "timeout"}));
  if (mode == "rr")
    return run_rr(qb::Options(argc, argv, 2, {"connect", "size", "count", "warmup", "max-seconds", "timeout"}));
  std::fprintf(stderr, "usage: bench_tcp sink|echo [--listen ADDR] | source --connect ADDR [...] | rr --connect ADDR [...]\n");
  return 2;
}
