// Endpoints behind two NAT routers in network namespaces this test builds (tests/nat/netns-lab.sh): the relay on
// the "public" bridge, the host behind one NAT, the visitor behind the other. Each role runs in a child process
// that entered its namespace; host and visitor report their path changes and the transfer's progress on one pipe
// the test reads, and the visitor's lines carry the time since its connect began.
//
// Needs root and `ip netns`; skipped otherwise. Every namespace is removed when a test ends, and a guard process
// removes them when the test process itself is killed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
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

// The relay goes by a name, as relays do: the endpoints must resolve it, and the STUN responder the relay names
// after it, before they learn their public addresses.
constexpr const char* RELAY_NAME = "relay.lab";
RelayUrl lab_relay() { return *RelayUrl::parse(fmt::format("http://{}:3340/", RELAY_NAME)); }

// Gives this process a mount namespace of its own whose /etc/hosts is `hosts` (what `ip netns exec` does with
// /etc/netns/<name>/hosts).
bool use_hosts_file(const std::string& hosts) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

const char* mode_of(const PathSnapshot& s) {
  if (s.closed) return "closed";
  if (!s.selected) return "none";
  for (const auto& p : s.paths)
    if (p.id == *s.selected) return std::holds_alternative<UdpAddr>(p.remote) ? "direct" : "relay";
  return "none";
}

[[noreturn]] void run_relay() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  Loop loop(2);
  quillet::relay::ServerConfig cfg;
  cfg.listen = {asio::ip::tcp::endpoint(asio::ip::make_address("10.99.0.1"), 3340)};
  cfg.hostnames = {RELAY_NAME};
  auto s = quillet::relay::RelayServer::start(loop.ex(), std::move(cfg));
  if (!s) _exit(3);
  std::this_thread::sleep_for(std::chrono::seconds(CHILD_LIFETIME_S));
  _exit(0);
}

// The transfer's bytes: position-dependent, so a lost, repeated or reordered chunk shows.
std::uint8_t pattern_at(std::uint64_t i) { return static_cast<std::uint8_t>((i * 131) ^ (i >> 11)); }

// Writes one event line "<event> [detail] <ms>" to `fd` (lines below PIPE_BUF bytes go out whole, so host and
// visitor can share one pipe).
void emit(int fd, const std::string& line, long ms) {
  auto text = fmt::format("{} {}\n", line, ms);
  if (::write(fd, text.data(), text.size()) < 0) _exit(4);
}

