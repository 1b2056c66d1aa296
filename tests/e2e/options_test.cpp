// The visitor's command line against a real host: listing the catalogue, choosing services and ports, and the
// ways a service password reaches the host (option, file, saved credentials, console prompt).
#include <sys/stat.h>

#include "e2e/e2e_fixture.hpp"

namespace e2e {
namespace {

class VisitorOptions : public E2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_relay());
    web_local_ = free_port();
    other_local_ = free_port();
    secret_local_ = free_port();
    echo_local_ = free_port();
    start_host({{"web", "tcp", web_.port(), web_local_, ""},
                {"other", "tcp", other_.port(), other_local_, ""},
                {"secret", "tcp", secret_.port(), secret_local_, "s3cret pw"},
                {"echo", "udp", echo_.port(), echo_local_, ""}});
  }

  HttpServer web_{"web"}, other_{"other"}, secret_{"secret"};
  UdpEchoServer echo_;
  std::uint16_t web_local_ = 0, other_local_ = 0, secret_local_ = 0, echo_local_ = 0;
};

TEST_F(VisitorOptions, ListServicesLogsTheCatalogueAndEnds) {
  // Listing does not even read the credentials file: a damaged one does not stop it.
  const std::string damaged = dir_.file("damaged.toml");
  write_file(damaged, "version = [[[\n");
  struct Case {
    std::vector<std::string> extra;
    std::string client_config;
    std::string out;
  };
  const Case cases[] = {
      {{}, dir_.file("credentials.toml"), ""},
      // With relay fallback allowed the mode line follows the catalogue on standard output.
      {{"--allow-relay-fallback"}, damaged, "当前连接模式: P2P 直连\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args{"--list-services", "--client-config", c.client_config};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Visitor v = start_visitor(args, "lister" + std::to_string(++n));
    ASSERT_EQ(v.proc->wait_exit(READY), 0) << v.proc->err();
    const std::string err = v.proc->err();
    EXPECT_NE(err.find("已获取房主服务列表 services=4"), std::string::npos) << err;
    EXPECT_NE(err.find("房主服务 name=secret protocol=TCP source_port=" + std::to_string(secret_.port()) +
                       " recommended_local_port=" + std::to_string(secret_local_) + " requires_password=true"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("房主服务 name=echo protocol=UDP"), std::string::npos);
    EXPECT_EQ(v.proc->out(), c.out);
    // Listing maps nothing, asks for no password and writes no credentials.
    EXPECT_EQ(err.find("映射已生效"), std::string::npos);
    EXPECT_EQ(err.find("需要密码"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.file("credentials.toml")));
  EXPECT_EQ(read_file(damaged), "version = [[[\n");
  EXPECT_FALSE(tcp_port_accepts(web_local_));
}

TEST_F(VisitorOptions, ServiceSelectsASubsetAndMapMovesItsPort) {
  const std::uint16_t moved = free_port();
  Visitor v = start_visitor({"--service", "web", "--service", "echo", "--map", "web=" + std::to_string(moved),
                             "--client-config", dir_.file("credentials.toml")});
  ASSERT_TRUE(v.proc->wait_for_err("本地服务映射已同步 active_mappings=2 services=2", READY)) << v.proc->err();
  // Each mapping logs its start from its own task, which may run after the sync's line.
  EXPECT_TRUE(v.proc->wait_for_err(mapping_ready("TCP", moved), READY)) << v.proc->err();
  EXPECT_TRUE(v.proc->wait_for_err(mapping_ready("UDP", echo_local_), READY)) << v.proc->err();
  const std::string err = v.proc->err();
  // The unselected services (one of them needs a password nobody gave) are neither mapped nor refused.
  EXPECT_EQ(err.find("需要密码"), std::string::npos);
  EXPECT_EQ(err.find(mapping_ready("TCP", other_local_)), std::string::npos);

  auto body = http_get_eventually(moved, "/moved");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "web:/moved");
  EXPECT_FALSE(tcp_port_accepts(web_local_));
  EXPECT_FALSE(tcp_port_accepts(other_local_));
  EXPECT_FALSE(tcp_port_accepts(secret_local_));
  EXPECT_TRUE(udp_echo_roundtrip(echo_local_, "subset"));
  // The host authorised exactly what was selected.
  EXPECT_TRUE(host_->wait_for_err("访客服务授权已更新", READY));
  EXPECT_NE(host_->err().find("services=[\"web\", \"echo\"]"), std::string::npos) << host_->err();
}

TEST_F(VisitorOptions, SelectionErrorsEndTheVisitor) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--service", "nope"}, "房主没有提供所选服务: nope"},
      {{"--service", "web", "--map", "other=" + std::to_string(free_port())}, "端口覆盖引用了未选择的服务: other"},
      {{"--service", "secret"},
       "服务 secret 需要密码，请使用 --password secret=<密码> 或 --password-file secret=<路径>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--client-config", dir_.file("credentials.toml")});
    Visitor v = start_visitor(args, "bad" + std::to_string(++n));
    ASSERT_EQ(v.proc->wait_exit(READY), 1) << v.proc->err();
    EXPECT_NE(v.proc->err().find("Error: 访客节点异常退出\n\nCaused by:\n    " + c.error + "\n"), std::string::npos)
        << v.proc->err();
    EXPECT_EQ(v.proc->err().find("映射已生效"), std::string::npos);
  }
}

