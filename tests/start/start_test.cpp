// The two role starts, run as the real program: what they log, in which order, and what they leave on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "support/child_process.hpp"

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::TempDir;

namespace {

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string host_config(const TempDir& dir, const std::string& relay = "http://127.0.0.1:9/") {
  return "key_path = \"" + dir.file("host.key") + "\"\nrelay_url = \"" + relay +
         "\"\n\n[[services]]\nname = \"web\"\nprotocol = \"tcp\"\nsource_port = 8080\nlocal_port = 18080\n";
}

TEST(HostStart, LogsStartIdentityLinkAndReadyInOrder) {
  TempDir dir;
  write_file(dir.file("host.toml"), host_config(dir, "HTTP://127.0.0.1:9"));
  ChildProcess host(QUILLET_P2P_BIN, {"host", "-c", dir.file("host.toml")}, {{"NO_COLOR=1"}, dir.path()});
  ASSERT_TRUE(host.wait_for_err("房主节点已启动，等待访客连接", 10s)) << host.err();
  const std::string err = host.err();
  const auto start = err.find("启动私有房主节点 config=" + dir.file("host.toml"));
  const auto identity = err.find("房主身份已加载 endpoint_id=");
  const auto link = err.find("房主分享链接已生成；链接仅包含 EndpointId 和 Relay URL invite=quillet://invite/");
  const auto ready = err.find("房主节点已启动，等待访客连接 endpoint_id=");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(identity, std::string::npos);
  ASSERT_NE(link, std::string::npos);
  EXPECT_LT(start, identity);
  EXPECT_LT(identity, link);
  EXPECT_LT(link, ready);
  // The relay fields show the URL as configured; the share link carries the normalised form.
  EXPECT_NE(err.find("relay=HTTP://127.0.0.1:9"), std::string::npos);
  EXPECT_NE(err.find("services=1"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.file("host.key")));
  host.signal(SIGTERM);
  host.wait_exit(5s);
  // The link is a log line only: nothing on standard output.
  EXPECT_EQ(host.out(), "");
}

#ifdef __linux__
// "Max open files  <soft>  <hard>  files" of a running process.
std::pair<std::string, std::string> open_files_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(HostStart, RaisesItsDescriptorLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  // The child inherits a soft limit of 256, as from a shell with a low `ulimit -n`.
  rlimit low = own;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  TempDir dir;
  write_file(dir.file("host.toml"), host_config(dir));
  ChildProcess host(QUILLET_P2P_BIN, {"host", "-c", dir.file("host.toml")}, {{"NO_COLOR=1"}, dir.path()});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(host.wait_for_err("房主节点已启动，等待访客连接", 10s)) << host.err();
  const auto [soft, hard] = open_files_limits(host.pid());
  EXPECT_NE(soft, "256");
  EXPECT_EQ(soft, hard);
  host.signal(SIGTERM);
  host.wait_exit(5s);
}
#endif

TEST(HostStart, SameKeyGivesTheSameLinkOnEveryStart) {
  TempDir dir;
  write_file(dir.file("host.toml"), host_config(dir));
  auto link_of_one_start = [&] {
    ChildProcess host(QUILLET_P2P_BIN, {"host", "-c", dir.file("host.toml")}, {{"NO_COLOR=1"}, dir.path()});
    EXPECT_TRUE(host.wait_for_err("房主节点已启动", 10s)) << host.err();
    std::string err = host.err();
    auto at = err.find("invite=");
    return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
  };
  std::string first = link_of_one_start();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(link_of_one_start(), first);
}

TEST(HostStart, BadConfigurationLogsNothingAndCreatesNoKey) {
  TempDir dir;
  write_file(dir.file("host.toml"), "udp_session_timeout_secs = 4\n" + host_config(dir));
  ChildProcess host(QUILLET_P2P_BIN, {"host", "-c", dir.file("host.toml")}, {{"NO_COLOR=1"}, dir.path()});
  ASSERT_EQ(host.wait_exit(10s), 1);
  EXPECT_EQ(host.err().rfind("Error: ", 0), 0u) << host.err();
  EXPECT_EQ(host.err().find("启动私有房主节点"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file("host.key")));
}

TEST(HostStart, RelayUrlThatWouldNameAnotherHostIsRefused) {
  TempDir dir;
  // The port is not all digits: read as host "rela" and path "y.example:8443/", its normalised text in the link
  // would have been "https://relay.example:8443/", a host the host never dials.
  write_file(dir.file("host.toml"), host_config(dir, "https://rela:y.example:8443/"));
  ChildProcess host(QUILLET_P2P_BIN, {"host", "-c", dir.file("host.toml")}, {{"NO_COLOR=1"}, dir.path()});
  ASSERT_EQ(host.wait_exit(10s), 1) << host.err();
  EXPECT_EQ(host.err().rfind("Error: ", 0), 0u) << host.err();
  EXPECT_NE(host.err().find("relay_url 非法: https://rela:y.example:8443/"), std::string::npos) << host.err();
  EXPECT_EQ(host.err().find("quillet://invite/"), std::string::npos);
}

TEST(HostStart, WarnFilterHidesTheLink) {
  TempDir dir;
  write_file(dir.file("host.toml"), host_config(dir));
  ChildProcess host(QUILLET_P2P_BIN, {"host", "-c", dir.file("host.toml")},
                    {{"NO_COLOR=1", "QUILLET_LOG=warn"}, dir.path()});
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(host.wait_exit(0ms).has_value()) << host.err();
  EXPECT_EQ(host.err().find("quillet://invite/"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir.file("host.key")));
}

// The key's directory is a tiny file system filled to the brim (in a mount namespace of its own, so nothing outside
// sees it): the first start fails writing the key and must leave nothing there, so that once there is room again
// the next start creates a key instead of failing on an empty one.
TEST(HostStart, FullDiskAtKeyCreationLeavesNothingThatBlocksTheNextStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempDir dir;
  std::filesystem::create_directory(dir.file("keys"));
  write_file(dir.file("host.toml"), "key_path = \"" + dir.file("keys/host.key") +
                                        "\"\nrelay_url = \"http://127.0.0.1:9/\"\n");
  const std::string script = R"(
    mount -t tmpfs -o size=16k tmpfs "$1/keys" || exit 77
    head -c 1000000 /dev/zero > "$1/keys/filler" 2>/dev/null
    "$2" host -c "$1/host.toml" > /dev/null 2> "$1/first.err"
    echo "first exit $?"
    ls -A "$1/keys"
    rm -f "$1/keys/filler"
    "$2" host -c "$1/host.toml" > /dev/null 2> "$1/second.err" &
    pid=$!
    i=0
    while [ $i -lt 100 ] && ! grep -q "房主节点已启动" "$1/second.err"; do sleep 0.1; i=$((i + 1)); done
    kill $pid
    wait $pid
    wc -c < "$1/keys/host.key"
  )";
  ChildProcess run("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", script, "sh", dir.path(),
                                        QUILLET_P2P_BIN},
                   {{"NO_COLOR=1"}, dir.path()});
  const std::optional<int> status = run.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << run.err();
  if (*status == 77) GTEST_SKIP() << "no tmpfs could be mounted here: " << run.err();
  const std::string first = read_text(dir.file("first.err"));
  EXPECT_NE(first.find("写入节点密钥失败: " + dir.file("keys/host.key")), std::string::npos) << first;
  EXPECT_EQ(run.out(), "first exit 1\nfiller\n65\n") << run.err();
  const std::string second = read_text(dir.file("second.err"));
  EXPECT_NE(second.find("房主节点已启动，等待访客连接"), std::string::npos) << second;
}

