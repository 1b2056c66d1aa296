// The host console driven through its real input: lines go into a pipe, the output comes out of another, and the
// configuration file is checked before and after.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "config/host_config.hpp"
#include "fake_peer.hpp"
#include "peer/host_console.hpp"
#include "peer/host_registry.hpp"

namespace quillet::peer {
namespace {

namespace asio = boost::asio;
using hostfakes::FakeConn;
using hostfakes::test_id;

const bool kPipeSignalsIgnored = (::signal(SIGPIPE, SIG_IGN), true);

const std::string kPrompt = "quillet-host> ";

const std::string kConfig =
    "# Host configuration for the console tests\n"
    "relay_url = \"http://127.0.0.1:3340/\"   # the relay\n"
    "local_target_host = \"127.0.0.1\"\n"
    "\n"
    "# who may come in\n"
    "allowed_visitors = []\n"
    "blocked_visitors = []\n"
    "\n"
    "[[services]]\n"
    "# the web server\n"
    "name = \"web\"\n"
    "protocol = \"tcp\"\n"
    "source_port = 8080\n"
    "local_port = 18080\n"
    "\n"
    "[[services]]\n"
    "name = \"dns\"\n"
    "protocol = \"udp\"\n"
    "source_port = 53\n"
    "local_port = 5353\n"
    "password = \"pw\"\n";

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

struct ConsoleRun {
  std::string output;
  util::Result<void> result;
};

class HostConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quillet-host-console-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    path = dir / "host.toml";
    write_file(path, kConfig);
    auto config = config::load_host_config(path);
    ASSERT_TRUE(config) << config.error().full();
    state = *build_host_state(*config);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  HostConsole console() {
    return HostConsole([] { return HostIdentityView{test_id(200), vesk::RelayStatus{false, std::string("refused")}}; },
                       "http://127.0.0.1:3340/", state, path);
  }

  // Feeds `input` (then the end of input unless `keep_open`) and collects everything the console writes.
  ConsoleRun run(const std::string& input, bool close_output_early = false) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < input.size()) {
        auto n = ::write(in[1], input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(in[1]);
    });
    std::string output;
    if (close_output_early) ::close(out[0]);
    std::thread reader([&] {
      if (close_output_early) return;
      char buf[4096];
      for (;;) {
        auto n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        output.append(buf, static_cast<std::size_t>(n));
      }
      ::close(out[0]);
    });
    auto result = quillet::test::run(ctx, run_host_console(console(), ConsoleFds{in[0], out[1]}), 2);
    ::close(out[1]);
    ::close(in[0]);
    writer.join();
    reader.join();
    return ConsoleRun{output, result};
  }

  std::shared_ptr<FakeConn> connect(std::uint8_t visitor, std::vector<std::string> services) {
    auto conn = std::make_shared<FakeConn>(test_id(visitor));
    regs.push_back(std::make_unique<ConnectionRegistration>(
        register_connection(state.connections, test_id(visitor), peer_connection_handle(conn))));
    regs.back()->authorized_services->write([&](auto& s) { s.insert(services.begin(), services.end()); });
    regs.back()->direct_ready->store(true);
    return conn;
  }

  // The help, then one prompt and answer per line, then the prompt at which input ended (or `quit` was read).
  std::string session(std::initializer_list<std::string> answers) {
    std::string out(HOST_HELP_TEXT);
    for (const auto& a : answers) out += kPrompt + a;
    return out + kPrompt;
  }

  asio::io_context ctx;
  hostfakes::LogCapture logs;
  std::filesystem::path dir, path;
  HostState state;
  std::vector<std::unique_ptr<ConnectionRegistration>> regs;
};

TEST_F(HostConsoleTest, EndOfInputAtOnce) {
  auto r = run("");
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.output, std::string(HOST_HELP_TEXT) + kPrompt);
}

