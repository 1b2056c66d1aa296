/*
 * Feeds single command lines to the host's parser and compares the outcome with an expected
 * command value or with exact error text. Two helpers carry most cases: one unwraps a successful
 * parse, the other returns the full error text, and each records a failure and returns a
 * placeholder when the outcome is the opposite, so a table loop goes on to its next row. Where the
 * split between an error and its cause matters, a test calls the parser itself and looks at the
 * parts. Messages are pinned literally, so rewording one in the parser means changing it here too.
 */
#include "peer/host_command.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace quillet::peer {
namespace {

using protocol::ServiceProtocol;

const std::string ADD_USAGE = "用法: add <服务> <tcp|udp|both> <目标端口> [推荐本地端口|-] [密码]";

// A parse has three outcomes: an error, success without a command (a blank line), and success with
// one. Only the last is accepted here; the other two mark the test as failed and yield Help.
HostCommand parsed(std::string_view line) {
  auto r = parse_host_command(line);
  EXPECT_TRUE(r.ok()) << line << ": " << r.error().full();
  if (!r.ok() || !r->has_value()) {
    ADD_FAILURE() << "no command for: " << line;
    return HostCommand{HostCommand::Help{}};
  }
  // The first star opens the result, the second the optional inside it; both are known to be
  // filled by now.
  return **r;
}

// Uses full(), which appends the cause to the message: a bad port reads as the message, a colon,
// then the integer reader's text.
std::string error_of(std::string_view line) {
  auto r = parse_host_command(line);
  if (r.ok()) {
    ADD_FAILURE() << "parsed without error: " << line;
    return {};
  }
  return r.error().full();
}

TEST(HostCommand, LinesWithoutWordsGiveNoCommand) {
  // The last entry is made only of non-ASCII white space, so a parser that trims just ASCII blanks
  // would see a word there.
  for (std::string_view line : {"", " ", " \t  ", "\r\n", "\u3000\u2028\u0085"}) {
    auto r = parse_host_command(line);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value()) << "line: " << line;
  }
}

TEST(HostCommand, EveryUnicodeWhiteSpaceSeparatesWords) {
  for (std::string_view sep : {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2005",
                               "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", " \u3000\t "}) {
    // The separator also ends the line. If it produced an empty second argument, kick would fail
    // on its argument count instead of parsing.
    std::string line = "kick" + std::string(sep) + "web" + std::string(sep);
    // The size is printed because most of these separators would be invisible in a failure
    // message.
    EXPECT_EQ(parsed(line), HostCommand{HostCommand::Kick{"web"}}) << "separator bytes: " << sep.size();
  }
}

TEST(HostCommand, CharactersOutsideWhiteSpaceStayInsideTheWord) {
  // U+200B (zero width space) and U+180E are not White_Space.
  EXPECT_EQ(error_of("kick\u200bweb"), fmt::format("未知命令: {}，输入 help 查看可用命令", "kick\u200bweb"));
  // Inside an argument the same kind of character is kept as typed, and the word is not rejected
  // for it.
  EXPECT_EQ(parsed("kick w\u180eb"), HostCommand{HostCommand::Kick{"w\u180eb"}});
  // Stray bytes that are not UTF-8 never split, not even the second byte of an encoded U+00A0 on its own.
  const std::string stray = std::string("a\xff") + "\xa0" + "b";
  // The pieces of the stray word are joined at run time because \xa0b in one literal would be read
  // as a single hex escape.
  EXPECT_EQ(parsed("kick " + stray), HostCommand{HostCommand::Kick{stray}});
}

TEST(HostCommand, CommandWordsMatchAfterAsciiLowering) {
  EXPECT_EQ(parsed("LS"), HostCommand{HostCommand::Ls{}});
  EXPECT_EQ(parsed("Status"), HostCommand{HostCommand::Status{}});
  EXPECT_EQ(parsed("  USERS  "), HostCommand{HostCommand::Users{}});
  // The message shows the lowered word, not the one typed.
  EXPECT_EQ(error_of("Foo"), fmt::format("未知命令: {}，输入 help 查看可用命令", "foo"));
  // Only A-Z are folded: a full-width letter stays as typed.
  EXPECT_EQ(error_of("ＬＳ"), fmt::format("未知命令: {}，输入 help 查看可用命令", "ＬＳ"));
}

TEST(HostCommand, AliasesAndIgnoredArguments) {
  // Help and quit accept extra words, unlike status or ls, which answer them with their usage.
  EXPECT_EQ(parsed("help extra words"), HostCommand{HostCommand::Help{}});
  EXPECT_EQ(parsed("? x"), HostCommand{HostCommand::Help{}});
  EXPECT_EQ(parsed("quit now"), HostCommand{HostCommand::Quit{}});
  EXPECT_EQ(parsed("exit 1"), HostCommand{HostCommand::Quit{}});
  EXPECT_EQ(parsed("policy"), HostCommand{HostCommand::Access{}});
  EXPECT_EQ(parsed("rm web"), HostCommand{HostCommand::Remove{"web"}});
  EXPECT_EQ(parsed("remove web"), HostCommand{HostCommand::Remove{"web"}});
}

