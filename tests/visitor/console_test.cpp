#include <gtest/gtest.h>

#include <fstream>

#include "visitor/run_fixture.hpp"

namespace {

using namespace visitor_test;

const std::string kHeader = "NAME\tPROTOCOL\tSOURCE\tLOCAL\tPASSWORD\tSTATUS\n";

std::string table(const std::vector<std::string>& rows) {
  std::string out = kHeader;
  for (const auto& r : rows) out += r + "\n";
  return out;
}

class ConsoleTest : public RunFixture {
 protected:
  void start_console(peer::VisitorRunOptions o) {
    start(std::move(o));
    EXPECT_EQ(console_start(), help_text());
  }
  void start_console() { start_console(options(true)); }
};

TEST_F(ConsoleTest, ListsTheCatalogueAndAnswersEveryCommandWord) {
  start_console();
  const std::string all_detached = table({"web\tTCP\t8080\t18080\tnone\tdetached", "db\tTCP\t5432\t15432\trequired\tdetached",
                                          "game\tBoth\t27015\t27015\tnone\tdetached", "dns\tUDP\t53\t18080\tnone\tdetached"});
  EXPECT_EQ(command("ls"), all_detached);
  EXPECT_EQ(command("LS"), all_detached);
  EXPECT_EQ(command("   "), "") << "a blank line only prompts again";
  EXPECT_EQ(command("frobnicate"), "错误: 未知命令: frobnicate，输入 help 查看可用命令\n");
  EXPECT_EQ(command("ls extra"), "错误: 用法: ls\n");
  EXPECT_EQ(command("?"), help_text());
  EXPECT_EQ(command("status"), "房主: " + host_id().to_string() +
                                   "\nRelay: http://127.0.0.1:3340/\n当前连接模式: P2P 直连\nRelay 回退: 未允许\n"
                                   "已附加服务: 0\n活动本地映射: 0\n");
  EXPECT_TRUE(host->authorizations().empty()) << "nothing was attached at start, so nothing was authorised";
  input->end();
  ASSERT_TRUE(finished());
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ(output->take(), "") << "the end of input ends the console without a word";
}

TEST_F(ConsoleTest, QuitAndExitEndTheConsole) {
  start_console();
  command("exit");
  ASSERT_TRUE(finished());
  EXPECT_TRUE(result && result->ok());
}

TEST_F(ConsoleTest, AReadErrorEndsTheConsoleWithIt) {
  start_console();
  input->feed("<read error>");
  ASSERT_TRUE(finished());
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().full(), "读取标准输入失败: Input/output error");
}

TEST_F(ConsoleTest, AttachAuthorisesTheWholeSetAndMapsTheService) {
  auto o = options(true);
  o.passwords = {{"db", "secret"}};
  start_console(std::move(o));
  EXPECT_EQ(command("attach web"), "已附加服务 web -> 127.0.0.1:18080\n");
  EXPECT_EQ(command("attach db 6000"), "已附加服务 db -> 127.0.0.1:6000\n");
  auto sent = host->authorizations();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (std::vector<ServiceCredential>{{"web", ""}}));
  EXPECT_EQ(sent[1], (std::vector<ServiceCredential>{{"db", "secret"}, {"web", ""}})) << "every attached service, in name order";
  EXPECT_EQ(recorder.running(), (std::set<std::string>{"tcp:18080->8080", "tcp:6000->5432"}));
  EXPECT_EQ(input->hidden.load(), 0) << "a known password is not asked for";
  // The accepted password was saved for this host.
  auto saved_config = saved();
  ASSERT_EQ(saved_config.servers.size(), 1u);
  EXPECT_EQ(saved_config.servers[0].endpoint_id, host_id());
  EXPECT_EQ(saved_config.servers[0].services, (std::vector<ServiceCredential>{{"db", "secret"}}));

  EXPECT_EQ(command("attach web"), "错误: 服务 web 已附加，可使用 remap web <本地端口> 修改端口\n");
  EXPECT_EQ(command("attach ftp"), "错误: 房主没有提供所选服务: ftp\n");
  EXPECT_EQ(command("attach dns 6000"), "已附加服务 dns -> 127.0.0.1:6000\n") << "UDP may share a TCP port";
  EXPECT_EQ(command("attach game 6000"),
            "错误: 服务 db 与 game 的本地 TCP 端口 6000 冲突，请使用 remap 或 --map 指定不同端口\n");
  EXPECT_EQ(host->authorizations().size(), 3u) << "a conflict sends nothing";
  EXPECT_EQ(command("ls"), table({"web\tTCP\t8080\t18080\tnone\tattached", "db\tTCP\t5432\t6000\trequired\tattached",
                                  "game\tBoth\t27015\t27015\tnone\tdetached", "dns\tUDP\t53\t6000\tnone\tattached"}));
}

