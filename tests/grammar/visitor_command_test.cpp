/*
 * Checks the visitor's line parser with tables that pair an input line with the command or the
 * exact error text it must give. Rows go through two helpers that unwrap the expected outcome and,
 * on the opposite one, record a failure and return a placeholder so the remaining rows still run.
 * The help text is pinned by byte count, line count and its two ends, so editing it means updating
 * those numbers.
 */
#include "peer/visitor_command.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quillet::peer {
namespace {

const std::string LOCAL_PORT = "本地端口";

VisitorCommand parsed(std::string_view line) {
  auto r = parse_visitor_command(line);
  EXPECT_TRUE(r.ok()) << line << ": " << r.error().full();
  // A line that parses but holds no command is a failure here too; the blank-line test therefore
  // calls the parser directly.
  if (!r.ok() || !r->has_value()) {
    ADD_FAILURE() << "no command for: " << line;
    return VisitorCommand{VisitorCommand::Help{}};
  }
  return **r;
}

std::string error_of(std::string_view line) {
  auto r = parse_visitor_command(line);
  if (r.ok()) {
    ADD_FAILURE() << "parsed without error: " << line;
    return {};
  }
  return r.error().full();
}

TEST(VisitorCommand, LinesWithoutWordsGiveNoCommand) {
  for (std::string_view line : {"", "   ", "\t\t", "\n", "\u3000"}) {
    auto r = parse_visitor_command(line);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
}

TEST(VisitorCommand, Commands) {
  struct Case {
    std::string_view line;
    VisitorCommand expected;
  };
  // The port is optional for attach and required for remap. Command words are folded to lower
  // case, but the service name is not: Attach Web keeps its capital W.
  const Case cases[] = {
      {"ls", {VisitorCommand::Ls{}}},
      {"LS", {VisitorCommand::Ls{}}},
      {"status\n", {VisitorCommand::Status{}}},
      {"refresh", {VisitorCommand::Refresh{}}},
      {"reload", {VisitorCommand::Refresh{}}},
      {"attach web", {VisitorCommand::Attach{"web", std::nullopt}}},
      {"attach\u3000web\u3000+8080", {VisitorCommand::Attach{"web", 8080}}},
      {"Attach Web 65535", {VisitorCommand::Attach{"Web", 65535}}},
      {"detach web", {VisitorCommand::Detach{"web"}}},
      {"deatch web", {VisitorCommand::Detach{"web"}}},
      {"remap web 1", {VisitorCommand::Remap{"web", 1}}},
      {"help", {VisitorCommand::Help{}}},
      {"? x", {VisitorCommand::Help{}}},
      {"help extra words", {VisitorCommand::Help{}}},
      {"quit now", {VisitorCommand::Quit{}}},
      {"EXIT 1", {VisitorCommand::Quit{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.line), c.expected) << c.line;
}

TEST(VisitorCommand, Errors) {
  struct Case {
    std::string_view line;
    std::string message;
  };
  // The argument count is checked before the port is read. The port then fails in one of three
  // ways: 0 has its own message, 65536 is one above the range, and -1 stops at the sign as an
  // invalid digit.
  const Case cases[] = {
      {"Foo", fmt::format("未知命令: {}，输入 help 查看可用命令", "foo")},
      {"add web tcp 80",
       fmt::format("未知命令: {}，输入 help 查看可用命令", "add")},  // a host command means nothing here
      {"ls x", "用法: ls"},
      {"status x", "用法: status"},
      {"refresh now", "用法: refresh"},
      {"reload now", "用法: refresh"},
      {"attach", "用法: attach <service> [local_port]"},
      {"attach web 1 2", "用法: attach <service> [local_port]"},
      {"detach", "用法: detach <service>"},
      {"deatch a b", "用法: detach <service>"},
      {"remap web", "用法: remap <service> <local_port>"},
      {"remap web 1 2", "用法: remap <service> <local_port>"},
      {"attach web 0", fmt::format("{}不能为 0", LOCAL_PORT)},
      {"remap web 0", fmt::format("{}不能为 0", LOCAL_PORT)},
      {"attach web 65536", fmt::format("{}非法: {}: number too large to fit in target type", LOCAL_PORT, "65536")},
      {"remap web x", fmt::format("{}非法: {}: invalid digit found in string", LOCAL_PORT, "x")},
      {"remap web -1", fmt::format("{}非法: {}: invalid digit found in string", LOCAL_PORT, "-1")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), c.message) << c.line;
}

TEST(VisitorCommand, HelpTextIsExact) {
  EXPECT_EQ(VISITOR_HELP_TEXT.size(), 561u);
  EXPECT_EQ(std::count(VISITOR_HELP_TEXT.begin(), VISITOR_HELP_TEXT.end(), '\n'), 9);
  EXPECT_EQ(VISITOR_HELP_TEXT.back(), '\n');
  EXPECT_TRUE(VISITOR_HELP_TEXT.starts_with("可用命令:\n  ls "));
  // The description starts after 29 columns: two blanks, the four letters of quit and 23 blanks of
  // padding.
  EXPECT_TRUE(VISITOR_HELP_TEXT.ends_with("  quit" + std::string(23, ' ') + "退出\n"));
  // The parser accepts these words, but the help text must not mention them, not even as part of a
  // longer word.
  for (std::string_view alias : {"reload", "deatch", "exit", "?"}) {
    EXPECT_EQ(VISITOR_HELP_TEXT.find(alias), std::string_view::npos) << alias;
  }
}

}  // namespace
}  // namespace quillet::peer
