// The real program's command line: which stream gets what, and with which exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/run_program.hpp"
#include "config/share_link.hpp"
#include "main/cli.hpp"

namespace quillet::main {
namespace {

using quillet::testing::ProgramResult;
using quillet::testing::run_program;

// Runs the built program as a separate process, so the tests see its real exit status and its two
// output streams apart.
ProgramResult run(const std::vector<std::string>& args) { return run_program(QUILLET_P2P_BIN, args); }

TEST(ProgramCommandLine, NoArgumentsShowTheRootHelpAsAnError) {
  // The same help text is expected from both runs, but without arguments it is an error: status 2,
  // on standard error, with standard output left empty for whatever reads it.
  const ProgramResult bare = run({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  const ProgramResult help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(bare.err, help.out);
  EXPECT_NE(help.out.find("quillet 私有 P2P 端口转发"), std::string::npos);
}

TEST(ProgramCommandLine, HelpGoesToStandardOutputWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    // A command line whose standard output must be byte for byte the same as that of `args`.
    std::vector<std::string> same_as;
  };
  const Case cases[] = {
      {{"-h"}, {"--help"}},
      {{"help"}, {"--help"}},
      {{"help", "host"}, {"host", "--help"}},
      {{"host", "-h"}, {"host", "--help"}},
      {{"help", "visitor"}, {"visitor", "--help"}},
      // Help wins over the missing share link.
      {{"visitor", "-h"}, {"visitor", "--help"}},
      {{"visitor", "--cli", "-h"}, {"visitor", "--help"}},
  };
  for (const auto& c : cases) {
    const ProgramResult a = run(c.args);
    const ProgramResult b = run(c.same_as);
    EXPECT_EQ(a.status, 0) << c.args.front();
    EXPECT_EQ(a.err, "");
    EXPECT_FALSE(a.out.empty());
    EXPECT_EQ(a.out, b.out) << c.args.front() << " " << c.args.back();
  }
  // The pairs above would also match if every subcommand printed one shared text; this rules that
  // out for the two roles.
  EXPECT_NE(run({"help", "host"}).out, run({"help", "visitor"}).out);
}

TEST(ProgramCommandLine, UsageErrorsGoToStandardErrorWithStatusTwo) {
  // Unknown words and options, repeated options, empty or missing values and surplus arguments
  // must all be refused while parsing. Status 2 is what tells them from a role that started and
  // then failed, which gives status 1. The share links here need not be valid, since no case may
  // get as far as reading one.
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"--cli"},
      {"host", "--bogus"},
      {"host", "extra"},
      {"host", "-c", "a.toml", "-c", "b.toml"},
      {"host", "-c", "a.toml", "--config", "b.toml"},
      {"host", "--cli", "--cli"},
      {"host", "-c", ""},
      {"host", "--config=", "nonexist.toml"},
      {"host", "--config="},
      {"visitor", "--key-path=", "quillet://invite/x"},
      {"visitor", "--client-config=", "quillet://invite/x"},
      {"host", "-c"},
      {"visitor"},
      {"visitor", "quillet://invite/x", "extra"},
      {"visitor", "--list-services", "--list-services", "quillet://invite/x"},
      {"visitor", "--cli", "--cli", "quillet://invite/x"},
      {"visitor", "--allow-relay-fallback", "--allow-relay-fallback", "quillet://invite/x"},
      {"visitor", "--allow-relay-fallback=false", "quillet://invite/x"},
      {"visitor", "--key-path", "a", "--key-path", "b", "quillet://invite/x"},
      {"visitor", "--key-path", "", "quillet://invite/x"},
      {"visitor", "--client-config", "", "quillet://invite/x"},
      // The option takes the link as its one value, so the link itself is missing.
      {"visitor", "--password", "quillet://invite/x"},
      {"visitor", "quillet://invite/x", "--service"},
      {"help", "nope"},
  };
  for (const auto& args : cases) {
    const ProgramResult r = run(args);
    std::string line;
    // Brackets keep empty arguments visible in a failure message: {"host", "-c", ""} shows as
    // [host][-c][].
    for (const auto& a : args) line += "[" + a + "]";
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_EQ(r.out, "") << line;
    EXPECT_FALSE(r.err.empty()) << line;
    // Usage errors are the parser's: no final error report of the program.
    EXPECT_FALSE(r.err.starts_with("Error: ")) << line;
  }
}

TEST(ProgramCommandLine, RoleFailureIsReportedWithStatusOne) {
  // Both command lines are well formed, so parsing succeeds and the role itself fails: one on the
  // text of its link, the other on a configuration file in a directory that this test never
  // creates.
  const auto missing = std::filesystem::temp_directory_path() / "quillet-cli-test-missing" / "host.toml";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"visitor", "not-a-share-link"},
                                               std::vector<std::string>{"host", "-c", missing.string()}}) {
    const ProgramResult r = run(args);
    EXPECT_EQ(r.status, 1) << args.front();
    EXPECT_EQ(r.out, "");
    // Searched for anywhere rather than at the start, so other lines may precede the report on
    // standard error.
    EXPECT_TRUE(r.err.find("Error: ") != std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
}

// An empty inline value is the option's value: it reaches the option's reader, which refuses it as a role failure.
TEST(ProgramCommandLine, EmptyInlineValueReachesItsReader) {
  // Builds a well-formed link from a fixed key, so that the empty password is what the run fails
  // on and not the link.
  const config::ShareInvite invite{vesk::SecretKey::from_bytes({7}).public_id(),
                                   *vesk::RelayUrl::parse("http://127.0.0.1:9/")};
  const auto link = config::encode_share_invite(invite);
  ASSERT_TRUE(link) << link.error().full();
  // The option is tried after and before the link. In the second order an empty inline value must
  // not take the link that follows as its value; compare `--password` without the equals sign,
  // which does take it and ends with status 2.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"visitor", *link, "--password="},
                                               std::vector<std::string>{"visitor", "--password=", *link}}) {
    const ProgramResult r = run(args);
    EXPECT_EQ(r.status, 1) << args[1] << " " << r.err;
    EXPECT_NE(r.err.find("Error: "), std::string::npos) << r.err;
    // The empty text has no equals sign, so it is refused for its format.
    EXPECT_NE(r.err.find("密码必须使用 NAME=VALUE 格式"), std::string::npos) << r.err;
  }
}