TEST_F(ConsoleTest, APasswordIsAskedForWithEchoOffAndTrimmed) {
  start_console();
  std::string out = command("attach db", "）: ");
  // The prompt names the service; the answer is typed on the next line.
  EXPECT_TRUE(out.starts_with("服务 db 需要密码")) << out;
  input->feed("  secret \r\n");
  EXPECT_TRUE(run_until(io, [&] { return output->text().ends_with(peer::VISITOR_PROMPT); }));
  EXPECT_EQ(output->take(), "已附加服务 db -> 127.0.0.1:15432\n" + std::string(peer::VISITOR_PROMPT));
  EXPECT_EQ(input->hidden.load(), 1);
  EXPECT_EQ(input->restored.load(), 1) << "echo comes back";
  EXPECT_EQ(host->authorizations().back(), (std::vector<ServiceCredential>{{"db", "secret"}}));
  // The typed password stays known: after a detach the next attach does not ask.
  EXPECT_EQ(command("detach db"), "已脱离服务 db\n");
  EXPECT_EQ(command("attach db"), "已附加服务 db -> 127.0.0.1:15432\n");
  EXPECT_EQ(input->hidden.load(), 1);
}

TEST_F(ConsoleTest, ARefusedStoredPasswordIsForgottenSoTheNextAttachAsks) {
  auto o = options(true);
  o.passwords = {{"db", "wrong"}};
  start_console(std::move(o));
  EXPECT_EQ(command("attach db"), "错误: 服务授权失败: 房主拒绝所选服务: 服务 db 密码无效\n");
  EXPECT_FALSE(fs::exists(credentials_path())) << "nothing is saved before the host accepts";
  std::string out = command("attach db", "）: ");
  EXPECT_TRUE(out.starts_with("服务 db 需要密码")) << out;
  input->feed("   \n");
  EXPECT_TRUE(run_until(io, [&] { return output->text().ends_with(peer::VISITOR_PROMPT); }));
  EXPECT_EQ(output->take(), "错误: 服务 db 的密码不能为空\n" + std::string(peer::VISITOR_PROMPT));
  EXPECT_EQ(input->restored.load(), input->hidden.load());
  command("attach db", "）: ");
  input->end();
  ASSERT_TRUE(finished());
  EXPECT_EQ(output->take(), "错误: 未读取到服务密码\n" + std::string(peer::VISITOR_PROMPT));
  EXPECT_EQ(input->restored.load(), 2);
}

TEST_F(ConsoleTest, AFailedSaveIsAWarningAndTheAttachGoesOn) {
  std::ofstream(dir.path() / "file") << "x";
  auto o = options(true);
  o.client_config_path = dir.path() / "file" / "credentials.toml";
  o.passwords = {{"db", "secret"}};
  start_console(std::move(o));
  std::string out = command("attach db");
  EXPECT_TRUE(out.starts_with("警告: 保存服务密码配置失败: 创建客户端配置目录失败: ")) << out;
  EXPECT_TRUE(out.ends_with("已附加服务 db -> 127.0.0.1:15432\n")) << out;
  EXPECT_EQ(recorder.running(), (std::set<std::string>{"tcp:15432->5432"}));
}

TEST_F(ConsoleTest, DetachReauthorisesTheRestAndStopsTheListeners) {
  start_console();
  command("attach web");
  command("attach game");
  EXPECT_EQ(command("status").find("已附加服务: 2\n活动本地映射: 3\n") != std::string::npos, true)
      << "a Both service has two listeners";
  EXPECT_EQ(command("deatch game"), "已脱离服务 game\n");
  EXPECT_EQ(host->authorizations().back(), (std::vector<ServiceCredential>{{"web", ""}}));
  EXPECT_EQ(recorder.running(), (std::set<std::string>{"tcp:18080->8080"}));
  EXPECT_EQ(command("detach game"), "错误: 服务 game 尚未附加\n");
  EXPECT_EQ(command("detach web"), "已脱离服务 web\n");
  EXPECT_TRUE(host->authorizations().back().empty()) << "the last detach authorises an empty list";
  EXPECT_TRUE(recorder.running().empty());
}

