// A small world of real processes for fault tests: a relay, a host and visitors started from the built binaries,
// plain TCP servers standing in for the host's services, and transfers whose every byte is checked. Processes can be
// placed in network namespaces; every wait is bounded and every child is killed when its handle goes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/tunnel_fixture.hpp"

namespace faults {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::bound_port;
using test_support::ChildProcess;
using test_support::free_port;
using test_support::read_file;
using test_support::TempDir;
using test_support::v4;
using test_support::write_file;

// Sanitised builds run several times slower; waits stretch with them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SANITIZED = true;
#else
inline constexpr bool SANITIZED = false;
#endif
inline constexpr std::chrono::milliseconds START_WAIT = SANITIZED ? 60s : 30s;

inline std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The value of the last `name=value` field in a log text, up to the next blank or line end.
inline std::string last_field(const std::string& log, const std::string& name) {
  const auto at = log.rfind(" " + name + "=");
  if (at == std::string::npos) return "";
  const auto begin = at + name.size() + 2;
  const auto end = log.find_first_of(" \n", begin);
  return log.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Waits until `done()` holds, polling; false when the limit passed first.
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// ---- namespaces ----

// A socket created inside a network namespace (network namespaces belong to threads, so a short-lived thread enters
// it); the socket stays there whichever thread uses it. An empty name is the test's own namespace.
inline int socket_in(const std::string& netns, int type) {
  if (netns.empty()) return ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int fd = -1;
  std::thread t([&] {
    const int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    if (::setns(ns, CLONE_NEWNET) == 0) fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    ::close(ns);
  });
  t.join();
  return fd;
}

// ---- checked byte streams ----

// The byte at offset `i` of every test stream: a hash, so a lost, repeated or reordered piece cannot line up.
inline std::uint8_t pattern_byte(std::uint64_t i) {
  std::uint64_t z = (i >> 3) + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<std::uint8_t>(z >> ((i & 7) * 8));
}
inline void fill_pattern(std::uint64_t offset, std::uint8_t* out, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) out[k] = pattern_byte(offset + k);
}
inline bool matches_pattern(std::uint64_t offset, const std::uint8_t* in, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k)
    if (in[k] != pattern_byte(offset + k)) return false;
  return true;
}

