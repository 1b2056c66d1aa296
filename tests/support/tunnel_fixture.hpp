// Pieces shared by the tests that run the real programs: IPv4 addresses and free ports on loopback, whole-file
// reads and writes, and starting a program inside a network namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_support {

inline sockaddr_in v4(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

inline sockaddr_in loopback(std::uint16_t port) { return v4("127.0.0.1", port); }

inline std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port on 127.0.0.1 that is free for TCP and UDP at this moment (the relay listens on both), found by binding it:
// the kernel's pick, so tests running in parallel get different ones.
inline std::uint16_t free_port() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    std::uint16_t port = 0;
    if (::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port = bound_port(t);
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in b = loopback(port);
    const bool udp_free = port != 0 && ::bind(u, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    ::close(u);
    ::close(t);
    if (udp_free) return port;
  }
  return 0;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What to run for `program args` inside a network namespace: `ip netns exec` replaces itself with the program, so
// signals sent to the child reach the program itself. An empty name runs the program as it is.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

inline Command in_netns(const std::string& netns, const std::string& program, std::vector<std::string> args) {
  if (netns.empty()) return {program, std::move(args)};
  args.insert(args.begin(), {"netns", "exec", netns, program});
  return {"/usr/sbin/ip", std::move(args)};
}

}  // namespace test_support