TEST_F(HostConsoleTest, ReadOnlyCommandsAndParseErrors) {
  auto r = run("\n   \nbogus\nadd web udp 70000\nls\nstatus\nusers\naccess\nhelp\nquit\nls\n");
  ASSERT_TRUE(r.result) << r.result.error().full();
  const std::string ls =
      "NAME\tPROTOCOL\tSOURCE\tLOCAL\tPASSWORD\nweb\tTCP\t8080\t18080\tnone\ndns\tUDP\t53\t5353\trequired\n";
  const std::string status = "房主 EndpointId: " + test_id(200).to_string() +
                             "\nRelay: http://127.0.0.1:3340/\nRelay 状态: 未连接（refused）\n服务数量: 2\n"
                             "房主连接: 0 / 1024（P2P 直连 0, Relay 0, 等待直连 0）\n房主 UDP 会话: 0 / 1024\n"
                             "允许名单: 0（0 表示不限制）\n黑名单: 0\n";
  EXPECT_EQ(r.output, session({"", "", "错误: 未知命令: bogus，输入 help 查看可用命令\n", "错误: 目标端口非法: 70000\n",
                               ls, status,
                               "ID\tENDPOINT\tMODE\tSERVICES\n\n连接统计: 总计 0, P2P 直连 0, Relay 0, 等待直连 0\n",
                               "允许名单（为空时允许所有未拉黑访客）:\n  (空)\n黑名单:\n  (空)\n",
                               std::string(HOST_HELP_TEXT)}));
  EXPECT_EQ(read_file(path), kConfig) << "nothing was written";
}

TEST_F(HostConsoleTest, AddAndRemoveWriteBackKeepingComments) {
  auto web = connect(1, {"web"});
  auto both = connect(2, {"dns", "web"});
  auto other = connect(3, {"dns"});
  const std::string p = path.string();
  auto r = run("add ssh tcp 22\n"
               "add game both 7777 17777 secret pw\n"
               "add game both 7777 17777 s3cret\n"
               "add ssh udp 23\n"
               "add voice udp 4000 - \n"
               "remove nothere\n"
               "remove web\n"
               "ls\n");
  ASSERT_TRUE(r.result) << r.result.error().full();
  EXPECT_EQ(r.output,
            session({"已创建服务 ssh (TCP 22 -> 22, 无密码)，已写回配置 " + p + "\n",
                     "错误: 用法: add <服务> <tcp|udp|both> <目标端口> [推荐本地端口|-] [密码]\n",
                     "已创建服务 game (Both 7777 -> 17777, 需要密码)，已写回配置 " + p + "\n",
                     "错误: 服务已存在: ssh\n",
                     "已创建服务 voice (UDP 4000 -> 4000, 无密码)，已写回配置 " + p + "\n",
                     "错误: 服务不存在: nothere\n",
                     "已移除服务 web，清退 2 个连接中的访客，已写回配置 " + p + "\n",
                     "NAME\tPROTOCOL\tSOURCE\tLOCAL\tPASSWORD\ndns\tUDP\t53\t5353\trequired\nssh\tTCP\t22\t22\tnone\n"
                     "game\tBoth\t7777\t17777\trequired\nvoice\tUDP\t4000\t4000\tnone\n"}))
      << r.output;
  EXPECT_EQ(web->close_text(), "service access revoked by host");
  EXPECT_EQ(both->close_text(), "service access revoked by host");
  EXPECT_FALSE(other->is_closed());

  const std::string text = read_file(path);
  EXPECT_NE(text.find("# Host configuration for the console tests\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# the relay"), std::string::npos);
  EXPECT_NE(text.find("# who may come in\n"), std::string::npos);
  auto back = config::load_host_config(path);
  ASSERT_TRUE(back) << back.error().full();
  ASSERT_EQ(back->services.size(), 4u);
  EXPECT_EQ(back->services[0], (config::ServiceConfig{"dns", protocol::ServiceProtocol::Udp, 53, 5353, "pw"}));
  EXPECT_EQ(back->services[1], (config::ServiceConfig{"ssh", protocol::ServiceProtocol::Tcp, 22, 22, std::nullopt}));
  EXPECT_EQ(back->services[2], (config::ServiceConfig{"game", protocol::ServiceProtocol::Both, 7777, 17777, "s3cret"}));
  EXPECT_EQ(back->services[3], (config::ServiceConfig{"voice", protocol::ServiceProtocol::Udp, 4000, 4000,
                                                      std::nullopt}));
  // The running state follows the file.
  EXPECT_EQ(service_descriptors(state).size(), 4u);
  EXPECT_EQ(*services_snapshot(state)[2].password, "s3cret");
}