// Every option line of a subcommand's help: its declared value name and its description, aligned in one column.
TEST(ProgramCommandLine, HelpTextsCarryTheDeclaredTexts) {
  const ProgramResult root = run({"--help"});
  for (const std::string& text : {std::string("启动房主：读取配置、生成分享链接并接受多个访客。"),
                                  std::string("启动访客：匿名获取服务目录，再为所选服务提供密码。")}) {
    EXPECT_NE(root.out.find(text), std::string::npos) << text;
  }

  struct Entry {
    std::string name;
    std::string description;
  };
  // Names are spelled as the help prints them, with the value name and, after an equals sign, the
  // default. Entries stand in the order in which the help must list them.
  const std::vector<Entry> host = {
      {"-c,--config CONFIG=config/host.toml", "房主 TOML 配置路径。"},
      {"--cli", "进入交互式 CLI，动态创建或移除服务并清退访客连接。"},
  };
  const std::vector<Entry> visitor = {
      {"INVITE_LINK", "房主生成的 quillet://invite/... 分享链接。"},
      {"--password NAME=PASSWORD", "为已选服务提供密码，格式为 NAME=PASSWORD；可重复传入。"},
      {"--password-file NAME=PATH", "从文件读取某个已选服务的密码，格式为 NAME=PATH；可重复传入。"},
      {"--service NAME", "选择服务；可重复传入。普通模式不传时选择全部，CLI 模式不传时初始不附加。"},
      {"--map NAME=PORT", "覆盖某个已选服务的本机端口，格式为 NAME=PORT；可重复传入。"},
      {"--list-services", "获取并打印房主服务列表后退出，不创建本地映射。"},
      {"--cli", "进入交互式 CLI，使用 ls/attach/detach/remap 管理映射。"},
      {"--allow-relay-fallback", "仅当 P2P 直连等待 30 秒仍不可用时才允许回退到 Relay 代理；默认无限等待且禁止回退。"},
      {"--client-config CLIENT_CONFIG", "客户端密码配置文件；默认 ~/.vesk_p2p/credentials.toml，按房主分组保存。"},
      {"--key-path KEY_PATH=data/visitor.key", "可选：访客固定身份私钥文件位置。"},
  };
  // Walks the help line by line and matches each line to at most one entry, then checks the
  // description's position, the shared column and the order. The ASSERT inside leaves only this
  // lambda, so the second subcommand is still checked after a failure in the first.
  const auto check = [](const std::string& help, const std::vector<Entry>& entries, std::string_view about) {
    EXPECT_TRUE(help.starts_with(std::string(about) + "\n")) << help;
    std::istringstream lines(help);
    std::string line;
    std::size_t found = 0;
    // Unset until the first matching line, whose column all later ones must share; the column
    // itself is not fixed by the test.
    std::optional<std::size_t> column;
    std::size_t previous = 0;
    while (std::getline(lines, line)) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // The trailing space matters: without it the entry "--cli" would also match the line of
        // "--client-config".
        if (!line.starts_with("  " + e.name + " ")) continue;
        const std::size_t at = line.find(e.description);
        ASSERT_NE(at, std::string::npos) << line;
        // The description must end the line, so even the longest one may be neither wrapped nor
        // followed by other text.
        EXPECT_EQ(at + e.description.size(), line.size()) << line;
        // Measured in terminal columns and not in bytes, because alignment is about what the
        // reader sees.
        const std::size_t width = display_width(std::string_view(line).substr(0, at));
        if (!column) column = width;
        EXPECT_EQ(width, *column) << line;
        // Listed in declaration order.
        EXPECT_GE(i, previous) << line;
        previous = i;
        ++found;
        break;
      }
    }
    // Lines that match no entry are skipped silently, so this count is what catches an option
    // missing from the help.
    EXPECT_EQ(found, entries.size()) << help;
  };
  check(run({"help", "host"}).out, host, "启动房主：读取配置、生成分享链接并接受多个访客。");
  check(run({"help", "visitor"}).out, visitor, "启动访客：匿名获取服务目录，再为所选服务提供密码。");
}

TEST(DisplayWidth, WideCharactersTakeTwoColumns) {
  // Width differs from both byte and character counts: the two ideographs below are two characters
  // and, in UTF-8, six bytes, yet take four columns. The colon case adds up as 1 + 2 + 1, a
  // combining accent adds nothing to its letter, and a byte that is not valid UTF-8 still counts
  // as one column.
  EXPECT_EQ(display_width(""), 0u);
  EXPECT_EQ(display_width("--cli"), 5u);
  EXPECT_EQ(display_width("\u670d\u52a1"), 4u);  // two ideographs
  EXPECT_EQ(display_width("a\uff1ab"), 4u);      // full-width colon
  EXPECT_EQ(display_width("e\u0301"), 1u);       // combining accent
  EXPECT_EQ(display_width("\xff"), 1u);          // stray byte
}

}  // namespace
}  // namespace quillet::main
