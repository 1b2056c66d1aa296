// End-to-end runs of the real programs on loopback: a relay, a host with a generated configuration, the services
// it publishes (an HTTP server and a UDP echo server living in the test) and visitors started from the host's share
// link. Every process is a child of the test and is killed when the test ends; every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/tunnel_fixture.hpp"

namespace e2e {

using namespace std::chrono_literals;
using test_support::bound_port;
using test_support::ChildProcess;
using test_support::free_port;
using test_support::loopback;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Generous: the CI runs many tests at once on a loaded machine.
inline constexpr auto READY = 40s;

// ---- network namespaces (only the relay-fallback test uses one) ----

// Runs the calling thread inside the named network namespace for the scope's life; sockets made meanwhile stay in
// that namespace for good.
class NetnsScope {
 public:
  explicit NetnsScope(const std::string& name) {
    if (name.empty()) return;
    own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = own_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
  }
  ~NetnsScope() {
    if (own_ >= 0) {
      (void)::setns(own_, CLONE_NEWNET);
      ::close(own_);
    }
  }
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;
  bool ok() const { return ok_ || own_ < 0; }

 private:
  int own_ = -1;
  bool ok_ = false;
};

inline int shell(const std::string& command) { return std::system(command.c_str()); }

// ---- sockets ----

// A TCP connection to 127.0.0.1:port, or -1.
inline int tcp_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `limit` passes; nullopt on a timeout or a read error.
inline std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

inline bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One HTTP GET through 127.0.0.1:port; the response body, or nullopt when the exchange did not complete in time.
inline std::optional<std::string> http_get(std::uint16_t port, const std::string& path = "/",
                                           std::chrono::milliseconds limit = 10s) {
  int fd = tcp_connect(port);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> reply;
  if (write_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    reply = read_to_end(fd, limit);
  }
  ::close(fd);
  if (!reply) return std::nullopt;
  auto body = reply->find("\r\n\r\n");
  if (reply->rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) return std::nullopt;
  return reply->substr(body + 4);
}

// Retries http_get until it yields a body or `limit` passes (a tunnel may still be coming up).
inline std::optional<std::string> http_get_eventually(std::uint16_t port, const std::string& path = "/",
                                                      std::chrono::milliseconds limit = READY) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto body = http_get(port, path, 10s)) return body;
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

// Sends `payload` to 127.0.0.1:port from one socket and waits for the same bytes back; retries up to `attempts`
// times, 1 s each, since a datagram sent before the tunnel is up may be lost.
inline bool udp_echo_roundtrip(std::uint16_t port, const std::string& payload, int attempts = 20) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  bool ok = false;
  for (int i = 0; i < attempts && !ok; ++i) {
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    while (!ok && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n >= 0 && std::string(buf, static_cast<std::size_t>(n)) == payload) ok = true;
    }
  }
  ::close(fd);
  return ok;
}

// Whether a TCP connect to 127.0.0.1:port is accepted.
inline bool tcp_port_accepts(std::uint16_t port) {
  int fd = tcp_connect(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// ---- the services the host publishes ----

// `n` bytes of a pattern that shows shifted, lost or repeated bytes.
inline std::string pattern(std::size_t n) {
  std::string text(n, '\0');
  for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

// A small HTTP server: every GET gets "200 OK" with the body `<name>:<path>` (for /bytes/<n>: n pattern bytes),
// then the connection closes.
class HttpServer {
 public:
  explicit HttpServer(std::string name, const std::string& netns = "") : name_(std::move(name)) {
    NetnsScope scope(netns);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0) port_ = bound_port(fd_);
    thread_ = std::thread([this] { run(); });
  }
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : handlers_) t.join();
    ::close(fd_);
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }
  std::string body_for(const std::string& path) const {
    if (path.rfind("/bytes/", 0) == 0) return pattern(std::stoul(path.substr(7)));
    return name_ + ":" + path;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      handlers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string request;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!stop_ && request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[2048];
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    if (request.rfind("GET ", 0) == 0 && request.find("\r\n\r\n") != std::string::npos) {
      const std::string path = request.substr(4, request.find(' ', 4) - 4);
      const std::string body = body_for(path);
      ++requests_;
      write_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body);
    }
    ::close(c);
  }

  std::string name_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<std::thread> handlers_;
  std::thread thread_;
};