TEST_F(HostConsoleTest, Kicks) {
  auto a1 = connect(1, {"web"});
  auto a2 = connect(1, {});
  auto b = connect(2, {"dns"});
  const auto id1 = test_id(1).to_string();
  auto r = run("kick nothere\nkick web\nkick dns\nkick dns\nkick-id 42\nkick-id 3\nkick-endpoint " + id1 +
               "\nkick-endpoint " + id1 + "\nusers\n");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.output, session({"错误: 服务不存在: nothere\n", "已清退服务 web 的 1 个连接中的访客\n",
                               "已清退服务 dns 的 1 个连接中的访客\n", "已清退服务 dns 的 0 个连接中的访客\n",
                               "错误: 未找到连接 ID: 42\n", "错误: 未找到连接 ID: 3\n",
                               "已清退访客 " + id1 + " 的 1 个连接\n", "已清退访客 " + id1 + " 的 0 个连接\n",
                               "ID\tENDPOINT\tMODE\tSERVICES\n\n连接统计: 总计 0, P2P 直连 0, Relay 0, 等待直连 0\n"}));
  EXPECT_EQ(a1->close_text(), "service access revoked by host");
  EXPECT_EQ(a2->close_text(), "kicked by host");
  EXPECT_EQ(b->close_text(), "service access revoked by host");
}

TEST_F(HostConsoleTest, KickIdAndUsersTable) {
  auto a = connect(1, {"web", "dns"});
  auto b = connect(2, {});
  regs[1]->direct_ready->store(false);
  const auto id1 = test_id(1).to_string();
  const auto id2 = test_id(2).to_string();
  auto r = run("users\nkick-id 2\nusers\n");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.output, session({"ID\tENDPOINT\tMODE\tSERVICES\n1\t" + id1 + "\tP2P 直连\tdns,web\n2\t" + id2 +
                                   "\t等待直连\t-\n\n连接统计: 总计 2, P2P 直连 1, Relay 0, 等待直连 1\n",
                               "已清退连接 ID 2（访客 " + id2 + "）\n",
                               "ID\tENDPOINT\tMODE\tSERVICES\n1\t" + id1 +
                                   "\tP2P 直连\tdns,web\n\n连接统计: 总计 1, P2P 直连 1, Relay 0, 等待直连 0\n"}));
  EXPECT_EQ(b->close_text(), "kicked by host");
  EXPECT_FALSE(a->is_closed());
}

