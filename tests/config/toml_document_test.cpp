/*
 * Parses small TOML texts, edits some of them and compares the rendered text exactly, so
 * whitespace, comments, line endings and key spelling are all part of the result. Edits to array
 * tables go through an id: array_tables or append_array_table yields it, and set_table_value or
 * remove_array_table takes it, while set_root_value needs only a key. New values are passed as
 * ready TOML text, so a string brings its own quotes.
 */
#include "config/toml_document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillet::config {
namespace {

TEST(TomlDocument, RendersUntouchedTextByteForByte) {
  // Some entries lack a final newline and one uses CRLF, so normalising line ends on render would
  // fail here.
  const std::string texts[] = {
      "",
      "\n\n",
      "# only a comment",
      "a = 1",
      "a = 1\r\nb = 'x' # c\r\n\r\n[t]\r\nk = \"v\"\r\n",
      "\xEF\xBB\xBF# with a byte order mark\nkey = \"v\"\n",
      "  indented   =   \"spaced\"   # comment \n",
      "\"quoted key\" = 1\n'literal key' = 2\n\"na\\u006De\" = 3\n",
      "a.b . c = 1\n[ x . \"y z\" ]\n[[ arr ]]\n[[arr]] # c\n",
      "s = \"has # hash and ] bracket\" # real comment\nl = 'c:\\path#x'\n",
      "m = \"\"\"\nline \"quoted\" \"\" two\n\\\"\"\"\" # trailing\n",
      "ml = '''\nraw ''quotes'' \\n'''''\n",
      "arr = [\n  1, # one\n  2,\n  # lone comment\n  [3, [4]],\n]\n",
      "t = { a = 1, b = { c = [1, 2] }, 'd' = \"}\" }\n",
      "d1 = 1979-05-27 07:32:00Z\nd2 = 1979-05-27T07:32:00-07:00\nd3 = 1979-05-27\nt1 = 07:32:00\n",
      "n = +1_000\nh = 0xDEAD_beef\no = 0o755\nf = -3.5e+2\ni = inf\nnn = nan\nb = true\n",
      "[[services]]\nname = \"web\"\n[services.protocol]\ntcp = {}\n\n# end\n",
      "k = \"中文\" # 注释\n[\"表\"]\n",
  };
  for (const auto& text : texts) {
    auto doc = TomlDocument::parse(text);
    ASSERT_TRUE(doc.ok()) << text << "\n" << doc.error().full();
    EXPECT_EQ(doc->render(), text);
  }
}

TEST(TomlDocument, RefusesInvalidToml) {
  // The last text has a newline and a trailing comma inside an inline table; the round-trip test
  // accepts both inside an array.
  for (const std::string text : {"a = ", "a = 1\na = 2", "[t]\n[t]", "a = \"unterminated", "[[a]\n", "a = {b = 1,\n}"}) {
    const auto doc = TomlDocument::parse(text);
    ASSERT_FALSE(doc.ok()) << text;
    EXPECT_NE(doc.error().message().find("(line "), std::string::npos) << doc.error().message();
  }
}

TEST(TomlDocument, DecodesKeysToFindTables) {
  auto doc = TomlDocument::parse("[[\"services\"]]\nname = 1\n[[ services ]]\n[['services']]\n[[services.sub]]\n");
  ASSERT_TRUE(doc.ok()) << doc.error().full();
  // Basic-quoted, spaced and literal-quoted headers decode to one key, giving 3; [[services.sub]]
  // is a longer path and does not count.
  EXPECT_EQ(doc->array_tables("services").size(), 3u);
}

TEST(TomlDocument, RenderedStringsEscapeWhatTomlRequires) {
  EXPECT_EQ(TomlDocument::render_string("a\"b\\c\td\n\x7f\x01中"), "\"a\\\"b\\\\c\\td\\n\\u007F\\u0001中\"");
  EXPECT_EQ(TomlDocument::render_key("local_port"), "local_port");
  EXPECT_EQ(TomlDocument::render_key("a b"), "\"a b\"");
}

TEST(TomlDocument, SetTableValueKeepsKeyTextAndDropsTrailingComment) {
  auto doc = TomlDocument::parse("[[s]]\n  # above\n  \"name\"   = \"a\" # gone\nx = 1\n\n# next\n[other]\n");
  ASSERT_TRUE(doc.ok());
  // The id must stay valid across edits, since both calls below use it.
  const auto id = doc->array_tables("s").at(0);
  doc->set_table_value(id, "name", "\"b\"");
  // A new key goes after the last entry, x = 1, and before the blank line, so "# next" stays with
  // [other].
  doc->set_table_value(id, "port", "7");
  EXPECT_EQ(doc->render(), "[[s]]\n  # above\n  \"name\" = \"b\"\nx = 1\nport = 7\n\n# next\n[other]\n");
}

TEST(TomlDocument, SetTableValueReplacesDottedAndSubTableForms) {
  auto doc = TomlDocument::parse("[[s]]\nname = \"a\"\n  p.tcp = {}\nq = 1\n[s.r]\nudp = []\n# c\n[s.r.deep]\n\n[t]\n");
  ASSERT_TRUE(doc.ok());
  const auto id = doc->array_tables("s").at(0);
  doc->set_table_value(id, "p", "\"tcp\"");
  // Here r exists only as [s.r] and [s.r.deep]. Both go, with the comment between them, and the
  // new line lands after q = 1, still inside [[s]].
  doc->set_table_value(id, "r", "\"udp\"");
  EXPECT_EQ(doc->render(), "[[s]]\nname = \"a\"\n  p = \"tcp\"\nq = 1\nr = \"udp\"\n\n[t]\n");
}

// `[s.sub]` after another table still belongs to the last `[[s]]`; it must go with it.
TEST(TomlDocument, RemovingATableTakesItsDetachedSubTables) {
  auto doc = TomlDocument::parse("[[s]]\nname = \"a\"\n\n[other]\nx = 1\n\n[s.sub]\ny = 2\n\n[[s]]\nname = \"b\"\n");
  ASSERT_TRUE(doc.ok());
  doc->remove_array_table(doc->array_tables("s").at(0));
  // Each removed block takes its following blank line along.
  EXPECT_EQ(doc->render(), "[other]\nx = 1\n\n[[s]]\nname = \"b\"\n");
}

TEST(TomlDocument, AppendAfterMissingFinalNewline) {
  auto doc = TomlDocument::parse("a = 1");
  ASSERT_TRUE(doc.ok());
  // The unfinished last line is ended first, then a blank line separates the new header.
  const auto id = doc->append_array_table("s", std::nullopt);
  doc->set_table_value(id, "k", "2");
  EXPECT_EQ(doc->render(), "a = 1\n\n[[s]]\nk = 2\n");
}

TEST(TomlDocument, RootValueReplacesEveryForm) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A root key must stand before the first header, or it would belong to that table. So a new k
  // follows a = 1, or goes directly above "# about t" when there are no root keys.
  const Case cases[] = {
      {"", "k = []\n"},
      {"# only comment\n", "# only comment\nk = []\n"},
      {"a = 1\n# about k\nk = [1,\n 2] # tail\nb = 2\n", "a = 1\n# about k\nk = []\nb = 2\n"},
      {"a = 1\n\n# about t\n[t]\n", "a = 1\nk = []\n\n# about t\n[t]\n"},
      {"# file\n\n# about t\n[t]\n", "# file\n\nk = []\n# about t\n[t]\n"},
      {"k.x = 1\nk.y = 2\na = 1\n", "k = []\na = 1\n"},
      {"a = 1\n\n# k table\n[k]\nx = 1\n[k.sub]\n\n[t]\n", "a = 1\nk = []\n\n[t]\n"},
      {"a = 1\r\nk = 'x'", "a = 1\r\nk = []"},
  };
  for (const auto& c : cases) {
    auto doc = TomlDocument::parse(c.input);
    ASSERT_TRUE(doc.ok()) << c.input;
    doc->set_root_value("k", "[]");
    EXPECT_EQ(doc->render(), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace quillet::config
