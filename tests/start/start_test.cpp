// The two role starts, run as the real program: what they log, in which order, and what they leave on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/child_process.hpp"

using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::TempDir;

namespace {

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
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