// Accepts connections and checks every bidirectional stream they open against the pattern, reporting "RX <bytes>"
// each MiB and "RECEIVED <bytes> ok|bad" at its end, which it answers with the byte count.
[[noreturn]] void run_host(SecretKey key, int out_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  Loop loop(2);
  auto ep = Endpoint::bind(loop.ex(), key, lab_relay(), {"nat"});
  if (!ep) _exit(3);
  auto e = *ep;
  loop.spawn([](EndpointPtr e, int fd) -> asio::awaitable<bool> {
    for (;;) {
      auto inc = co_await e->accept();
      if (!inc) co_return true;
      auto c = co_await inc->accept();
      if (!c) continue;
      auto conn = *c;
      auto ex = co_await asio::this_coro::executor;
      auto check = [](ConnectionPtr conn, int fd) -> asio::awaitable<void> {
        for (;;) {
          auto bi = co_await conn->accept_bi();
          if (!bi) co_return;
          std::vector<std::uint8_t> buf(64 * 1024);
          std::uint64_t total = 0;
          bool ok = true;
          for (;;) {
            auto n = co_await bi->recv.read_some(buf);
            if (!n) {
              ok = false;
              break;
            }
            if (*n == 0) break;
            for (std::size_t i = 0; i < *n; ++i) ok = ok && buf[i] == pattern_at(total + i);
            if ((total + *n) >> 20 != total >> 20) emit(fd, fmt::format("RX {}", total + *n), 0);
            total += *n;
          }
          emit(fd, fmt::format("RECEIVED {}", ok ? "ok" : "bad"), static_cast<long>(total));
          std::array<std::uint8_t, 8> count{};
          for (int i = 0; i < 8; ++i) count[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
          if (co_await bi->send.write_all(count)) co_await bi->send.finish();
        }
      };
      auto task = check(conn, fd);
      asio::co_spawn(ex, std::move(task), asio::detached);
      // The host's own view: it must follow the visitor's choice of path, not stay behind on the relay.
      auto watch = [](ConnectionPtr conn, int fd) -> asio::awaitable<void> {
        auto w = conn->watch_paths();
        std::string last = mode_of(w.current());
        emit(fd, "HOSTPATH " + last, 0);
        for (;;) {
          co_await w.changed();
          const auto s = w.current();
          const std::string m = mode_of(s);
          if (m != last) emit(fd, "HOSTPATH " + m, 0);
          last = m;
          if (s.closed) co_return;
        }
      };
      auto watcher = watch(conn, fd);
      asio::co_spawn(ex, std::move(watcher), asio::detached);
    }
  }(e, out_fd));
  std::this_thread::sleep_for(std::chrono::seconds(CHILD_LIFETIME_S));
  _exit(0);
}

// Connects by id and sends the pattern on one stream until a byte arrives on `stop_fd`; then finishes the stream
// and reports "DONE <bytes the host counted>" and "SENT <bytes>". Path changes come as "PATH <mode>". Times are
// milliseconds since the connect started.
[[noreturn]] void run_visitor(SecretKey key, EndpointId host, int out_fd, int stop_fd) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  static int fd = out_fd;
  static Clock::time_point t0;
  auto say = [](const std::string& line) {
    emit(fd, line, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
  };
  Loop loop(3);
  auto ep = Endpoint::bind(loop.ex(), key, lab_relay(), {"nat"});
  if (!ep) _exit(3);
  auto e = *ep;
  for (int i = 0; i < 200 && !e->relay_status().connected; ++i) std::this_thread::sleep_for(50ms);
  t0 = Clock::now();
  std::optional<Result<ConnectionPtr>> c;
  try {
    c.emplace(loop.run(e->connect(host, lab_relay(), std::nullopt, "nat"), 30s));
  } catch (const std::exception&) {
  }
  if (!c || !*c) {
    say("FAILED");
    _exit(5);
  }
  auto conn = **c;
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
  static std::atomic<bool> stop{false};
  auto sender = loop.spawn([](ConnectionPtr conn, decltype(say) say) -> asio::awaitable<bool> {
    auto bi = co_await conn->open_bi();
    if (!bi) co_return false;
    std::vector<std::uint8_t> chunk(16 * 1024);
    std::uint64_t sent = 0;
    while (!stop.load()) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern_at(sent + i);
      auto r = co_await bi->send.write_all(chunk);
      if (!r) co_return false;
      sent += chunk.size();
      asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (!co_await bi->send.finish()) co_return false;
    std::array<std::uint8_t, 8> count{};
    if (!co_await bi->recv.read_exact(count)) co_return false;
    std::uint64_t counted = 0;
    for (auto b : count) counted = (counted << 8) | b;
    say(fmt::format("DONE {}", counted));
    say(fmt::format("SENT {}", sent));
    co_return true;
  }(conn, say));
  pollfd p{stop_fd, POLLIN, 0};
  if (::poll(&p, 1, CHILD_LIFETIME_S * 1000) == 1) {
    stop = true;
    if (sender.wait_for(60s) != std::future_status::ready || !sender.get()) say("TRANSFER failed");
  }
  std::this_thread::sleep_for(std::chrono::seconds(CHILD_LIFETIME_S));
  _exit(0);
}

class Nat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "NAT tests need root (network namespaces)";
    if (sh("ip netns list") != 0) GTEST_SKIP() << "`ip netns` is unavailable";
    remove_stale_labs();
    prefix_ = fmt::format("qn{}", ::getpid());
  }
  void TearDown() override {
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    for (int f : {out_fd_, stop_fd_})
      if (f >= 0) ::close(f);
    if (!prefix_.empty()) sh(LAB + " down " + prefix_);
    if (guard_fd_ >= 0) ::close(guard_fd_);
    if (guard_pid_ > 0) ::waitpid(guard_pid_, nullptr, 0);
    if (!hosts_.empty()) std::remove(hosts_.c_str());
  }

  // A process of its own that removes the lab once this one is gone, however it ends (a crash or a kill skips
  // TearDown): it waits for the end of a pipe that only this process and its lab children hold open.
  void guard_lab() {
    int g[2];
    ASSERT_EQ(::pipe2(g, O_CLOEXEC), 0);
    const pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      ::setsid();  // outlives a kill of our process group
      ::close(g[1]);
      char c;
      for (;;) {
        const ssize_t n = ::read(g[0], &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
      }
      sh(LAB + " down " + prefix_);
      std::remove(fmt::format("/tmp/{}-hosts", prefix_).c_str());
      _exit(0);
    }
    ::close(g[0]);
    guard_fd_ = g[1];
    guard_pid_ = p;
  }

  // A run that was killed (a crash, a timeout) cannot remove its namespaces; they are named after its process.
  static void remove_stale_labs() {
    FILE* f = ::popen("ip netns list 2>/dev/null", "r");
    if (!f) return;
    char line[256];
    std::vector<std::string> stale;
    while (std::fgets(line, sizeof(line), f)) {
      unsigned pid = 0;
      char rest[64];
      if (std::sscanf(line, "qn%u-%63s", &pid, rest) == 2 && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
          errno == ESRCH)
        stale.push_back(fmt::format("qn{}", pid));
    }
    ::pclose(f);
    std::sort(stale.begin(), stale.end());
    stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
    for (const auto& p : stale) {
      sh(LAB + " down " + p);
      std::remove(fmt::format("/tmp/{}-hosts", p).c_str());
    }
  }

  pid_t spawn_in(const std::string& ns, const std::function<void()>& body) {
    const pid_t p = ::fork();
    if (p == 0) {
      if (!enter_netns(prefix_ + "-" + ns)) _exit(2);
      if (!use_hosts_file(hosts_)) {
        std::fprintf(stderr, "cannot give %s its own /etc/hosts: %s\n", ns.c_str(), std::strerror(errno));
        _exit(2);
      }
      body();
      _exit(0);
    }
    children_.push_back(p);
    return p;
  }

  // Builds the lab and starts relay, host and visitor; both report on one pipe.
  void start(const std::string& mode) {
    guard_lab();
    hosts_ = fmt::format("/tmp/{}-hosts", prefix_);
    {
      FILE* f = std::fopen(hosts_.c_str(), "w");
      ASSERT_TRUE(f) << "cannot write " << hosts_;
      std::fprintf(f, "127.0.0.1 localhost\n10.99.0.1 %s\n", RELAY_NAME);
      std::fclose(f);
    }
    ASSERT_EQ(sh(LAB + " up " + prefix_ + " " + mode), 0) << "cannot build the namespaces";
    auto host_key = SecretKey::generate();
    auto vis_key = SecretKey::generate();
    spawn_in("pub", [] { run_relay(); });
    std::this_thread::sleep_for(300ms);
    int out[2], stop[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(stop), 0);
    spawn_in("host", [host_key, out, stop] {
      ::close(out[0]);
      ::close(stop[0]);
      ::close(stop[1]);
      run_host(host_key, out[1]);
    });
    const EndpointId host_id = host_key.public_id();
    spawn_in("vis", [vis_key, host_id, out, stop] {
      ::close(out[0]);
      ::close(stop[1]);
      run_visitor(vis_key, host_id, out[1], stop[0]);
    });
    ::close(out[1]);
    ::close(stop[0]);
    out_fd_ = out[0];
    stop_fd_ = stop[1];
  }

  // Tells the visitor to finish its transfer.
  void stop_transfer() {
    const char b = 1;
    ASSERT_EQ(::write(stop_fd_, &b, 1), 1);
  }

  struct Line {
    std::string event, detail;
    long ms = -1;  // the last number on the line
  };
  // The next line whose first word is one of `want` (or whose first two words are) within `limit`.
  std::optional<Line> next(const std::vector<std::string>& want, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        std::fprintf(stderr, "lab: %s\n", line.c_str());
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
        if (l.event == "RX") rx_ = std::stoull(l.detail);
        if (l.event == "HOSTPATH") host_mode_ = l.detail;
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

  // Reads lines until `done()` holds, at most for `limit`.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms || !next({"RX", "HOSTPATH"}, left)) return false;
    }
    return true;
  }
  // Waits until the host has counted `more` bytes beyond what it had when called.
  bool host_receives(std::uint64_t more, std::chrono::milliseconds limit) {
    const std::uint64_t want = rx_ + more;
    return read_until([&] { return rx_ >= want; }, limit);
  }
  bool host_on(const std::string& mode, std::chrono::milliseconds limit) {
    return read_until([&] { return host_mode_ == mode; }, limit);
  }

  void direct_path_survives_a_cut(const std::string& mode);

  std::string prefix_;
  std::vector<pid_t> children_;
  std::string hosts_;  // the lab's /etc/hosts
  int out_fd_ = -1, stop_fd_ = -1, guard_fd_ = -1;
  pid_t guard_pid_ = -1;
  std::string buf_;
  std::uint64_t rx_ = 0;   // bytes the host reported
  std::string host_mode_;  // the host's selected path as it last reported it
};