TEST_F(VisitorOptions, PasswordFromOptionOrFileReachesTheHostAndIsSaved) {
  write_file(dir_.file("pw.txt"), "  s3cret pw \n");
  struct Case {
    std::string label;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"option", {"--password", "secret=s3cret pw"}},
      {"file", {"--password-file", "secret=" + dir_.file("pw.txt")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args{"--service", "secret"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Visitor v = start_visitor(args, c.label);
    ASSERT_TRUE(v.proc->wait_for_err(mapping_ready("TCP", secret_local_), READY)) << v.proc->err();
    auto body = http_get_eventually(secret_local_, "/" + c.label);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "secret:/" + c.label);

    // The accepted password went into the default credentials file under the visitor's home, owner-only.
    const std::string saved = v.home + "/.vesk_p2p/credentials.toml";
    ASSERT_TRUE(std::filesystem::exists(saved));
    const std::string text = read_file(saved);
    EXPECT_NE(text.find("s3cret pw"), std::string::npos) << text;
    EXPECT_NE(text.find(log_field(host_->err(), "房主身份已加载", "endpoint_id")), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Killed and started again without any password option: the saved password is used.
    v.proc->signal(SIGKILL);
    v.proc->wait_exit(10s);
    ChildProcess& again = spawn(c.label + "-again", QUILLET_P2P_BIN,
                                {"visitor", link_, "--key-path", v.key_path, "--service", "secret"}, {"HOME=" + v.home});
    ASSERT_TRUE(again.wait_for_err(mapping_ready("TCP", secret_local_), READY)) << again.err();
    body = http_get_eventually(secret_local_, "/saved");
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, "secret:/saved");
    again.signal(SIGKILL);
    again.wait_exit(10s);
  }
}

TEST_F(VisitorOptions, WrongPasswordOnTheCommandLineWinsOverTheSavedOneAndIsRefused) {
  // The saved password is right; the command line's wrong one replaces it and the host refuses.
  const std::string host_id = log_field(host_->err(), "房主身份已加载", "endpoint_id");
  const std::string saved = dir_.file("saved.toml");
  const std::string saved_text = "version = 1\n\n[[servers]]\nendpoint_id = \"" + host_id + "\"\nrelay_url = \"" +
                                 relay_url() + "\"\n\n[[servers.services]]\nname = \"secret\"\npassword = \"s3cret pw\"\n";
  write_file(saved, saved_text);
  Visitor v = start_visitor({"--service", "secret", "--password", "secret=wrong", "--client-config", saved});
  ASSERT_EQ(v.proc->wait_exit(READY), 1) << v.proc->err();
  EXPECT_NE(v.proc->err().find("Error: 访客节点异常退出\n\nCaused by:\n    房主拒绝所选服务: 服务 secret 密码无效\n"),
            std::string::npos)
      << v.proc->err();
  EXPECT_EQ(v.proc->err().find("映射已生效"), std::string::npos);
  // Nothing was saved over the good password.
  EXPECT_EQ(read_file(saved), saved_text);
  EXPECT_EQ(secret_.requests(), 0);

  // Without the option the saved password is used.
  Visitor ok = start_visitor({"--service", "secret", "--client-config", saved}, "saved");
  ASSERT_TRUE(ok.proc->wait_for_err(mapping_ready("TCP", secret_local_), READY)) << ok.proc->err();
  auto body = http_get_eventually(secret_local_, "/saved");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "secret:/saved");
}

