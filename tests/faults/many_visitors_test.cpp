// Many visitor processes on one host, each mapping the host's service on a port of its own, all fetching through
// their mapping at the same moment: every one must be served, and the host must stay up and count them all.
//
// They arrive in waves of 50: all 200 starting within the same few milliseconds are a rendezvous storm rather than a
// crowd (every visitor here shares the source address 127.0.0.1, so the host's per-address answer limit spaces their
// path searches out, and under a loaded machine a handshake can run out of time; a first connection is not retried).
//
// 200 visitors in the plain build, 20 in the sanitised ones (each process takes some 150 MB under AddressSanitizer,
// 65 MB under ThreadSanitizer); QUILLET_FAULT_VISITORS=N sets the number.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>

#include "faults/fault_fixture.hpp"

namespace faults {
namespace {

int visitor_count() {
  if (const char* n = std::getenv("QUILLET_FAULT_VISITORS")) return std::max(1, std::atoi(n));
  return SANITIZED ? 20 : 200;
}
constexpr int WAVE = 50;

// Each child keeps three pipe ends open here, each fetch a socket, each served fetch another.
void raise_open_file_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// Distinct free ports: all held at once while they are chosen.
std::vector<std::uint16_t> free_ports(int n) {
  std::vector<int> held;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto a = v4("127.0.0.1", 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      break;
    }
    held.push_back(fd);
    ports.push_back(bound_port(fd));
  }
  for (int fd : held) ::close(fd);
  return ports;
}

long rss_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

TEST(ManyVisitors, AllAreServedAtOnceAndTheHostStaysUp) {
  raise_open_file_limit();
  const int n = visitor_count();
  const auto limit = SANITIZED ? 150s : 100s;
  const auto t0 = Clock::now();

  TempDir dir;
  const std::uint16_t relay_port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(relay_port);
  auto relay = start_relay(listen, dir.path());
  ASSERT_TRUE(relay) << "relay did not start on " << listen;
  TcpService echo(TcpService::Mode::Echo);
  write_file(dir.file("host.toml"), host_config_text(dir, "http://" + listen + "/", {{"web", echo.port()}}));
  auto host = start_host(dir, dir.file("host.toml"), /*cli=*/true);
  ASSERT_FALSE(host.link.empty()) << host.process->err();
  ASSERT_TRUE(host.process->wait_for_err("已登录中继", START_WAIT)) << host.process->err();

  std::vector<std::uint16_t> ports;
  std::vector<std::unique_ptr<ChildProcess>> visitors;
  const auto deadline = t0 + limit;
  double slowest_wave = 0;
  for (int first = 0; first < n; first += WAVE) {
    const int end = std::min(n, first + WAVE);
    const auto wave_start = Clock::now();
    // Chosen just before use, so that no other program has long to take one of them.
    const auto wave_ports = free_ports(end - first);
    ASSERT_EQ(static_cast<int>(wave_ports.size()), end - first);
    ports.insert(ports.end(), wave_ports.begin(), wave_ports.end());
    for (int i = first; i < end; ++i)
      visitors.push_back(start_visitor(dir, "v" + std::to_string(i), host.link, {"web=" + std::to_string(ports[i])}));
    for (int i = first; i < end; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto& v = *visitors[i];
      // A visitor that ended has failed at once; there is no point waiting out the limit for it.
      ASSERT_TRUE(wait_until([&] { return v.err().find("自动 TCP 映射已生效") != std::string::npos ||
                                          v.wait_exit(0ms).has_value(); }, std::max(left, 1ms)) &&
                  !v.wait_exit(0ms).has_value())
          << "visitor " << i << " of " << n << " has no mapping:\n" << v.err();
    }
    slowest_wave = std::max(slowest_wave, std::chrono::duration<double>(Clock::now() - wave_start).count());
  }
  const auto mapped = Clock::now();

  // Every visitor fetches at the same moment.
  constexpr std::uint64_t FETCH = 64 * 1024;
  std::atomic<int> good{0};
  std::vector<std::string> errors(n);
  {
    std::vector<std::thread> fetches;
    for (int i = 0; i < n; ++i) {
      fetches.emplace_back([&, i] {
        CheckedStream s("", "127.0.0.1", ports[i]);
        if (s.connected() && s.exchange(FETCH, FETCH, 60s) && s.finish()) ++good;
        else errors[i] = s.error();
      });
    }
    for (auto& t : fetches) t.join();
  }
  const auto fetched = Clock::now();
  for (int i = 0; i < n; ++i) EXPECT_TRUE(errors[i].empty()) << "visitor " << i << ": " << errors[i];
  EXPECT_EQ(good, n);

  host.process->write_stdin("status\n");
  EXPECT_TRUE(host.process->wait_for_out("房主连接: " + std::to_string(n) + " / ", 30s)) << host.process->out();
  EXPECT_FALSE(host.process->wait_exit(0ms).has_value()) << host.process->err();
  int alive = 0;
  for (auto& v : visitors) alive += v->wait_exit(0ms).has_value() ? 0 : 1;
  EXPECT_EQ(alive, n);
  EXPECT_EQ(echo.bad_streams(), 0);

  using std::chrono::duration;
  std::printf("%d visitors: all mapped after %.1f s (slowest wave of %d: %.1f s), %d of %d fetches served in %.1f s; "
              "RSS: host %ld KiB, relay %ld KiB, one visitor %ld KiB\n",
              n, duration<double>(mapped - t0).count(), WAVE, slowest_wave, good.load(), n,
              duration<double>(fetched - mapped).count(),
              rss_kib(host.process->pid()), rss_kib(relay->pid()), rss_kib(visitors.front()->pid()));
}

}  // namespace
}  // namespace faults