// Through two cone NATs (`mode` of netns-lab.sh): a direct path is found, a cut drops it for the relay while the
// transfer goes on, a restore brings it back, and every byte arrives.
void Nat::direct_path_survives_a_cut(const std::string& mode) {
  start(mode);
  if (HasFatalFailure()) return;
  auto connected = next({"CONNECTED", "FAILED"}, 40s);
  ASSERT_TRUE(connected && connected->event == "CONNECTED") << "no connection through the relay";
  auto direct = next({"PATH direct"}, 30s);
  ASSERT_TRUE(direct) << "no direct path through cone NATs";
  std::fprintf(stderr, "measured: connect to direct path %ld ms\n", direct->ms);
  ASSERT_TRUE(host_on("direct", 20s)) << "the host did not follow its visitor onto the direct path";
  ASSERT_TRUE(host_receives(1 << 20, 30s)) << "no data over the direct path";

  ASSERT_EQ(sh(LAB + " cut " + prefix_), 0);
  const auto cut_at = Clock::now();
  auto lost = next({"PATH relay", "PATH none"}, 20s);
  ASSERT_TRUE(lost) << "the cut direct path was not given up";
  const auto loss_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cut_at).count();
  std::fprintf(stderr, "measured: loss of the direct path detected after %ld ms\n", static_cast<long>(loss_ms));
  EXPECT_EQ(lost->detail, "relay") << "the relay path was not selected in place of the cut one";
  EXPECT_TRUE(host_on("relay", 20s)) << "the host did not fall back to the relay";
  EXPECT_TRUE(host_receives(1 << 20, 30s)) << "the transfer did not go on over the relay while cut";

  ASSERT_EQ(sh(LAB + " restore " + prefix_), 0);
  const auto restored_at = Clock::now();
  auto back = next({"PATH direct", "PATH none", "PATH closed"}, 90s);
  ASSERT_TRUE(back && back->detail == "direct") << "the direct path did not come back after the cut";
  std::fprintf(stderr, "measured: direct path back %ld ms after restore\n",
               static_cast<long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restored_at).count()));
  EXPECT_TRUE(host_on("direct", 20s)) << "the host did not follow its visitor back onto the direct path";
  EXPECT_TRUE(host_receives(1 << 20, 30s)) << "no data over the restored direct path";

  stop_transfer();
  auto received = next({"RECEIVED", "TRANSFER"}, 60s);
  ASSERT_TRUE(received && received->event == "RECEIVED") << "the transfer did not complete";
  EXPECT_EQ(received->detail, "ok") << "the host received other bytes than were sent";
  auto done = next({"DONE", "TRANSFER"}, 30s);
  ASSERT_TRUE(done && done->event == "DONE") << "the visitor did not get the host's count";
  auto sent = next({"SENT"}, 10s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(done->detail, sent->detail) << "the host counted another number of bytes than the visitor sent";
  EXPECT_EQ(std::to_string(received->ms), sent->detail);
}