TEST(HostCommand, WrongArityGivesTheUsage) {
  struct Case {
    std::string_view line;
    std::string usage;
  };
  // An alias reports the usage of its main name, as policy and disallow show. For add, three to
  // five arguments pass the count, so the rows use none, two and six.
  const Case cases[] = {
      {"status x", "用法: status"},
      {"ls x", "用法: ls"},
      {"users x", "用法: users"},
      {"access x", "用法: access"},
      {"policy x", "用法: access"},
      {"remove", "用法: remove <服务>"},
      {"rm a b", "用法: remove <服务>"},
      {"kick", "用法: kick <服务>"},
      {"kick a b", "用法: kick <服务>"},
      {"kick-id", "用法: kick-id <连接ID>"},
      {"kick-id 1 2", "用法: kick-id <连接ID>"},
      {"kick-endpoint", "用法: kick-endpoint <访客EndpointId>"},
      {"allow", "用法: allow <访客EndpointId>"},
      {"unallow a b", "用法: unallow <访客EndpointId>"},
      {"disallow", "用法: unallow <访客EndpointId>"},
      {"block", "用法: block <访客EndpointId>"},
      {"unblock", "用法: unblock <访客EndpointId>"},
      {"add", ADD_USAGE},
      {"add web tcp", ADD_USAGE},
      {"add web tcp 80 81 pw extra", ADD_USAGE},
      // A password with a blank cannot be typed: its pieces become extra arguments.
      {"add web tcp 80 - pass word", ADD_USAGE},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), c.usage) << c.line;
}

TEST(HostCommand, AddReadsItsArgumentsInOrder) {
  // The parentheses around the expected value keep the commas inside its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(parsed("add web tcp 8080"),
            (HostCommand{HostCommand::Add{"web", ServiceProtocol::Tcp, 8080, std::nullopt, std::nullopt}}));
  // A lone - fills the fourth place so that a password can follow, and parses to no recommended
  // port.
  EXPECT_EQ(parsed("add web TCP 8080 - S3cret"),
            (HostCommand{HostCommand::Add{"web", ServiceProtocol::Tcp, 8080, std::nullopt, "S3cret"}}));
  // The name keeps its capital while the protocol word is folded, and a leading plus is accepted
  // in a port.
  EXPECT_EQ(parsed("add Dns Both +53 5353"),
            (HostCommand{HostCommand::Add{"Dns", ServiceProtocol::Both, 53, 5353, std::nullopt}}));
  EXPECT_EQ(parsed("add game udp 65535 1"),
            (HostCommand{HostCommand::Add{"game", ServiceProtocol::Udp, 65535, 1, std::nullopt}}));
  // Name and password are judged by the executor, not here.
  EXPECT_EQ(parsed("add a=b tcp 1 - x"),
            (HostCommand{HostCommand::Add{"a=b", ServiceProtocol::Tcp, 1, std::nullopt, "x"}}));
}

TEST(HostCommand, AddReportsTheFirstFailingArgument) {
  struct Case {
    std::string_view line;
    std::string message;
  };
  const std::string target = "目标端口";
  const std::string recommended = "推荐本地端口";
  // Arguments are judged from left to right, so a row with two bad values must name the earlier
  // one: in the last row both ports are 0 and the target is reported. A sign without digits and a
  // minus sign count as invalid digits, while 70000 is well formed but above 65535. Zero reads as
  // a number and gets its own message.
  const Case cases[] = {
      {"add web ftp 0", "协议必须是 tcp、udp 或 both"},  // the protocol is read before the port
      {"add web ftp 80 0", "协议必须是 tcp、udp 或 both"},
      {"add web udp 0", fmt::format("{}不能为 0", target)},
      {"add web udp 70000", fmt::format("{}非法: {}: number too large to fit in target type", target, "70000")},
      {"add web udp 8x", fmt::format("{}非法: {}: invalid digit found in string", target, "8x")},
      {"add web udp -1", fmt::format("{}非法: {}: invalid digit found in string", target, "-1")},
      {"add web udp + 1", fmt::format("{}非法: {}: invalid digit found in string", target, "+")},
      {"add web both 53 0", fmt::format("{}不能为 0", recommended)},
      {"add web both 53 --", fmt::format("{}非法: {}: invalid digit found in string", recommended, "--")},
      {"add web both 0 0", fmt::format("{}不能为 0", target)},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), c.message) << c.line;
}

TEST(HostCommand, PortErrorKeepsTheIntegerReaderAsItsCause) {
  auto r = parse_port_arg("70000", "目标端口");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), fmt::format("{}非法: {}", "目标端口", "70000"));
  // This has to be an ASSERT, since the next line dereferences the cause.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "number too large to fit in target type");
}

