// A host whose UDP port is flooded with replayed client Initials from many loopback addresses, before anyone has
// authenticated: visitors started from the share link still get their pages.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "e2e/e2e_fixture.hpp"
#include "protocol/protocol.hpp"
#include "tests/vesk/initials.hpp"

namespace e2e {
namespace {

class HandshakeFlood : public E2eTest {};

// The port of the IPv4 UDP socket process `pid` holds (the host's endpoint socket); 0 when there is none.
std::uint16_t udp4_port_of(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream udp("/proc/" + std::to_string(pid) + "/net/udp");
  std::string line;
  std::getline(udp, line);  // the heading
  while (std::getline(udp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (inodes.contains(inode))
      return static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return 0;
}

TEST_F(HandshakeFlood, VisitorsGetInWhileTheHostsPortIsFloodedWithInitials) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  HttpServer web("web");
  ChildProcess& host = start_host({{"web", "tcp", web.port(), free_port(), ""}});
  ASSERT_FALSE(HasFailure());
  const std::uint16_t host_port = udp4_port_of(host.pid());
  ASSERT_NE(host_port, 0) << "no UDP socket found for the host";

  vesk::test::LoopbackSources sources;
  ASSERT_EQ(sources.fds.size(), vesk::test::Flood::SOURCES);
  // Initials a real visitor would send: the host's handshake goes on past them instead of ending at the first.
  vesk::test::Flood flood(vesk::test::forge_initials(3000, std::string(quillet::protocol::TUNNEL_ALPN)),
                          [&](std::size_t i, const auto& pkt) { sources.send(i, pkt, host_port); });
  for (int k = 1; k <= 3; ++k) {
    // A second of flood first: more than the host could ever hold half-open.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (flood.sent() < 500u * static_cast<unsigned>(k) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    const std::uint16_t local = free_port();
    const std::string name = "visitor" + std::to_string(k);
    const auto start = std::chrono::steady_clock::now();
    Visitor v = start_visitor({"--map", "web=" + std::to_string(local), "--client-config", dir_.file(name + ".toml")},
                              name);
    ASSERT_TRUE(v.proc->wait_for_err(mapping_ready("TCP", local), READY)) << v.proc->err();
    auto page = http_get_eventually(local, "/index.html", 20s);
    ASSERT_TRUE(page.has_value()) << name;
    std::cout << "[ flood    ] " << name << " had its page "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms after its start, " << flood.sent() << " Initials sent\n";
    EXPECT_EQ(*page, "web:/index.html");
    v.proc->signal(SIGTERM);
    v.proc->wait_exit(10s);
  }
  flood.stop();
}

}  // namespace
}  // namespace e2e