// The lab's cone NATs keep the source port for every destination (endpoint-independent mapping) and, like home
// routers, drop unsolicited packets that are addressed to the router itself.
TEST_F(Nat, ConeNatsFindADirectPathThatSurvivesACutAndComesBack) { direct_path_survives_a_cut("cone"); }

// Routers without an input firewall keep an entry for every unsolicited packet; a peer's Ping that got there first
// would move our mapping onto another port. The first Ping to a candidate, with a small TTL, prevents that.
TEST_F(Nat, ConeNatsThatTakeUnsolicitedPacketsFindADirectPathToo) { direct_path_survives_a_cut("cone-open"); }

TEST_F(Nat, RandomisingNatsOnBothSidesStayOnTheRelay) {
  start("random");
  if (HasFatalFailure()) return;
  auto connected = next({"CONNECTED", "FAILED"}, 40s);
  ASSERT_TRUE(connected && connected->event == "CONNECTED") << "no connection through the relay";
  auto relay = next({"PATH relay"}, 10s);
  ASSERT_TRUE(relay || connected->detail == "relay") << "the relay path was not selected";
  EXPECT_TRUE(host_receives(1 << 20, 30s)) << "no data over the relay";
  auto direct = next({"PATH direct", "HOSTPATH direct"}, 20s);
  EXPECT_FALSE(direct) << "a direct path through two port-randomising NATs";
  EXPECT_EQ(host_mode_, "relay");
}

}  // namespace
}  // namespace vesk::test