TEST_F(ConsoleTest, RemapMovesTheListenerAndAConflictRestoresTheOldPort) {
  start_console();
  command("attach web");
  command("attach game");
  const auto authorisations = host->authorizations().size();
  EXPECT_EQ(command("remap web 27015"),
            "错误: 服务 game 与 web 的本地 TCP 端口 27015 冲突，请使用 remap 或 --map 指定不同端口\n");
  EXPECT_NE(command("ls").find("web\tTCP\t8080\t18080\tnone\tattached\n"), std::string::npos);
  EXPECT_EQ(command("remap web 18080"), "已将服务 web 重新映射到 127.0.0.1:18080\n");
  recorder.clear();
  EXPECT_EQ(command("remap web 19000"), "已将服务 web 重新映射到 127.0.0.1:19000\n");
  EXPECT_EQ(recorder.events(), (std::vector<std::string>{"end tcp:18080->8080", "start tcp:19000->8080"}));
  EXPECT_EQ(command("remap ftp 1"), "错误: 服务 ftp 尚未附加，请先使用 attach ftp\n");
  EXPECT_EQ(command("remap web 0"), "错误: 本地端口不能为 0\n");
  EXPECT_EQ(host->authorizations().size(), authorisations) << "the host never sees local ports";
}

TEST_F(ConsoleTest, RefreshDetachesWhatTheHostRemoved) {
  start_console();
  command("attach web");
  command("attach dns");
  const auto before = host->authorizations().size();
  EXPECT_EQ(command("refresh"),
            table({"web\tTCP\t8080\t18080\tnone\tattached", "db\tTCP\t5432\t15432\trequired\tdetached",
                   "game\tBoth\t27015\t27015\tnone\tdetached", "dns\tUDP\t53\t18080\tnone\tattached"}));
  EXPECT_EQ(host->authorizations().size(), before) << "nothing removed, nothing sent";

  host->set_services({{service("web", ServiceProtocol::Tcp, 9090, 28080), std::nullopt}});
  recorder.clear();
  EXPECT_EQ(command("reload"), "房主已移除服务，已自动脱离: dns\n"
                               "服务 web 已随房主的更改更新: TCP 源端口 9090，无密码，本地端口 127.0.0.1:18080 不变\n" +
                                   table({"web\tTCP\t9090\t18080\tnone\tattached"}));
  EXPECT_EQ(host->authorizations().back(), (std::vector<ServiceCredential>{{"web", ""}}));
  // The kept attachment follows the host's new source port on its own local port.
  EXPECT_EQ(recorder.events(),
            (std::vector<std::string>{"end udp:18080->53", "end tcp:18080->8080", "start tcp:18080->9090"}));

  host->set_services({});
  EXPECT_EQ(command("refresh"), "房主已移除服务，已自动脱离: web\n" + kHeader);
  EXPECT_TRUE(host->authorizations().back().empty());
  EXPECT_EQ(command("status").find("已附加服务: 0\n活动本地映射: 0\n") != std::string::npos, true);
}

TEST_F(ConsoleTest, AFailedRefreshChangesNothing) {
  start_console();
  command("attach web");
  dialer->fail_connects = 1'000'000;
  dialer->links().back()->close(vesk::CloseReason::Kind::ApplicationClosed, 0, "kicked by host");
  ASSERT_TRUE(run_until(io, [&] { return logs.count("访客连接已断开，开始自动重连") == 1; }));
  EXPECT_EQ(command("refresh"), "错误: relay unreachable\n");
  EXPECT_NE(command("ls").find("web\tTCP\t8080\t18080\tnone\tattached\n"), std::string::npos);
  dialer->fail_connects = 0;
  ASSERT_TRUE(run_until(io, [&] { return logs.count("访客自动重连成功") == 1; }));
  EXPECT_EQ(command("refresh").find("错误"), std::string::npos);
}

TEST_F(ConsoleTest, WithRelayFallbackTheModeLineComesFirst) {
  auto o = options(true);
  o.allow_relay_fallback = true;
  start(std::move(o));
  EXPECT_EQ(console_start(), "当前连接模式: P2P 直连\n" + help_text());
  EXPECT_TRUE(command("ls").starts_with("当前连接模式: P2P 直连\n" + kHeader));
  EXPECT_NE(command("status").find("Relay 回退: 已允许\n"), std::string::npos);
}