TEST(HostCommand, KickIdBounds) {
  EXPECT_EQ(parsed("kick-id 1"), HostCommand{HostCommand::KickId{1}});
  EXPECT_EQ(parsed("kick-id +42"), HostCommand{HostCommand::KickId{42}});
  // The largest 64-bit unsigned value, 2^64 - 1; one more is tested below as too large.
  EXPECT_EQ(parsed("kick-id 18446744073709551615"), HostCommand{HostCommand::KickId{18446744073709551615ULL}});
  // Zero is refused by value, not by spelling, so extra zeros or a plus sign do not get round it.
  for (std::string_view line : {"kick-id 0", "kick-id 00", "kick-id +0"}) EXPECT_EQ(error_of(line), "连接 ID 不能为 0");
  for (std::string_view word : {"-3", "3x", "+", "-", "+-1", "１"}) {
    EXPECT_EQ(error_of(fmt::format("kick-id {}", word)),
              fmt::format("连接 ID 非法: {}: {}", word, "invalid digit found in string"));
  }
  EXPECT_EQ(error_of("kick-id 18446744073709551616"),
            fmt::format("连接 ID 非法: {}: {}", "18446744073709551616", "number too large to fit in target type"));
  // The kick-id error is one message, without a cause.
  auto r = parse_host_command("kick-id x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().cause(), nullptr);
}

TEST(HostCommand, VisitorIdentities) {
  // The key is new on each run, so the expected commands are built from the id itself and its text
  // form.
  const vesk::EndpointId id = vesk::SecretKey::generate().public_id();
  const std::string text = id.to_string();
  EXPECT_EQ(parsed("allow " + text), HostCommand{HostCommand::Allow{id}});
  EXPECT_EQ(parsed("unallow " + text), HostCommand{HostCommand::Unallow{id}});
  EXPECT_EQ(parsed("disallow " + text), HostCommand{HostCommand::Unallow{id}});
  EXPECT_EQ(parsed("block " + text), HostCommand{HostCommand::Block{id}});
  EXPECT_EQ(parsed("unblock " + text), HostCommand{HostCommand::Unblock{id}});
  EXPECT_EQ(parsed("kick-endpoint " + text), HostCommand{HostCommand::KickEndpoint{id}});

  // The identity reader supplies its part of the expected text, so only the prefix is pinned here.
  auto reader = vesk::EndpointId::parse("nothex");
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(error_of("allow nothex"), fmt::format("访客 EndpointId 非法: {}: {}", "nothex", reader.error().full()));
  auto r = parse_host_command("block nothex");
  ASSERT_FALSE(r.ok());
  // The reader's text is already part of the message, so a cause as well would print it twice in
  // full().
  EXPECT_EQ(r.error().cause(), nullptr);
}

TEST(HostCommand, ArgumentsKeepTheirCase) {
  EXPECT_EQ(parsed("kick Web"), HostCommand{HostCommand::Kick{"Web"}});
  EXPECT_EQ(parsed("KICK Web"), HostCommand{HostCommand::Kick{"Web"}});
  EXPECT_EQ(parsed("RM MyService"), HostCommand{HostCommand::Remove{"MyService"}});
}

TEST(HostCommand, ProtocolWordsFoldAsciiCaseOnly) {
  EXPECT_EQ(*parse_protocol_arg("tcp"), ServiceProtocol::Tcp);
  EXPECT_EQ(*parse_protocol_arg("UDP"), ServiceProtocol::Udp);
  EXPECT_EQ(*parse_protocol_arg("Both"), ServiceProtocol::Both);
  // The word with a blank can only arrive by a direct call, because the line parser would split
  // it.
  for (std::string_view word : {"tcp6", "", "ｔｃｐ", "t cp"}) {
    auto r = parse_protocol_arg(word);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "协议必须是 tcp、udp 或 both");
  }
}

TEST(HostCommand, HelpTextIsExact) {
  // Counts bytes, not characters: each Chinese character takes three in UTF-8.
  EXPECT_EQ(HOST_HELP_TEXT.size(), 1381u);
  EXPECT_EQ(std::count(HOST_HELP_TEXT.begin(), HOST_HELP_TEXT.end(), '\n'), 17);
  EXPECT_EQ(HOST_HELP_TEXT.back(), '\n');
  EXPECT_TRUE(HOST_HELP_TEXT.starts_with("可用命令:\n  status "));
  // The add line carries no description; it stands alone on the next line, 43 blanks in.
  const std::string add_line =
      "\n  add <服务> <tcp|udp|both> <目标端口> [推荐本地端口|-] [密码]\n" + std::string(43, ' ');
  EXPECT_NE(HOST_HELP_TEXT.find(add_line), std::string_view::npos);
  // The search covers the whole text, so these letters may not appear even inside another word.
  for (std::string_view alias : {"policy", "disallow", "exit", "?"}) {
    EXPECT_EQ(HOST_HELP_TEXT.find(alias), std::string_view::npos) << alias;
  }
}

}  // namespace
}  // namespace quillet::peer