// One TCP connection carrying pattern bytes: `send` writes the next bytes of the stream, `expect` reads and checks
// the next bytes of the stream coming back. Both directions move together, so an echo never deadlocks on full
// buffers. A step fails after `stall` without any progress.
class CheckedStream {
 public:
  CheckedStream(const std::string& netns, const std::string& ip, std::uint16_t port) {
    fd_ = socket_in(netns, SOCK_STREAM);
    if (fd_ < 0) return;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto a = v4(ip, port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error_ = "connect failed";
      ::close(fd_);
      fd_ = -1;
      return;
    }
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~CheckedStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  CheckedStream(const CheckedStream&) = delete;
  CheckedStream& operator=(const CheckedStream&) = delete;

  bool connected() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  std::uint64_t received() const { return received_; }

  // Sends `send` more bytes and receives `expect` more, checking them; true when both are done.
  bool exchange(std::uint64_t send, std::uint64_t expect, std::chrono::milliseconds stall = 30s) {
    if (fd_ < 0) return false;
    const std::uint64_t send_end = sent_ + send, recv_end = received_ + expect;
    std::vector<std::uint8_t> out(64 * 1024), in(64 * 1024);
    auto last_progress = Clock::now();
    while (sent_ < send_end || received_ < recv_end) {
      pollfd p{fd_, static_cast<short>((sent_ < send_end ? POLLOUT : 0) | (received_ < recv_end ? POLLIN : 0)), 0};
      ::poll(&p, 1, 100);
      bool moved = false;
      if (sent_ < send_end && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), send_end - sent_));
        fill_pattern(sent_.load(), out.data(), n);
        const ssize_t w = ::send(fd_, out.data(), n, MSG_NOSIGNAL);
        if (w > 0) {
          sent_ += static_cast<std::uint64_t>(w);
          moved = true;
        } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          error_ = "send failed at " + std::to_string(sent_.load()) + ": " + std::strerror(errno);
          return false;
        }
      }
      if (received_ < recv_end && (p.revents & (POLLIN | POLLERR | POLLHUP))) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), recv_end - received_));
        const ssize_t r = ::recv(fd_, in.data(), n, 0);
        if (r > 0) {
          if (!matches_pattern(received_.load(), in.data(), static_cast<std::size_t>(r))) {
            error_ = "wrong bytes near offset " + std::to_string(received_.load());
            return false;
          }
          received_ += static_cast<std::uint64_t>(r);
          moved = true;
        } else if (r == 0) {
          error_ = "closed by the peer after " + std::to_string(received_.load()) + " bytes";
          return false;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          error_ = "recv failed at " + std::to_string(received_.load()) + ": " + std::strerror(errno);
          return false;
        }
      }
      if (moved) {
        last_progress = Clock::now();
      } else if (Clock::now() - last_progress > stall) {
        error_ = "stalled: sent " + std::to_string(sent_.load()) + ", received " + std::to_string(received_.load());
        return false;
      }
    }
    return true;
  }

  // Half-closes and waits for the peer's end of stream (nothing more may arrive).
  bool finish(std::chrono::milliseconds limit = 30s) {
    if (fd_ < 0) return false;
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = Clock::now() + limit;
    std::uint8_t b[256];
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 100);
      const ssize_t r = ::recv(fd_, b, sizeof b, 0);
      if (r == 0) return true;
      if (r > 0) {
        error_ = "unexpected bytes after the stream";
        return false;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    }
    error_ = "no end of stream";
    return false;
  }

 private:
  int fd_ = -1;
  // Read by other threads while a transfer runs (progress); written by the one thread that transfers.
  std::atomic<std::uint64_t> sent_{0}, received_{0};
  std::string error_;
};

// A TCP service in the test process. Echo returns every byte; Source sends `source_bytes` of the pattern and closes;
// Sink checks that it receives exactly the pattern until the peer closes, and counts the good streams.
class TcpService {
 public:
  enum class Mode { Echo, Source, Sink };

  explicit TcpService(Mode mode, const std::string& netns = "", std::uint64_t source_bytes = 0)
      : mode_(mode), source_bytes_(source_bytes) {
    fd_ = socket_in(netns, SOCK_STREAM);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = v4("127.0.0.1", 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 512) != 0) return;
    port_ = bound_port(fd_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TcpService() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  TcpService(const TcpService&) = delete;
  TcpService& operator=(const TcpService&) = delete;

  std::uint16_t port() const { return port_; }
  int good_sinks() const { return good_sinks_; }
  int bad_streams() const { return bad_streams_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  // Every connection ends on its own: by its peer, by an error, or after a minute without traffic.
  void serve(int c) {
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint64_t offset = 0;
    int idle = 0;
    bool good = true;
    while (!stop_ && idle < 60) {
      if (mode_ == Mode::Source) {
        if (offset >= source_bytes_) break;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), source_bytes_ - offset));
        fill_pattern(offset, buf.data(), n);
        const ssize_t w = ::send(c, buf.data(), n, MSG_NOSIGNAL);
        if (w > 0) {
          offset += static_cast<std::uint64_t>(w);
          idle = 0;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          ++idle;
        } else {
          good = false;
          break;
        }
        continue;
      }
      const ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
      if (r == 0) break;
      if (r < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          ++idle;
          continue;
        }
        good = false;
        break;
      }
      idle = 0;
      if (mode_ == Mode::Sink) {
        if (!matches_pattern(offset, buf.data(), static_cast<std::size_t>(r))) good = false;
        offset += static_cast<std::uint64_t>(r);
        continue;
      }
      std::size_t done = 0;
      while (done < static_cast<std::size_t>(r) && !stop_) {
        const ssize_t w = ::send(c, buf.data() + done, static_cast<std::size_t>(r) - done, MSG_NOSIGNAL);
        if (w > 0) done += static_cast<std::size_t>(w);
        else if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      }
    }
    if (mode_ == Mode::Sink && good && offset == sink_expect_) ++good_sinks_;
    if (!good) ++bad_streams_;
    ::close(c);
  }

 public:
  // What a Sink stream must amount to, to count as good.
  void expect_sink_bytes(std::uint64_t n) { sink_expect_ = n; }

 private:
  Mode mode_;
  std::uint64_t source_bytes_ = 0;
  std::atomic<std::uint64_t> sink_expect_{0};
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> good_sinks_{0}, bad_streams_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;  // touched by the acceptor thread only, joined after it
};