TEST_F(HostConsoleTest, AccessListEdits) {
  const std::string p = path.string();
  const auto id1 = test_id(1).to_string();
  const auto id2 = test_id(2).to_string();
  const auto id3 = test_id(3).to_string();
  auto v3 = connect(3, {});
  auto r = run("block " + id3 + "\naccess\nallow " + id3 + "\nallow " + id3 + "\nunallow " + id3 + "\nunblock " +
               id3 + "\nblock " + id2 + "\nunblock " + id2 + "\naccess\n");
  ASSERT_TRUE(r.result) << r.result.error().full();
  EXPECT_EQ(r.output,
            session({"已将访客 " + id3 + " 加入黑名单，清退 1 个连接，已写回配置 " + p + "\n",
                     "允许名单（为空时允许所有未拉黑访客）:\n  (空)\n黑名单:\n  " + id3 + "\n",
                     "已将访客 " + id3 + " 加入允许名单，已写回配置 " + p + "\n",
                     "已将访客 " + id3 + " 加入允许名单，已写回配置 " + p + "\n",
                     "已将访客 " + id3 + " 移出允许名单，清退 0 个连接，已写回配置 " + p + "\n",
                     "已将访客 " + id3 + " 移出黑名单，已写回配置 " + p + "\n",
                     "已将访客 " + id2 + " 加入黑名单，清退 0 个连接，已写回配置 " + p + "\n",
                     "已将访客 " + id2 + " 移出黑名单，已写回配置 " + p + "\n",
                     "允许名单（为空时允许所有未拉黑访客）:\n  (空)\n黑名单:\n  (空)\n"}))
      << r.output;
  EXPECT_EQ(v3->close_text(), "kicked by host");
  // Comments elsewhere stay (those directly above a rewritten list key go with it, by the file format's rule).
  const std::string text = read_file(path);
  EXPECT_NE(text.find("# Host configuration for the console tests\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# the web server\n"), std::string::npos) << text;
  auto back = config::load_host_config(path);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->allowed_visitors.empty());
  EXPECT_TRUE(back->blocked_visitors.empty());

  // The lists on disk are sorted by text, whatever order they were added in.
  r = run("allow " + id1 + "\nallow " + id2 + "\nallow " + id3 + "\nblock " + id3 + "\n");
  ASSERT_TRUE(r.result);
  back = config::load_host_config(path);
  ASSERT_TRUE(back);
  std::vector<std::string> allowed;
  for (const auto& id : back->allowed_visitors) allowed.push_back(id.to_string());
  auto sorted = allowed;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(allowed, sorted);
  EXPECT_EQ(allowed.size(), 2u);
  ASSERT_EQ(back->blocked_visitors.size(), 1u);
  EXPECT_EQ(back->blocked_visitors[0], test_id(3));
}

TEST_F(HostConsoleTest, UnallowEvictsOnlyWhoIsNoLongerAdmitted) {
  const auto id1 = test_id(1).to_string();
  const auto id2 = test_id(2).to_string();
  // The host starts with both on its allow list.
  std::string text = kConfig;
  text.replace(text.find("allowed_visitors = []"), 21, "allowed_visitors = [\"" + id1 + "\", \"" + id2 + "\"]");
  write_file(path, text);
  state = *build_host_state(*config::load_host_config(path));
  auto v1 = connect(1, {});
  auto v2 = connect(2, {});
  auto r = run("unallow " + id1 + "\nunallow " + id2 + "\n");
  ASSERT_TRUE(r.result);
  const std::string p = path.string();
  // The second leaves the list empty: an open host, nobody to evict.
  EXPECT_EQ(r.output, session({"已将访客 " + id1 + " 移出允许名单，清退 1 个连接，已写回配置 " + p + "\n",
                               "已将访客 " + id2 + " 移出允许名单，清退 0 个连接，已写回配置 " + p + "\n"}));
  EXPECT_EQ(v1->close_text(), "kicked by host");
  EXPECT_FALSE(v2->is_closed());
}

// An open host that gets its first allowed visitor becomes restricted: everybody else connected goes.
TEST_F(HostConsoleTest, AllowEvictsVisitorsTheNewListRefuses) {
  const auto id1 = test_id(1).to_string();
  auto v1 = connect(1, {"web"});
  auto v2 = connect(2, {"web"});
  auto v2b = connect(2, {});
  auto v3 = connect(3, {});
  auto r = run("allow " + id1 + "\nusers\n");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.output, session({"已将访客 " + id1 + " 加入允许名单，已写回配置 " + path.string() + "\n",
                               "ID\tENDPOINT\tMODE\tSERVICES\n1\t" + id1 +
                                   "\tP2P 直连\tweb\n\n连接统计: 总计 1, P2P 直连 1, Relay 0, 等待直连 0\n"}));
  EXPECT_FALSE(v1->is_closed());
  EXPECT_EQ(v2->close_text(), "kicked by host");
  EXPECT_EQ(v2b->close_text(), "kicked by host");
  EXPECT_EQ(v3->close_text(), "kicked by host");
  auto warns = logs.matching("房主按访客 EndpointId 清退连接");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_NE(warns[0].find("connection_id=2"), std::string::npos);
  EXPECT_NE(warns[2].find("connection_id=4"), std::string::npos);
}

