// A tunnel across a link that loses 5 % of its packets in each direction (two network namespaces made by
// tests/faults/lossy-link.sh): relay, host and the host's services on one side, the visitor on the other. TCP
// transfers both ways must complete with every byte right; the throughput is printed, not judged.
//
// Needs root, `ip netns` and nftables; skipped otherwise. The namespaces are removed when the test ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "faults/fault_fixture.hpp"

namespace faults {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
// QUILLET_FAULT_LOSS_PERCENT=N runs the same transfers at another loss rate (0 gives a baseline to compare with).
const int LOSS_PERCENT = [] {
  const char* v = std::getenv("QUILLET_FAULT_LOSS_PERCENT");
  return v ? std::clamp(std::atoi(v), 0, 50) : 5;
}();

const std::string LINK = std::string(QUILLET_TEST_DATA) + "/../faults/lossy-link.sh";

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::string sh_out(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

// The two namespaces, removed on every way out of the test.
class LossyLink {
 public:
  LossyLink() : prefix_("qf" + std::to_string(::getpid())) {
    up_ = sh(LINK + " up " + prefix_ + " " + std::to_string(LOSS_PERCENT)) == 0;
  }
  ~LossyLink() { sh(LINK + " down " + prefix_); }
  bool up() const { return up_; }
  std::string a() const { return prefix_ + "-a"; }
  std::string b() const { return prefix_ + "-b"; }
  std::string stats() const { return sh_out(LINK + " stats " + prefix_); }

 private:
  std::string prefix_;
  bool up_ = false;
};

double mib_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / MiB / std::chrono::duration<double>(d).count();
}

TEST(LossyLink, TransfersCompleteIntactAtFivePercentLoss) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  if (sh("{ command -v ip && command -v nft; }") != 0) GTEST_SKIP() << "needs ip and nft";
  LossyLink link;
  if (!link.up()) GTEST_SKIP() << "could not build the lossy namespace link (ip netns / nftables numgen missing?)";

  TempDir dir;
  constexpr std::uint64_t SIZE = 32 * MiB;
  TcpService source(TcpService::Mode::Source, link.a(), SIZE);
  TcpService sink(TcpService::Mode::Sink, link.a());
  sink.expect_sink_bytes(SIZE);
  ASSERT_NE(source.port(), 0);
  ASSERT_NE(sink.port(), 0);

  auto relay = start_relay("10.77.0.1:3340", dir.path(), link.a());
  ASSERT_TRUE(relay) << "relay did not start in " << link.a();
  write_file(dir.file("host.toml"), host_config_text(dir, "http://10.77.0.1:3340/",
                                                     {{"down", source.port()}, {"up", sink.port()}}));
  auto host = start_host(dir, dir.file("host.toml"), /*cli=*/false, link.a());
  ASSERT_FALSE(host.link.empty()) << host.process->err();

  auto visitor = start_visitor(dir, "visitor", host.link, {"down=20001", "up=20002"}, link.b());
  ASSERT_TRUE(wait_until([&] { return count(visitor->err(), "自动 TCP 映射已生效") >= 2; }, 2 * START_WAIT))
      << visitor->err();
  ASSERT_TRUE(visitor->wait_for_err("P2P 直连路径已建立", START_WAIT)) << visitor->err();

  // Host to visitor.
  {
    CheckedStream s(link.b(), "127.0.0.1", 20001);
    ASSERT_TRUE(s.connected()) << s.error();
    const auto t0 = Clock::now();
    ASSERT_TRUE(s.exchange(0, SIZE, 60s)) << s.error() << "\n" << visitor->err();
    const auto took = Clock::now() - t0;
    EXPECT_TRUE(s.finish()) << s.error();
    std::printf("%d%% loss, host to visitor: %llu MiB in %.2f s = %.2f MiB/s\n", LOSS_PERCENT,
                static_cast<unsigned long long>(SIZE / MiB), std::chrono::duration<double>(took).count(),
                mib_per_s(SIZE, took));
  }
  // Visitor to host: the service checks every byte and counts the streams that were complete and right.
  {
    CheckedStream s(link.b(), "127.0.0.1", 20002);
    ASSERT_TRUE(s.connected()) << s.error();
    const auto t0 = Clock::now();
    ASSERT_TRUE(s.exchange(SIZE, 0, 60s)) << s.error();
    EXPECT_TRUE(s.finish()) << s.error();
    ASSERT_TRUE(wait_until([&] { return sink.good_sinks() + sink.bad_streams() >= 1; }, 60s));
    const auto took = Clock::now() - t0;
    EXPECT_EQ(sink.good_sinks(), 1);
    std::printf("%d%% loss, visitor to host: %llu MiB in %.2f s = %.2f MiB/s\n", LOSS_PERCENT,
                static_cast<unsigned long long>(SIZE / MiB), std::chrono::duration<double>(took).count(),
                mib_per_s(SIZE, took));
  }
  EXPECT_EQ(source.bad_streams(), 0);
  EXPECT_EQ(sink.bad_streams(), 0);
  // The link really lost packets: "<ns> <seen> <dropped>" per receiving end.
  std::printf("lossy link counters (namespace, packets seen, dropped):\n%s", link.stats().c_str());
  EXPECT_FALSE(host.process->wait_exit(0ms).has_value());
  EXPECT_FALSE(visitor->wait_exit(0ms).has_value());
}

}  // namespace
}  // namespace faults
