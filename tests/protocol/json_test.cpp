/*
 * Checks the JSON layer beneath the records: syntax, string encoding, end of input, nesting depth
 * and the writer's handling of bad UTF-8. Most reading cases go through a helper that puts the
 * text under an unknown key of an otherwise valid response, which shows that skipped values are
 * parsed in full. Truncated texts are passed to the reader directly, because the helper adds a
 * closing brace.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/json.hpp"
#include "protocol/protocol.hpp"

namespace {

using namespace quillet::protocol;

// Syntax errors surface through any record; a response with one unknown key carries the value under test.
std::string response_error(const std::string& extra_value) {
  // The text before the value is 15 characters long, so the value starts at column 16 and the
  // expected columns follow from that: in [1,] the closing bracket is the fourth character, giving
  // column 19. Changing this prefix shifts them all.
  auto r = json::from_json<TunnelControlResponse>(R"({"ok":true,"x":)" + extra_value + "}");
  return r ? std::string("accepted") : r.error().full();
}

TEST(JsonSyntax, SkippedValuesAreStillChecked) {
  struct Case {
    std::string value;
    std::string expected;
  };
  // A value that is cut short fails on the helper's closing brace: tru ends at column 18 and the
  // error is at 19. Invalid UTF-8 is reported at the first byte of the bad sequence, not where it
  // breaks off.
  const Case cases[] = {
      {R"({"a":[1,-2.5e+3,true,false,null,"s",{}],"b":{"c":{"d":[]}}})", "accepted"},
      {R"("\u00e9\ud83d\ude00\/\b")", "accepted"},
      {R"([1,])", "trailing comma at line 1 column 19"},
      {R"({"a":1,})", "trailing comma at line 1 column 23"},
      {R"({"a" 1})", "expected `:` at line 1 column 21"},
      {R"({1:2})", "key must be a string at line 1 column 17"},
      {R"([1 2])", "expected `,` or `]` at line 1 column 19"},
      {R"(tru)", "expected ident at line 1 column 19"},
      {R"(nul)", "expected ident at line 1 column 19"},
      {R"(01)", "invalid number at line 1 column 17"},
      {R"(1.)", "invalid number at line 1 column 18"},
      {R"(-)", "invalid number at line 1 column 17"},
      {R"(+1)", "expected value at line 1 column 16"},
      {R"('a')", "expected value at line 1 column 16"},
      {R"("\x")", "invalid escape at line 1 column 18"},
      {R"("\u12G4")", "invalid escape at line 1 column 21"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 23"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 28"},
      {R"("\udc00")", "invalid unicode code point at line 1 column 22"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 17"},
      {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 17"},           // overlong NUL
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 17"},       // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 17"},   // above U+10FFFF
      {"\"ab\xe4\xb8\"", "invalid unicode code point at line 1 column 19"},         // cut-off sequence
      {"{\"k\xe4\":1}", "invalid unicode code point at line 1 column 19"},          // in a key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(response_error(c.value), c.expected);
  }
}

TEST(JsonSyntax, EndOfInput) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {R"({"ok")", "EOF while parsing an object at line 1 column 5"},
      {R"({"ok":)", "EOF while parsing a value at line 1 column 6"},
      {R"({"ok":true)", "EOF while parsing an object at line 1 column 10"},
      {R"({"ok":true,"services":[)", "EOF while parsing a list at line 1 column 23"},
      {R"({"ok":true,"message":"ab)", "EOF while parsing a string at line 1 column 24"},
      {"{\n\"ok\":true}\n\n x", "trailing characters at line 4 column 2"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto r = json::from_json<TunnelControlResponse>(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), expected);
  }
}

TEST(JsonSyntax, NestingIsCapped) {
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The response object itself is one level.
  EXPECT_EQ(response_error(nested(json::MAX_DEPTH - 1)), "accepted");
  // Column 143 is 15 + 128, the 128th bracket, which would be level 129 counting the response
  // object.
  EXPECT_EQ(response_error(nested(json::MAX_DEPTH)), "recursion limit exceeded at line 1 column 143");
  // A million unclosed brackets stop at the same column, so the depth is checked on the way down
  // and not once the input has been matched up.
  EXPECT_EQ(response_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 143");
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += R"({"a":)";
  // Objects and arrays share the cap. Each level takes five characters here, so the 128th brace is
  // at 15 + 127 * 5 + 1 = 651.
  EXPECT_EQ(response_error(objects), "recursion limit exceeded at line 1 column 651");
}

TEST(JsonWriter, RefusesInvalidUtf8) {
  json::Writer w;
  w.begin_array();
  w.string("ok");
  // A three-byte character with its last byte missing. The call itself reports nothing; the error
  // is kept until finish().
  w.string("b\xe4\xb8");
  w.end_array();
  auto r = std::move(w).finish();
  ASSERT_FALSE(r);
  // The offset counts within the offending string, where b is byte 0, and not within the output
  // written so far.
  EXPECT_EQ(r.error().message(), "invalid UTF-8 in string at byte 1");
}

}  // namespace