// ---- the programs ----

// Runs a program, optionally inside a network namespace (`ip netns exec` replaces itself with the program, so
// signals reach the program itself).
inline std::unique_ptr<ChildProcess> spawn(const std::string& netns, const std::string& program,
                                           std::vector<std::string> args, const std::string& cwd,
                                           std::vector<std::string> env = {}) {
  env.push_back("NO_COLOR=1");
  auto command = test_support::in_netns(netns, program, std::move(args));
  return std::make_unique<ChildProcess>(command.program, command.args, ChildProcess::Options{env, cwd});
}

inline std::unique_ptr<ChildProcess> start_relay(const std::string& listen, const std::string& cwd,
                                                 const std::string& netns = "",
                                                 std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--listen", listen};
  args.insert(args.end(), extra.begin(), extra.end());
  auto relay = spawn(netns, QUILLET_RELAY_BIN, args, cwd);
  if (!relay->wait_for_err("中继服务已启动", START_WAIT)) return nullptr;
  return relay;
}

struct ServiceLine {
  std::string name;
  std::uint16_t source_port;
  std::string protocol = "tcp";
};

inline std::string host_config_text(const TempDir& dir, const std::string& relay_url,
                                    const std::vector<ServiceLine>& services) {
  std::string text = "key_path = \"" + dir.file("host.key") + "\"\nrelay_url = \"" + relay_url + "\"\n";
  for (const auto& s : services) {
    text += "\n[[services]]\nname = \"" + s.name + "\"\nprotocol = \"" + s.protocol +
            "\"\nsource_port = " + std::to_string(s.source_port) + "\nlocal_port = " + std::to_string(s.source_port) +
            "\n";
  }
  return text;
}

// A started host and its share link.
struct Host {
  std::unique_ptr<ChildProcess> process;
  std::string link;
};

inline Host start_host(const TempDir& dir, const std::string& config_path, bool cli, const std::string& netns = "") {
  std::vector<std::string> args{"host", "-c", config_path};
  if (cli) args.push_back("--cli");
  Host h;
  h.process = spawn(netns, QUILLET_P2P_BIN, args, dir.path());
  if (!h.process->wait_for_err("房主节点已启动，等待访客连接", START_WAIT)) return h;
  h.link = last_field(h.process->err(), "invite");
  return h;
}

// A visitor mapping every service; `maps` are NAME=PORT overrides. Ready once the TCP mapping listens.
inline std::unique_ptr<ChildProcess> start_visitor(const TempDir& dir, const std::string& name, const std::string& link,
                                                   const std::vector<std::string>& maps,
                                                   const std::string& netns = "") {
  std::vector<std::string> args{"visitor", link, "--key-path", dir.file(name + ".key"), "--client-config",
                                dir.file(name + "-credentials.toml")};
  for (const auto& m : maps) {
    args.push_back("--map");
    args.push_back(m);
  }
  return spawn(netns, QUILLET_P2P_BIN, args, dir.path());
}

}  // namespace faults