TEST_F(VisitorOptions, ConsolePromptsForAPasswordOnItsInput) {
  Visitor v = start_visitor({"--cli", "--client-config", dir_.file("credentials.toml")});
  ASSERT_TRUE(v.proc->wait_for_out("quillet> ", READY)) << v.proc->err();
  const std::string prompt = "服务 secret 需要密码（可用 --password-file secret=<路径> 预先提供）: ";

  // A wrong typed password: refused by the host, nothing attached.
  std::size_t from = v.proc->out().size();
  v.proc->write_stdin("attach secret\n");
  ASSERT_TRUE(v.proc->wait_for_out(prompt, READY, from)) << v.proc->out();
  std::string reply = console(*v.proc, "wrong");
  EXPECT_NE(reply.find("错误: 服务授权失败: 房主拒绝所选服务: 服务 secret 密码无效\n"), std::string::npos) << reply;
  EXPECT_FALSE(tcp_port_accepts(secret_local_));

  // Blanks around the typed password are not part of it; input is a pipe, so nothing about echo gets in the way.
  from = v.proc->out().size();
  v.proc->write_stdin("attach secret\n");
  ASSERT_TRUE(v.proc->wait_for_out(prompt, READY, from)) << v.proc->out();
  reply = console(*v.proc, "   s3cret pw  ");
  EXPECT_NE(reply.find("已附加服务 secret -> 127.0.0.1:" + std::to_string(secret_local_) + "\n"), std::string::npos)
      << reply;
  auto body = http_get_eventually(secret_local_, "/typed");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "secret:/typed");
  EXPECT_NE(read_file(dir_.file("credentials.toml")).find("s3cret pw"), std::string::npos);

  // A port argument of 0 is a parse error, shown without prompting.
  EXPECT_EQ(console(*v.proc, "attach web 0"), "错误: 本地端口不能为 0\nquillet> ");
  // A second service needing no password attaches without any prompt.
  reply = console(*v.proc, "attach web");
  EXPECT_EQ(reply.find("需要密码"), std::string::npos) << reply;
  EXPECT_NE(reply.find("已附加服务 web -> 127.0.0.1:" + std::to_string(web_local_)), std::string::npos) << reply;
  v.proc->close_stdin();
  EXPECT_EQ(v.proc->wait_exit(READY), 0) << v.proc->err();
}

TEST_F(VisitorOptions, ConsolePromptAtEndOfInputFails) {
  Visitor v = start_visitor({"--cli", "--client-config", dir_.file("credentials.toml")});
  ASSERT_TRUE(v.proc->wait_for_out("quillet> ", READY)) << v.proc->err();
  v.proc->write_stdin("attach secret\n");
  v.proc->close_stdin();
  ASSERT_EQ(v.proc->wait_exit(READY), 0) << v.proc->err();
  EXPECT_NE(v.proc->out().find("预先提供）: 错误: 未读取到服务密码\n"), std::string::npos) << v.proc->out();
  EXPECT_FALSE(std::filesystem::exists(dir_.file("credentials.toml")));
}

}  // namespace
}  // namespace e2e