// Sends every datagram back to where it came from.
class UdpEchoServer {
 public:
  explicit UdpEchoServer(const std::string& netns = "") {
    NetnsScope scope(netns);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port_ = bound_port(fd_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        ++datagrams_;
        ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEchoServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  UdpEchoServer(const UdpEchoServer&) = delete;
  UdpEchoServer& operator=(const UdpEchoServer&) = delete;

  std::uint16_t port() const { return port_; }
  int datagrams() const { return datagrams_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> datagrams_{0};
  std::thread thread_;
};

// ---- the programs ----

struct ServiceSpec {
  std::string name;
  std::string protocol;  // "tcp", "udp" or "both"
  std::uint16_t source_port;
  std::uint16_t local_port;
  std::string password;  // empty: none
};

// The value of the first `name=` field in the log text, up to the next blank or line end.
inline std::string log_field(const std::string& log, const std::string& message, const std::string& name) {
  auto at = log.find(message);
  if (at == std::string::npos) return {};
  at = log.find(" " + name + "=", at);
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  return log.substr(at, log.find_first_of(" \n", at) - at);
}

// One test's little world. Tests that need a network namespace set `netns_` before starting anything.
class E2eTest : public ::testing::Test {
 protected:
  struct Visitor {
    ChildProcess* proc = nullptr;
    std::string home;
    std::string key_path;
  };

  void TearDown() override {
    // The processes' output for a failed test, or for every test with QUILLET_E2E_LOGS set.
    if (HasFailure() || std::getenv("QUILLET_E2E_LOGS") != nullptr) {
      for (const auto& [label, p] : processes_) {
        std::cerr << "===== " << label << " stderr (tail)\n" << tail(p->err()) << "===== " << label
                  << " stdout (tail)\n"
                  << tail(p->out());
      }
    }
    processes_.clear();  // each ChildProcess kills its process
  }

  static std::string tail(const std::string& text, std::size_t bytes = 6000) {
    return text.size() <= bytes ? text : "...\n" + text.substr(text.size() - bytes);
  }

  // The programs, run inside `netns_` when one is set.
  ChildProcess& spawn(const std::string& label, const std::string& program, std::vector<std::string> args,
                      std::vector<std::string> env = {}) {
    env.insert(env.begin(), {"NO_COLOR=1", "QUILLET_LOG=info,quillet_p2p_tunnel=debug"});
    auto command = test_support::in_netns(netns_, program, std::move(args));
    processes_.emplace_back(label, std::make_unique<ChildProcess>(command.program, command.args,
                                                                  ChildProcess::Options{env, dir_.path()}));
    return *processes_.back().second;
  }

  void start_relay() {
    relay_port_ = free_port();
    relay_ = &spawn("relay", QUILLET_RELAY_BIN, {"--listen", "127.0.0.1:" + std::to_string(relay_port_)});
    ASSERT_TRUE(relay_->wait_for_err("中继服务已启动", READY)) << relay_->err();
  }
  std::string relay_url() const { return "http://127.0.0.1:" + std::to_string(relay_port_) + "/"; }

  std::string host_config_text(const std::vector<ServiceSpec>& services, const std::string& extra = "") const {
    std::string text = "key_path = \"" + dir_.file("host.key") + "\"\nrelay_url = \"" + relay_url() + "\"\n" + extra +
                       "\n";
    for (const auto& s : services) {
      text += "[[services]]\nname = \"" + s.name + "\"\nprotocol = \"" + s.protocol +
              "\"\nsource_port = " + std::to_string(s.source_port) + "\nlocal_port = " + std::to_string(s.local_port) +
              "\n";
      if (!s.password.empty()) text += "password = \"" + s.password + "\"\n";
      text += "\n";
    }
    return text;
  }

  // Starts a host on `host.toml` (written from `services` unless `services` is empty and the file exists) and
  // waits until it is logged in at the relay and ready; fills `link_`.
  ChildProcess& start_host(const std::vector<ServiceSpec>& services, bool cli = false, const std::string& extra = "") {
    if (!services.empty()) write_file(host_config_path(), host_config_text(services, extra));
    std::vector<std::string> args{"host", "-c", host_config_path()};
    if (cli) args.push_back("--cli");
    ChildProcess& host = spawn("host#" + std::to_string(++host_starts_), QUILLET_P2P_BIN, args);
    host_ = &host;
    EXPECT_TRUE(host.wait_for_err("房主节点已启动，等待访客连接", READY)) << host.err();
    EXPECT_TRUE(host.wait_for_err("已登录中继", READY)) << host.err();
    const std::string link = log_field(host.err(), "房主分享链接已生成", "invite");
    EXPECT_EQ(link.rfind("quillet://invite/", 0), 0u) << host.err();
    if (!link_.empty()) {
      EXPECT_EQ(link, link_) << "the same key must give the same share link";
    }
    link_ = link;
    return host;
  }
  std::string host_config_path() const { return dir_.file("host.toml"); }

  // Starts a visitor from the share link with its own home directory (credentials) and key file.
  Visitor start_visitor(std::vector<std::string> options, const std::string& name = "visitor") {
    Visitor v;
    v.home = dir_.file("home-" + name);
    v.key_path = dir_.file(name + ".key");
    std::filesystem::create_directories(v.home);
    std::vector<std::string> args{"visitor", link_, "--key-path", v.key_path};
    args.insert(args.end(), options.begin(), options.end());
    v.proc = &spawn(name, QUILLET_P2P_BIN, args, {"HOME=" + v.home});
    return v;
  }

  // The visitor's own EndpointId, from its start log.
  static std::string visitor_id(ChildProcess& visitor) {
    EXPECT_TRUE(visitor.wait_for_err("访客身份已加载", READY)) << visitor.err();
    return log_field(visitor.err(), "访客身份已加载", "endpoint_id");
  }

  // Sends one console line and returns what the console wrote for it, up to and including its next prompt.
  static std::string console(ChildProcess& proc, const std::string& line, const std::string& prompt = "quillet> ",
                             std::chrono::milliseconds limit = READY) {
    const std::size_t from = proc.out().size();
    proc.write_stdin(line + "\n");
    EXPECT_TRUE(proc.wait_for_out(prompt, limit, from)) << "no prompt after: " << line << "\n" << proc.out();
    return proc.out().substr(from);
  }
  static std::string host_console(ChildProcess& host, const std::string& line) {
    return console(host, line, "quillet-host> ");
  }

  static std::string mapping_ready(const char* kind, std::uint16_t local_port) {
    return std::string("自动 ") + kind + " 映射已生效 local=127.0.0.1:" + std::to_string(local_port) + " ";
  }

  TempDir dir_;
  std::string netns_;
  std::uint16_t relay_port_ = 0;
  ChildProcess* relay_ = nullptr;
  ChildProcess* host_ = nullptr;
  std::string link_;
  int host_starts_ = 0;
  std::vector<std::pair<std::string, std::unique_ptr<ChildProcess>>> processes_;
};

}  // namespace e2e
