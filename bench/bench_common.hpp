// Small helpers shared by the load generators: option parsing, loopback addresses, clocks and percentiles.
// The generators use plain POSIX sockets and threads so that they build and run without any of the tool's
// libraries: the baselines must stay measurable while the tool itself is still being finished.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillet::bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  std::exit(1);
}

[[noreturn]] inline void die_errno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

// "--name value" pairs after the mode word; every option takes a value.
class Options {
 public:
  Options(int argc, char** argv, int first, std::vector<std::string> known) {
    for (int i = first; i < argc; ++i) {
      std::string key = argv[i];
      if (key.rfind("--", 0) != 0 || std::find(known.begin(), known.end(), key.substr(2)) == known.end())
        die("unknown option " + key);
      if (i + 1 >= argc) die("option " + key + " needs a value");
      values_[key.substr(2)] = argv[++i];
    }
  }

  std::string text(const std::string& name, const std::string& fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }

  std::optional<std::string> maybe(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

  double number(const std::string& name, double fallback) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    char* end = nullptr;
    double v = std::strtod(it->second.c_str(), &end);
    if (end == it->second.c_str() || *end != '\0' || v < 0) die("--" + name + " needs a non-negative number");
    return v;
  }

  std::uint64_t count(const std::string& name, std::uint64_t fallback) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    char* end = nullptr;
    unsigned long long v = std::strtoull(it->second.c_str(), &end, 10);
    if (end == it->second.c_str() || *end != '\0') die("--" + name + " needs a whole number");
    return v;
  }

 private:
  std::map<std::string, std::string> values_;
};

// Only IPv4 loopback addresses are accepted: every byte of a benchmark stays on this machine.
inline sockaddr_in loopback_address(const std::string& host_port) {
  auto colon = host_port.rfind(':');
  if (colon == std::string::npos) die("address needs HOST:PORT: " + host_port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &sa.sin_addr) != 1)
    die("not an IPv4 address: " + host_port);
  if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127) die("only 127.0.0.0/8 addresses are allowed: " + host_port);
  char* end = nullptr;
  unsigned long port = std::strtoul(host_port.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port > 65535) die("bad port in " + host_port);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  return sa;
}

inline std::uint16_t bound_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) die_errno("getsockname");
  return ntohs(sa.sin_port);
}

// The harness reads the first stdout line of a server to learn its port.
inline void announce_port(std::uint16_t port) {
  std::printf("port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
}

inline void set_timeouts(int fd, double seconds) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline void set_buffers(int fd, int bytes) {
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Nearest-rank percentile of an already sorted sample.
inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

}  // namespace quillet::bench
