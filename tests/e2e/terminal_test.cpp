// The consoles as a shell starts them: standard input is one pipe, standard output and error share another (as
// `2>&1` or a terminal would), and the test holds both ends of both, so it sees the very open files the program
// used. Whatever ends the program, the shell must get them back as it gave them, and no log line may be lost to a
// full output.
#include <spawn.h>
#include <sys/wait.h>

#include "e2e/e2e_fixture.hpp"

namespace e2e {
namespace {

bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A program whose standard streams are the test's own pipes. Output is collected by a pump that can be held, so
// that the shared pipe fills up as a terminal that nobody reads would.
class SharedStreams {
 public:
  SharedStreams(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& cwd) {
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out_[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argv_s{program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The program's own settings first: the first entry of a name is the one that counts.
    std::vector<std::string> ordered(env.begin(), env.end());
    for (char** e = environ; *e != nullptr; ++e) ordered.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : ordered) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    pump_ = std::thread([this] { run_pump(); });
  }
  ~SharedStreams() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait_exit(10s);
    }
    stop_ = true;
    pump_.join();
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) ::close(fd);
  }
  SharedStreams(const SharedStreams&) = delete;
  SharedStreams& operator=(const SharedStreams&) = delete;

  // The open files the program got as its standard input and its standard output and error.
  int input() const { return in_[0]; }
  int output() const { return out_[1]; }