TEST(VisitorStart, BadShareLinkStopsBeforeAnyLogLineOrFile) {
  TempDir dir;
  ChildProcess visitor(QUILLET_P2P_BIN,
                       {"visitor", "quillet://invite/!!!", "--key-path", dir.file("visitor.key"), "--client-config",
                        dir.file("credentials.toml")},
                       {{"NO_COLOR=1"}, dir.path()});
  ASSERT_EQ(visitor.wait_exit(10s), 1);
  EXPECT_EQ(visitor.err().rfind("Error: ", 0), 0u) << visitor.err();
  EXPECT_EQ(visitor.err().find("导入房主分享链接"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(VisitorStart, MapErrorComesBeforePasswordErrorAndBeforeAnyFile) {
  TempDir dir;
  // A valid link to a host that does not exist: start-up must stop at the option values before using it.
  write_file(dir.file("host.toml"), host_config(dir));
  std::string link;
  {
    ChildProcess host(QUILLET_P2P_BIN, {"host", "-c", dir.file("host.toml")}, {{"NO_COLOR=1"}, dir.path()});
    ASSERT_TRUE(host.wait_for_err("invite=", 10s));
    std::string err = host.err();
    auto at = err.find("invite=") + 7;
    link = err.substr(at, err.find('\n', at) - at);
  }
  ChildProcess visitor(QUILLET_P2P_BIN,
                       {"visitor", link, "--password", "web", "--map", "web=0", "--key-path", dir.file("visitor.key")},
                       {{"NO_COLOR=1"}, dir.path()});
  ASSERT_EQ(visitor.wait_exit(10s), 1);
  EXPECT_NE(visitor.err().find("Error: 端口覆盖中的端口不能为 0: web=0"), std::string::npos) << visitor.err();
  EXPECT_FALSE(std::filesystem::exists(dir.file("visitor.key")));
}

}  // namespace
