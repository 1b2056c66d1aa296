// The one escape every shown text goes through, and the final error report that uses it.
#include "util/escape.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/error.hpp"

namespace quillet::util {
namespace {

TEST(EscapeControl, NeutralisesWhatCouldForgeALineOrDriveTheTerminal) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain 服务 é \\ C:\\data", "plain 服务 é \\ C:\\data"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b]0;title\x07", "\\u{1b}]0;title\\u{7}"},      // window title
      {"\x1b[2J\x1b[H", "\\u{1b}[2J\\u{1b}[H"},           // screen clear
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"del\x7f", "del\\u{7f}"},
      {"c1\xc2\x9b" "31m", "c1\\u{9b}31m"},                // the one-character CSI
      {"bad\xff\xc3", "bad\\xff\\xc3"},                    // not UTF-8, a cut sequence at the end
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                 // a surrogate is no character either
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control(c.in), c.out) << c.in;
}

TEST(ErrorReport, PeerTextCannotDriveTheTerminalOrStartALineOfItsOwn) {
  const std::string hostile = "denied\x1b]0;owned\x07\r\n2027-01-01T00:00:00+08:00  INFO 已授权";
  const Error one = Error("访客节点异常退出", Error(hostile));
  EXPECT_EQ(one.report(),
            "Error: 访客节点异常退出\n\nCaused by:\n    denied\\u{1b}]0;owned\\u{7}\\r\n"
            "    2027-01-01T00:00:00+08:00  INFO 已授权\n");
  const Error several = Error(hostile).context("房主授权失败").context("访客节点异常退出");
  EXPECT_EQ(several.report(),
            "Error: 访客节点异常退出\n\nCaused by:\n    0: 房主授权失败\n    1: denied\\u{1b}]0;owned\\u{7}\\r\n"
            "       2027-01-01T00:00:00+08:00  INFO 已授权\n");
  EXPECT_EQ(Error("top\x1b[2J\nnext").report(), "Error: top\\u{1b}[2J\n       next\n");
  for (const Error& e : {one, several}) EXPECT_EQ(e.report().find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace quillet::util
