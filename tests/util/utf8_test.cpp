// The one strict UTF-8 walk: validity, and the trimming that share links, command-line names, key files and typed
// passwords all go through.
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillet::utf8 {
namespace {

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid("aé中😀\x7f"));
  EXPECT_TRUE(is_valid("\xf4\x8f\xbf\xbf"));
  for (std::string bad : {"\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xbf\xbf", "\xf0\x8f\xbf\xbf", "\xf5\x80\x80\x80",
                          "\xe4\xb8", "\xe4\x41\x41"}) {
    EXPECT_FALSE(is_valid(bad)) << bad;
  }
}

TEST(Utf8, TrimmingTakesWhiteSpaceOffBothEndsAndStopsAtBytesThatAreNotUtf8) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000\u00a0\u0085\u2003\u1680", ""},
      {" a b ", "a b"},
      {"\u3000name\u00a0\n", "name"},
      {"a\u200b", "a\u200b"},  // a zero-width space is not white space
      // A stray byte is kept where it stands, with the white space inside it.
      {" \x80 a", "\x80 a"},
      {"a \xe3 ", "a \xe3"},
      {"\xff", "\xff"},
      // A cut or overlong form of a white-space character is not one.
      {"a\xe3\x80", "a\xe3\x80"},
      {"a\xc0\xa0", "a\xc0\xa0"},
      // Continuation bytes past a whole character at the end belong to no character.
      {"a\xe3\x80\x80\x80", "a\xe3\x80\x80\x80"},
      // A white-space character right after a broken lead byte still goes.
      {"a\xe3\xc2\x85", "a\xe3"},
      {"\xe3\x80\x80\x80 ", "\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace quillet::utf8
