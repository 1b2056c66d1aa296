// The host's configuration file as the console edits it while a user may edit it too: a hand edit of the lists the
// console writes refuses the console's edit instead of being overwritten, and a file reached through a symbolic
// link is edited where it really lives.
#include <sys/stat.h>

#include "e2e/e2e_fixture.hpp"

namespace e2e {
namespace {

class ConfigFile : public E2eTest {};

constexpr const char* kHandBlocked = "ed4928c628d1c2c6eae90338905995612959273a5c63f93636c14614ac8737d1";
constexpr const char* kConsoleBlocked = "8139770ea87d175f56a35466c34c7ecccb8d8a91b4ee37a25df60f5b8fc9b394";

std::string refusal(const std::string& path, const std::string& keys) {
  return "错误: 写入房主配置失败: " + path + ": 配置文件中的 " + keys +
         " 已在控制台之外被修改，为免覆盖手动修改，本次编辑未执行；重启房主可加载修改后的配置\n";
}

TEST_F(ConfigFile, HandEditsWhileRunningRefuseConsoleEditsUntilRestart) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  HttpServer web("web");
  ChildProcess& host = start_host({{"web", "tcp", web.port(), free_port(), ""}}, /*cli=*/true);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(host.wait_for_out("quillet-host> ", READY));
  const std::string path = host_config_path();

  // The user blocks a visitor and adds a service by hand while the host runs.
  std::string text = read_file(path);
  const std::string tables = "\n[[services]]";
  text.insert(text.find(tables), std::string("# 手动封禁\nblocked_visitors = [\"") + kHandBlocked + "\"]\n");
  text += "[[services]]\nname = \"ssh\"\nprotocol = \"tcp\"\nsource_port = 22\nlocal_port = 2222\n";
  write_file(path, text);

  EXPECT_EQ(host_console(host, std::string("block ") + kConsoleBlocked),
            refusal(path, "services、blocked_visitors") + "quillet-host> ");
  EXPECT_EQ(host_console(host, "add dns udp 53"), refusal(path, "services、blocked_visitors") + "quillet-host> ");
  EXPECT_EQ(read_file(path), text);
  // Nor did the running state change.
  EXPECT_EQ(host_console(host, "access"), "允许名单（为空时允许所有未拉黑访客）:\n  (空)\n黑名单:\n  (空)\nquillet-host> ");
  const std::string ls = host_console(host, "ls");
  EXPECT_EQ(ls.find("dns"), std::string::npos) << ls;
  EXPECT_EQ(ls.find("ssh"), std::string::npos) << ls;

  // A restart loads the hand edits; console edits then keep them, and the comment above the list.
  host.close_stdin();
  ASSERT_EQ(host.wait_exit(READY), 0) << host.err();
  ChildProcess& again = start_host({}, /*cli=*/true);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(again.wait_for_out("quillet-host> ", READY));
  const std::string reply = host_console(again, std::string("block ") + kConsoleBlocked);
  EXPECT_NE(reply.find("已将访客 " + std::string(kConsoleBlocked) + " 加入黑名单，清退 0 个连接，已写回配置 " + path),
            std::string::npos)
      << reply;
  const std::string after = read_file(path);
  EXPECT_NE(after.find(std::string("# 手动封禁\nblocked_visitors = [\"") + kConsoleBlocked + "\", \"" + kHandBlocked +
                       "\"]\n"),
            std::string::npos)
      << after;
  EXPECT_NE(after.find("name = \"ssh\""), std::string::npos) << after;
  again.close_stdin();
  EXPECT_EQ(again.wait_exit(READY), 0) << again.err();
}

TEST_F(ConfigFile, EditThroughASymbolicLinkChangesTheTargetAndKeepsTheLink) {
  ASSERT_NO_FATAL_FAILURE(start_relay());
  const std::string real_dir = dir_.file("conf");
  std::filesystem::create_directories(real_dir);
  const std::string real = real_dir + "/host.toml";
  write_file(real, "");
  std::filesystem::create_symlink(real, host_config_path());
  HttpServer web("web");
  ChildProcess& host = start_host({{"web", "tcp", web.port(), free_port(), "pw"}}, /*cli=*/true);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(host.wait_for_out("quillet-host> ", READY));
  // The file holds a password and, written with the usual umask, others may read it.
  EXPECT_NE(host.err().find("房主配置包含服务密码，但同组或其他用户可读取该文件"), std::string::npos) << host.err();
  ::chmod(real.c_str(), 0640);

  const std::string reply = host_console(host, std::string("block ") + kConsoleBlocked);
  EXPECT_NE(reply.find("已将访客 " + std::string(kConsoleBlocked) + " 加入黑名单"), std::string::npos) << reply;
  EXPECT_TRUE(std::filesystem::is_symlink(host_config_path()));
  EXPECT_NE(read_file(real).find(kConsoleBlocked), std::string::npos) << read_file(real);
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The temporary file lived beside the target and is gone.
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(real_dir)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"host.toml"});
  host.close_stdin();
  EXPECT_EQ(host.wait_exit(READY), 0) << host.err();
}

}  // namespace
}  // namespace e2e
