// UDP through the real programs under load: a few seconds of packets too large for one datagram, each of which
// crosses the tunnel on a stream of its own both ways, and the mapping must still carry packets afterwards.
#include "e2e/e2e_fixture.hpp"

namespace e2e {
namespace {

class UdpLoad : public E2eTest {};

TEST_F(UdpLoad, StreamCarriedPacketsAtAHighRateLeaveTheMappingWorking) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  UdpEchoServer echo;
  const std::uint16_t echo_local = free_port();
  start_host({{"echo", "udp", echo.port(), echo_local, ""}});
  ASSERT_FALSE(HasFailure());
  Visitor v = start_visitor({"--client-config", dir_.file("credentials.toml")});
  ASSERT_TRUE(v.proc->wait_for_err(mapping_ready("UDP", echo_local), READY)) << v.proc->err();
  ASSERT_TRUE(udp_echo_roundtrip(echo_local, "before the load"));

  // 2000 bytes never fit one datagram on a path of ordinary size. About 10000 packets a second for 4 s: far more
  // streams than the 64 a peer may have open at once, many of them in flight together. Losses are allowed.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to = loopback(echo_local);
  const std::string payload(2000, 'L');
  int echoed = 0;
  char buf[65536];
  for (int i = 0; i < 40'000; ++i) {
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (i % 50 == 49) {
      std::this_thread::sleep_for(5ms);
      while (::recv(fd, buf, sizeof buf, 0) > 0) ++echoed;
    }
  }
  ::close(fd);
  EXPECT_GT(echoed, 0);

  // Every stream must have given its credit back: otherwise the next stream-carried packet in either direction
  // waits for a stream forever, and the whole mapping with it, small packets included.
  EXPECT_TRUE(udp_echo_roundtrip(echo_local, "after the load")) << v.proc->err();
  EXPECT_TRUE(udp_echo_roundtrip(echo_local, std::string(2000, 'a'))) << v.proc->err();
}

}  // namespace
}  // namespace e2e
