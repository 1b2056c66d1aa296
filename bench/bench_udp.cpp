// UDP load generator and echo server for the benchmark harness.
//
//   bench_udp echo  [--listen 127.0.0.1:0]
//   bench_udp blast --connect ADDR [--size 64] [--rate 20000] [--seconds 2] [--drain-ms 1000]
//
// The blaster offers datagrams at a fixed rate (packets per second) and counts the echoes that come back, so
// loss covers both directions of the path. Each datagram carries its sequence number and send time, which gives
// duplicates and the round-trip time as well. It prints one line of key=value results.
#include <poll.h>

#include <atomic>
#include <thread>

#include "bench_common.hpp"

namespace qb = quillet::bench;

namespace {

constexpr int kSocketBuffer = 4 * 1024 * 1024;
constexpr std::size_t kHeader = 16;  // sequence number and send time, both 8 bytes

void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

int udp_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) qb::die_errno("socket");
  qb::set_buffers(fd, kSocketBuffer);
  return fd;
}

[[noreturn]] void run_echo(const qb::Options& opts) {
  sockaddr_in sa = qb::loopback_address(opts.text("listen", "127.0.0.1:0"));
  int fd = udp_socket();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) qb::die_errno("bind");
  qb::announce_port(qb::bound_port(fd));
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

int run_blast(const qb::Options& opts) {
  sockaddr_in sa = qb::loopback_address(opts.text("connect", ""));
  auto size = static_cast<std::size_t>(opts.count("size", 64));
  if (size < kHeader || size > 65507) qb::die("--size must be between 16 and 65507");
  double rate = opts.number("rate", 20000);
  double seconds = opts.number("seconds", 2);
  auto drain = std::chrono::milliseconds(opts.count("drain-ms", 1000));
  if (rate <= 0 || seconds <= 0) qb::die("--rate and --seconds must be positive");
  auto planned = static_cast<std::uint64_t>(rate * seconds);

  int fd = udp_socket();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) qb::die_errno("connect");

  std::vector<std::uint8_t> seen(planned, 0);
  std::vector<double> rtts;
  rtts.reserve(planned);
  std::uint64_t received = 0, duplicates = 0, foreign = 0;
  std::atomic<bool> sending_done{false};
  std::atomic<std::int64_t> stop_at_ns{0};

  std::thread receiver([&] {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      if (sending_done.load() && qb::now_ns() >= stop_at_ns.load()) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < static_cast<ssize_t>(kHeader)) {
        if (n >= 0) ++foreign;
        continue;
      }
      std::uint64_t seq = get64(buf.data());
      if (seq >= planned || static_cast<std::size_t>(n) != size) {
        ++foreign;
        continue;
      }
      if (seen[seq]) {
        ++duplicates;
        continue;
      }
      seen[seq] = 1;
      ++received;
      rtts.push_back(static_cast<double>(qb::now_ns() - static_cast<std::int64_t>(get64(buf.data() + 8))) / 1e3);
    }
  });

  std::vector<std::uint8_t> out(size, 0x5a);
  std::uint64_t sent = 0, send_errors = 0;
  auto start = qb::Clock::now();
  // Paced by the clock: every wake-up sends what is due by now, so a late wake-up catches up instead of lowering
  // the offered rate. The achieved rate is reported next to the planned one.
  while (sent < planned) {
    auto due = static_cast<std::uint64_t>(qb::seconds_since(start) * rate);
    due = std::min(due, planned);
    while (sent < due) {
      put64(out.data(), sent);
      put64(out.data() + 8, static_cast<std::uint64_t>(qb::now_ns()));
      if (::send(fd, out.data(), size, 0) != static_cast<ssize_t>(size)) ++send_errors;
      ++sent;
    }
    if (qb::seconds_since(start) > seconds * 3 + 5) break;  // a starved sender must not run on forever
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  double send_secs = qb::seconds_since(start);
  stop_at_ns = qb::now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(drain).count();
  sending_done = true;
  receiver.join();
  ::close(fd);

  std::sort(rtts.begin(), rtts.end());
  double loss = sent == 0 ? 0 : 100.0 * static_cast<double>(sent - received) / static_cast<double>(sent);
  std::printf(
      "size=%zu offered_pps=%.0f sent=%llu send_errors=%llu sent_pps=%.0f received=%llu delivered_pps=%.0f "
      "loss_pct=%.3f duplicates=%llu foreign=%llu rtt_p50_us=%.1f rtt_p99_us=%.1f\n",
      size, rate, static_cast<unsigned long long>(sent), static_cast<unsigned long long>(send_errors),
      static_cast<double>(sent) / send_secs, static_cast<unsigned long long>(received),
      static_cast<double>(received) / send_secs, loss, static_cast<unsigned long long>(duplicates),
      static_cast<unsigned long long>(foreign), qb::percentile(rtts, 50), qb::percentile(rtts, 99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "echo") run_echo(qb::Options(argc, argv, 2, {"listen"}));
  if (mode == "blast") return run_blast(qb::Options(argc, argv, 2, {"connect", "size", "rate", "seconds", "drain-ms"}));
  std::fprintf(stderr, "usage: bench_udp echo [--listen ADDR] | blast --connect ADDR [--size N] [--rate PPS] [--seconds S]\n");
  return 2;
}
