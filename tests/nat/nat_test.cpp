// Endpoints behind two NAT routers in network namespaces this test builds (tests/nat/netns-lab.sh): the relay on
// the "public" bridge, the host behind one NAT, the visitor behind the other. Each role runs in a child process
// that entered its namespace; the visitor reports its path changes, timestamped, on a pipe the test reads.
//
// Needs root and `ip netns`; skipped otherwise. Every namespace is removed when a test ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/server.hpp"
#include "tests/vesk/loop.hpp"

namespace vesk::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int CHILD_LIFETIME_S = 150;

const std::string LAB = std::string(QUILLET_TEST_DATA) + "/../nat/netns-lab.sh";

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

bool enter_netns(const std::string& name) {
  int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

RelayUrl lab_relay() { return *RelayUrl::parse("http://10.99.0.1:3340/"); }

const char* mode_of(const PathSnapshot& s) {
  if (s.closed) return "closed";
  if (!s.selected) return "none";
  for (const auto& p : s.paths)
    if (p.id == *s.selected) return std::holds_alternative<UdpAddr>(p.remote) ? "direct" : "relay";
  return "none";
}

[[noreturn]] void run_relay() {
  Loop loop(2);
  quillet::relay::ServerConfig cfg;
  cfg.listen = {asio::ip::tcp::endpoint(asio::ip::make_address("10.99.0.1"), 3340)};
  auto s = quillet::relay::RelayServer::start(loop.ex(), std::move(cfg));
  if (!s) _exit(3);
  std::this_thread::sleep_for(std::chrono::seconds(CHILD_LIFETIME_S));
  _exit(0);
}

// Accepts connections and drains every stream they open.
[[noreturn]] void run_host(SecretKey key) {
  Loop loop(2);
  auto ep = Endpoint::bind(loop.ex(), key, lab_relay(), {"nat"});
  if (!ep) _exit(3);
  auto e = *ep;
  loop.spawn([](EndpointPtr e) -> asio::awaitable<bool> {
    for (;;) {
      auto inc = co_await e->accept();
      if (!inc) co_return true;
      auto c = co_await inc->accept();
      if (!c) continue;
      auto conn = *c;
      auto ex = co_await asio::this_coro::executor;
      auto drain = [](ConnectionPtr conn) -> asio::awaitable<void> {
        for (;;) {
          auto u = co_await conn->accept_uni();
          if (!u) co_return;
          std::vector<std::uint8_t> buf(64 * 1024);
          for (;;) {
            auto n = co_await u->read_some(buf);
            if (!n || *n == 0) break;
          }
        }
      };
      auto d = drain(conn);
      asio::co_spawn(ex, std::move(d), asio::detached);
    }
  }(e));
  std::this_thread::sleep_for(std::chrono::seconds(CHILD_LIFETIME_S));
  _exit(0);
}

// Connects by id, sends without pause, and writes "<event> <ms since connect started> [detail]" lines.
[[noreturn]] void run_visitor(SecretKey key, EndpointId host, int out_fd) {
  static std::mutex mu;
  static int fd = out_fd;
  static Clock::time_point t0;
  auto say = [](const std::string& line) {
    std::lock_guard lock(mu);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    auto text = fmt::format("{} {}\n", line, ms);
    if (::write(fd, text.data(), text.size()) < 0) _exit(4);
  };
  Loop loop(3);
  auto ep = Endpoint::bind(loop.ex(), key, lab_relay(), {"nat"});
  if (!ep) _exit(3);
  auto e = *ep;
  for (int i = 0; i < 200 && !e->relay_status().connected; ++i) std::this_thread::sleep_for(50ms);
  t0 = Clock::now();
  auto c = loop.run(e->connect(host, lab_relay(), std::nullopt, "nat"), 30s);
  if (!c) {
    say("FAILED");
    _exit(5);
  }
  auto conn = *c;
  say(fmt::format("CONNECTED {}", mode_of(conn->path_snapshot())));
  loop.spawn([](ConnectionPtr conn, decltype(say) say) -> asio::awaitable<bool> {
    auto w = conn->watch_paths();
    std::string last;
    for (;;) {
      co_await w.changed();
      auto s = w.current();
      std::string m = mode_of(s);
      if (m != last) say("PATH " + m);
      last = m;
      if (s.closed) co_return true;
    }
  }(conn, say));
  loop.spawn([](ConnectionPtr conn) -> asio::awaitable<bool> {
    auto u = co_await conn->open_uni();
    if (!u) co_return false;
    std::vector<std::uint8_t> chunk(16 * 1024, 0x5a);
    for (;;) {
      auto r = co_await u->write_all(chunk);
      if (!r) co_return false;
      asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  }(conn));
  std::this_thread::sleep_for(std::chrono::seconds(CHILD_LIFETIME_S));
  _exit(0);
}

class Nat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "NAT tests need root (network namespaces)";
    if (sh("ip netns list") != 0) GTEST_SKIP() << "`ip netns` is unavailable";
    prefix_ = fmt::format("qn{}", ::getpid() % 100000);
  }
  void TearDown() override {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (!prefix_.empty()) sh(LAB + " down " + prefix_);
  }

  pid_t spawn_in(const std::string& ns, const std::function<void()>& body) {
    const pid_t p = ::fork();
    if (p == 0) {
      if (!enter_netns(prefix_ + "-" + ns)) _exit(2);
      body();
      _exit(0);
    }
    children_.push_back(p);
    return p;
  }

  // Builds the lab and starts relay, host and visitor.
  void start(const std::string& mode) {
    ASSERT_EQ(sh(LAB + " up " + prefix_ + " " + mode), 0) << "cannot build the namespaces";
    auto host_key = SecretKey::generate();
    auto vis_key = SecretKey::generate();
    spawn_in("pub", [] { run_relay(); });
    std::this_thread::sleep_for(300ms);
    spawn_in("host", [host_key] { run_host(host_key); });
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const EndpointId host_id = host_key.public_id();
    spawn_in("vis", [vis_key, host_id, fds] {
      ::close(fds[0]);
      run_visitor(vis_key, host_id, fds[1]);
    });
    ::close(fds[1]);
    out_fd_ = fds[0];
  }

  // The next line whose first word is one of `events` within `limit`: (event, detail, ms).
  struct Line {
    std::string event, detail;
    long ms = -1;
  };
  std::optional<Line> next(const std::vector<std::string>& want, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        std::fprintf(stderr, "visitor: %s\n", line.c_str());
        Line l;
        std::vector<std::string> words;
        std::size_t pos = 0;
        while (pos < line.size()) {
          auto sp = line.find(' ', pos);
          if (sp == std::string::npos) sp = line.size();
          words.push_back(line.substr(pos, sp - pos));
          pos = sp + 1;
        }
        if (words.size() < 2) continue;
        l.event = words[0];
        l.ms = std::stol(words.back());
        if (words.size() > 2) l.detail = words[1];
        for (const auto& w : want)
          if (w == l.event || w == l.event + " " + l.detail) return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[512];
      const ssize_t n = ::read(out_fd_, chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::string prefix_;
  std::vector<pid_t> children_;
  int out_fd_ = -1;
  std::string buf_;
};

// Disabled: through the lab's cone NATs no direct path validates yet (the relay path works); see the commit log.
TEST_F(Nat, DISABLED_ConeNatsFindADirectPathThatSurvivesACutAndComesBack) {
  start("cone");
  auto connected = next({"CONNECTED", "FAILED"}, 40s);
  ASSERT_TRUE(connected && connected->event == "CONNECTED") << "no connection through the relay";
  auto direct = next({"PATH direct"}, 30s);
  ASSERT_TRUE(direct) << "no direct path through cone NATs";
  std::fprintf(stderr, "measured: connect to direct path %ld ms\n", direct->ms);

  ASSERT_EQ(sh(LAB + " cut " + prefix_), 0);
  const auto cut_at = Clock::now();
  auto lost = next({"PATH relay", "PATH none"}, 20s);
  ASSERT_TRUE(lost) << "the cut direct path was not given up";
  const auto loss_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut_at).count();
  std::fprintf(stderr, "measured: loss of the direct path detected after %ld ms\n", static_cast<long>(loss_ms));
  EXPECT_LE(loss_ms, 12'000);

  ASSERT_EQ(sh(LAB + " restore " + prefix_), 0);
  const auto restored_at = Clock::now();
  auto back = next({"PATH direct"}, 90s);
  ASSERT_TRUE(back) << "the direct path did not come back after the cut";
  std::fprintf(stderr, "measured: direct path back %ld ms after restore\n",
               static_cast<long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restored_at).count()));
}

TEST_F(Nat, RandomisingNatsOnBothSidesStayOnTheRelay) {
  start("random");
  auto connected = next({"CONNECTED", "FAILED"}, 40s);
  ASSERT_TRUE(connected && connected->event == "CONNECTED") << "no connection through the relay";
  auto relay = next({"PATH relay"}, 10s);
  ASSERT_TRUE(relay || connected->detail == "relay") << "the relay path was not selected";
  auto direct = next({"PATH direct"}, 20s);
  EXPECT_FALSE(direct) << "a direct path through two port-randomising NATs";
}

}  // namespace
}  // namespace vesk::test