  void type(const std::string& text) { ASSERT_EQ(::write(in_[1], text.data(), text.size()), ssize_t(text.size())); }
  void signal(int sig) { ::kill(pid_, sig); }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return status_;
  }

  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit, std::size_t from = 0) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle, from) != std::string::npos; });
  }

  // Holds the pump and fills the shared pipe to the last byte through an open file of the test's own (a NUL filler
  // the pump drops later), so that the program's next write finds no room.
  void fill_output() {
    held_ = true;
    std::this_thread::sleep_for(100ms);  // a read under way ends
    const int filler = ::open(("/proc/self/fd/" + std::to_string(out_[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string block(4096, '\0');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    while (::write(filler, block.data(), 1) > 0) {
    }
    ::close(filler);
  }
  void release_output() { held_ = false; }

 private:
  void run_pump() {
    while (!stop_) {
      if (held_) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      pollfd p{out_[0], POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      if (n <= 0) continue;
      std::lock_guard lock(mu_);
      for (ssize_t i = 0; i < n; ++i) {
        if (chunk[i] != '\0') text_ += chunk[i];
      }
      cv_.notify_all();
    }
  }

  int in_[2] = {-1, -1}, out_[2] = {-1, -1};
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::atomic<bool> held_{false}, stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::thread pump_;
};

class Terminal : public E2eTest {
 protected:
  std::unique_ptr<SharedStreams> start(std::vector<std::string> args, const std::string& home = "") {
    std::vector<std::string> env{"NO_COLOR=1", "QUILLET_LOG=info,quillet_p2p_tunnel=debug"};
    if (!home.empty()) env.push_back("HOME=" + home);
    return std::make_unique<SharedStreams>(QUILLET_P2P_BIN, args, env, dir_.path());
  }

  // Ctrl-C ends the program the system's default way, and the shell's open files are as they were.
  static void interrupt_and_check(SharedStreams& program) {
    EXPECT_FALSE(non_blocking(program.input())) << "while running";
    EXPECT_FALSE(non_blocking(program.output())) << "while running";
    program.signal(SIGINT);
    EXPECT_EQ(program.wait_exit(READY), 128 + SIGINT);
    EXPECT_FALSE(non_blocking(program.input())) << "standard input left non-blocking";
    EXPECT_FALSE(non_blocking(program.output())) << "standard output and error left non-blocking";
  }
};

TEST_F(Terminal, HostConsoleLeavesTheStreamsAsItGotThemAndLosesNoLogLineToAFullOutput) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  HttpServer web("web");
  const std::uint16_t web_local = free_port();
  write_file(host_config_path(), host_config_text({{"web", "tcp", web.port(), web_local, ""}}));
  auto host = start({"host", "-c", host_config_path(), "--cli"});
  ASSERT_TRUE(host->wait_for("quillet-host> ", READY)) << host->text();
  ASSERT_TRUE(host->wait_for("已登录中继", READY)) << host->text();
  link_ = log_field(host->text(), "房主分享链接已生成", "invite");
  Visitor v = start_visitor({});
  const std::string visitor = visitor_id(*v.proc);
  ASSERT_TRUE(http_get_eventually(web_local).has_value()) << v.proc->err();

  // Nobody reads the output while the kick logs its warning: the line waits for room instead of being dropped.
  ASSERT_NO_FATAL_FAILURE(host->fill_output());
  host->type("kick-endpoint " + visitor + "\n");
  (void)v.proc->wait_for_err("kicked by host", 3s);  // comes at once only where the line was dropped
  host->release_output();
  const std::string done = "已清退访客 " + visitor + " 的 1 个连接\n";
  ASSERT_TRUE(host->wait_for(done, READY)) << host->text();
  const std::string text = host->text();
  const auto warn = text.find(" WARN 房主按访客 EndpointId 清退连接 connection_id=");
  EXPECT_NE(warn, std::string::npos) << "the warning was lost:\n" << text;
  if (warn != std::string::npos) {
    const auto line_start = text.rfind('\n', warn) + 1;
    const std::string line = text.substr(line_start, text.find('\n', warn) - line_start);
    EXPECT_TRUE(line.ends_with(" visitor=" + visitor)) << line;
    EXPECT_EQ(line.rfind("20", 0), 0u) << line;
  }

  interrupt_and_check(*host);
}

TEST_F(Terminal, VisitorConsoleLeavesTheStreamsAsItGotThem) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  HttpServer web("web");
  start_host({{"web", "tcp", web.port(), free_port(), ""}});
  ASSERT_FALSE(HasFailure());
  const std::string home = dir_.file("home-cli");
  std::filesystem::create_directories(home);
  auto visitor = start({"visitor", link_, "--key-path", dir_.file("cli.key"), "--cli"}, home);
  ASSERT_TRUE(visitor->wait_for("quillet> ", READY)) << visitor->text();
  const std::size_t from = visitor->text().size();
  visitor->type("status\n");
  ASSERT_TRUE(visitor->wait_for("活动本地映射: ", READY, from)) << visitor->text();
  interrupt_and_check(*visitor);
}

// One byte that is not UTF-8, typed at either console, costs that line: the host keeps its visitors and both
// consoles go on.
TEST_F(Terminal, ALineThatIsNotUtf8IsRefusedAndBothConsolesGoOn) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  HttpServer web("web");
  const std::uint16_t web_local = free_port();
  ChildProcess& host = start_host({{"web", "tcp", web.port(), web_local, ""}}, /*cli=*/true);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(host.wait_for_out("quillet-host> ", READY));
  Visitor v = start_visitor({"--cli", "--service", "web"});
  ChildProcess& vis = *v.proc;
  ASSERT_TRUE(vis.wait_for_out("quillet> ", READY)) << vis.err();
  ASSERT_TRUE(http_get_eventually(web_local, "/before").has_value()) << vis.err();

  const std::string refused = "错误: 输入不是有效的 UTF-8\n";
  EXPECT_EQ(host_console(host, "ls \xff"), refused + "quillet-host> ");
  EXPECT_EQ(console(vis, "\xe4\xb8"), refused + "quillet> ");
  EXPECT_FALSE(host.wait_exit(0ms).has_value()) << "the host ended";
  EXPECT_NE(host_console(host, "users").find("连接统计: 总计 1,"), std::string::npos);
  EXPECT_NE(console(vis, "status").find("已附加服务: 1\n"), std::string::npos);
  auto body = http_get_eventually(web_local, "/after");
  ASSERT_TRUE(body.has_value()) << vis.err();
  EXPECT_EQ(*body, "web:/after");
}

}  // namespace
}  // namespace e2e