TEST_F(ConsoleTest, ServicesNamedOnTheCommandLineAreAttachedAtStart) {
  auto o = options(true);
  o.services = {"web", "db"};
  o.passwords = {{"db", "secret"}};
  o.port_overrides = {{"web", 7000}};
  start_console(std::move(o));
  ASSERT_EQ(host->authorizations().size(), 1u);
  EXPECT_EQ(host->authorizations()[0], (std::vector<ServiceCredential>{{"db", "secret"}, {"web", ""}}));
  EXPECT_EQ(recorder.running(), (std::set<std::string>{"tcp:7000->8080", "tcp:15432->5432"}));
  EXPECT_EQ(saved().servers.at(0).services, (std::vector<ServiceCredential>{{"db", "secret"}}));
}

TEST_F(ConsoleTest, TheOnlyServiceIsAttachedByItself) {
  host->set_services({{service("web", ServiceProtocol::Tcp, 8080, 18080), std::nullopt}});
  auto o = options(true);
  o.port_overrides = {{"web", 7100}};
  start(std::move(o));
  EXPECT_EQ(console_start(), "已附加服务 web -> 127.0.0.1:7100\n" + help_text());
  EXPECT_EQ(host->authorizations().size(), 1u) << "the console's attach, not the start, authorised it";
}

TEST_F(ConsoleTest, AFailedAutoAttachIsReportedAndTheConsoleGoesOn) {
  host->set_services({{service("db", ServiceProtocol::Tcp, 5432, 15432, true), std::string("secret")}});
  start(options(true));
  ASSERT_TRUE(run_until(io, [&] { return output->text().starts_with("服务 db 需要密码"); }));
  input->feed("wrong\n");
  const std::string out = console_start();
  EXPECT_TRUE(out.ends_with("自动附加服务 db 失败: 服务授权失败: 房主拒绝所选服务: 服务 db 密码无效\n" + help_text())) << out;
  EXPECT_EQ(command("ls"), table({"db\tTCP\t5432\t15432\trequired\tdetached"}));
}

TEST_F(ConsoleTest, AnOverrideForAnotherServiceEndsAOneServiceStart) {
  host->set_services({{service("web", ServiceProtocol::Tcp, 8080, 18080), std::nullopt}});
  auto o = options(true);
  o.port_overrides = {{"ftp", 7100}};
  start(std::move(o));
  ASSERT_TRUE(finished());
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().full(), "端口覆盖引用了房主未提供的服务: ftp");
}

TEST_F(ConsoleTest, ALineThatIsNotUtf8IsRefusedAndTheConsoleGoesOn) {
  start_console();
  EXPECT_EQ(command("\xff"), "错误: 输入不是有效的 UTF-8\n");
  EXPECT_EQ(command("attach \xc3"), "错误: 输入不是有效的 UTF-8\n");
  EXPECT_TRUE(host->authorizations().empty()) << "the refused line did nothing";
  EXPECT_EQ(command("attach web"), "已附加服务 web -> 127.0.0.1:18080\n");
}

// A host's refusal is its own text: it reaches the terminal escaped, never as escape sequences or lines of its own.
TEST_F(ConsoleTest, AHostileRefusalIsShownEscaped) {
  start_console();
  auto refusal = q::protocol::detail::control_frame_body(q::protocol::TunnelControlResponse::failure(
      "no\x1b]0;owned\x07\x1b[2J\n2027-01-01T00:00:00+08:00  INFO 已授权"));
  ASSERT_TRUE(refusal);
  const auto length = q::protocol::detail::encode_frame_length(refusal->size());
  const std::string frame = std::string(length.begin(), length.end()) + *refusal;
  host->set_override([frame](const q::protocol::TunnelControlRequest& r) -> std::optional<std::string> {
    if (r.authorize()) return frame;
    return std::nullopt;
  });
  const std::string out = command("attach web");
  EXPECT_EQ(out, "错误: 服务授权失败: 房主拒绝所选服务: no\\u{1b}]0;owned\\u{7}\\u{1b}[2J\\n"
                 "2027-01-01T00:00:00+08:00  INFO 已授权\n");
}

}  // namespace