TEST_F(HostConsoleTest, FailedWriteLeavesEverythingAsItWas) {
  auto v = connect(1, {"web"});
  const std::string broken = "this is = = not toml\n";
  write_file(path, broken);
  const auto id1 = test_id(1).to_string();
  auto r = run("add ssh tcp 22\nremove web\nblock " + id1 + "\nallow " + test_id(2).to_string() + "\nls\naccess\n");
  ASSERT_TRUE(r.result);
  const std::string p = path.string();
  const std::string prefix = "错误: 写入房主配置失败: " + p + ": ";
  std::vector<std::string> answers;
  std::size_t pos = std::string(HOST_HELP_TEXT).size();
  // Each answer follows a prompt.
  while (pos < r.output.size()) {
    ASSERT_EQ(r.output.compare(pos, kPrompt.size(), kPrompt), 0) << r.output.substr(pos);
    pos += kPrompt.size();
    auto next = r.output.find(kPrompt, pos);
    answers.push_back(r.output.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    pos = next == std::string::npos ? r.output.size() : next;
  }
  ASSERT_EQ(answers.size(), 7u) << r.output;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(answers[i].rfind(prefix, 0), 0u) << answers[i];
    EXPECT_TRUE(answers[i].find("读取房主配置失败") != std::string::npos ||
                answers[i].find("解析房主配置失败") != std::string::npos)
        << "the cause chain is shown: " << answers[i];
    EXPECT_EQ(answers[i].back(), '\n');
  }
  EXPECT_EQ(answers[4], "NAME\tPROTOCOL\tSOURCE\tLOCAL\tPASSWORD\nweb\tTCP\t8080\t18080\tnone\ndns\tUDP\t53\t5353\trequired\n");
  EXPECT_EQ(answers[5], "允许名单（为空时允许所有未拉黑访客）:\n  (空)\n黑名单:\n  (空)\n");
  EXPECT_EQ(answers[6], "");
  EXPECT_FALSE(v->is_closed());
  EXPECT_EQ(read_file(path), broken);
}

TEST_F(HostConsoleTest, ALineThatIsNotUtf8IsRefusedAndTheConsoleGoesOn) {
  auto r = run("\xff\n"
               "ls \xc3\n"
               "ls\n");
  ASSERT_TRUE(r.result) << r.result.error().full();
  EXPECT_EQ(r.output, session({"错误: 输入不是有效的 UTF-8\n", "错误: 输入不是有效的 UTF-8\n",
                               "NAME\tPROTOCOL\tSOURCE\tLOCAL\tPASSWORD\nweb\tTCP\t8080\t18080\tnone\n"
                               "dns\tUDP\t53\t5353\trequired\n"}));
}

// What the relay or a typed line holds reaches the terminal escaped, in outputs and error lines alike.
TEST_F(HostConsoleTest, ControlCharactersInShownTextsAreEscaped) {
  HostConsole hostile(
      [] { return HostIdentityView{test_id(200), vesk::RelayStatus{false, std::string("no\x1b]0;pwned\x07\nINFO ok")}}; },
      "http://127.0.0.1:3340/", state, path);
  auto status = hostile.execute(HostCommand{HostCommand::Status{}});
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Relay 状态: 未连接（no\\u{1b}]0;pwned\\u{7}\\nINFO ok）\n"), std::string::npos) << *status;

  auto r = run("kick \x1b[2J\xc2\x9b\n");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.output, session({"错误: 服务不存在: \\u{1b}[2J\\u{9b}\n"}));
}

TEST_F(HostConsoleTest, ClosedOutputEndsTheConsole) {
  auto r = run("ls\n", /*close_output_early=*/true);
  EXPECT_FALSE(r.result);
}

TEST_F(HostConsoleTest, LongLinesAndALastLineWithoutEnd) {
  std::string name(90, 'n');
  std::string padding(20000, ' ');
  auto r = run(padding + "add " + name + " tcp 1" + padding + "\nls");
  ASSERT_TRUE(r.result);
  EXPECT_NE(r.output.find("已创建服务 " + name + " (TCP 1 -> 1, 无密码)"), std::string::npos);
  EXPECT_NE(r.output.find(name + "\tTCP\t1\t1\tnone\n"), std::string::npos);
}

}  // namespace
}  // namespace quillet::peer
