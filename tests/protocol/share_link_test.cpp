/*
 * Tests the text form of a share invite: a fixed prefix followed by unpadded base64url of a small
 * JSON object with an endpoint id and a relay URL. Helpers build links around arbitrary JSON
 * without using the encoder under test, and reduce a parse to its error text or "accepted". The
 * tests follow the parser's checks in turn: trimming, length, prefix, base64url, then JSON.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

#include "config/share_link.hpp"

namespace {

using namespace quillet::config;

// Derived from fixed bytes and not from a generated key, so the text is the same on each run. Its
// 64 characters enter into the columns expected further down.
const std::string ID_TEXT = vesk::SecretKey::from_bytes({1, 2, 3}).public_id().to_string();
const std::string RELAY = "https://relay.example.com/";

ShareInvite invite(std::string relay = RELAY) {
  return ShareInvite{*vesk::EndpointId::parse(ID_TEXT), *vesk::RelayUrl::parse(relay)};
}

// The length macro includes room for the terminating NUL that sodium writes, so the string is cut
// at the first NUL; otherwise the link would end in a zero byte.
std::string base64url(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

std::string link_of_json(std::string_view json) { return std::string(SHARE_LINK_PREFIX) + base64url(json); }

std::string error_of(std::string_view link) {
  auto r = parse_share_invite(link);
  return r ? std::string("accepted") : r.error().full();
}

TEST(ShareLink, RoundTrip) {
  auto link = encode_share_invite(invite());
  ASSERT_TRUE(link) << link.error().full();
  ASSERT_TRUE(link->starts_with("quillet://invite/"));
  // The search starts after the prefix, which itself contains slashes.
  EXPECT_EQ(link->find_first_of("=+/", SHARE_LINK_PREFIX.size()), std::string::npos);
  EXPECT_EQ(*link, link_of_json(R"({"endpoint_id":")" + ID_TEXT + R"(","relay_url":")" + RELAY + R"("})"));
  // Blanks around a pasted link are dropped, including the ideographic space U+3000 and the
  // no-break space U+00A0, which an ASCII-only trim would leave in place.
  for (std::string pasted : {*link, "  " + *link + "\n", "\t" + *link + "\r\n", "\u3000" + *link + "\u00a0"}) {
    auto back = parse_share_invite(pasted);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(*back, invite());
  }
}

TEST(ShareLink, PrefixAndLength) {
  const std::string prefix_error = "分享链接必须以 quillet://invite/ 开头";
  auto link = *encode_share_invite(invite());
  // 17 is the length of the prefix, so substr(17) is the bare payload. The prefix is matched with
  // case.
  EXPECT_EQ(error_of("QUILLET://INVITE/" + link.substr(17)), prefix_error);
  EXPECT_EQ(error_of(link.substr(17)), prefix_error);
  EXPECT_EQ(error_of("quillet://invite"), prefix_error);
  EXPECT_EQ(error_of(""), prefix_error);
  EXPECT_EQ(error_of("quillet://invite/"),
            "分享链接中的邀请数据非法: EOF while parsing a value at line 1 column 0");

  // The relay URL needs no escaping, so the link grows by 4/3 of a byte per URL byte.
  auto at_limit = encode_share_invite(invite(RELAY + std::string(6034 - RELAY.size(), 'a')));
  // With a 6034-character URL the JSON is 97 + 6034 = 6131 bytes, or 2043 groups of three and two
  // left over. That makes 2043 * 4 + 3 = 8175 characters, and 8192 with the prefix. One more URL
  // byte gives 8176 + 17 = 8193, which the encoder refuses.
  ASSERT_TRUE(at_limit) << at_limit.error().full();
  EXPECT_EQ(at_limit->size(), MAX_SHARE_LINK_LEN);
  EXPECT_EQ(error_of(*at_limit), "accepted");
  EXPECT_EQ(error_of(" " + *at_limit + "\n"), "accepted") << "the limit applies after trimming";
  auto over = encode_share_invite(invite(RELAY + std::string(6035 - RELAY.size(), 'a')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().full(), "分享链接长度超过上限");
  EXPECT_EQ(error_of(*at_limit + "A"), "分享链接长度超过上限");
  // This text lacks the prefix too, so the length error shows that the length is checked first.
  EXPECT_EQ(error_of(std::string(8193, 'x')), "分享链接长度超过上限");
}

TEST(ShareLink, OnlyCanonicalUnpaddedBase64Url) {
  const std::string b64_error = "分享链接不是合法的 base64url 数据: ";
  std::string payload = base64url(R"({"endpoint_id":")" + ID_TEXT + R"(","relay_url":")" + RELAY + R"(a"})");
  // The extra a in the URL makes the JSON 124 bytes and the payload 166 characters, so "==" would
  // be its correct padding. Without it the payload would be 164 characters and need none, and the
  // two padding cases would prove less.
  ASSERT_NE(payload.size() % 4, 0u);
  const std::string p(SHARE_LINK_PREFIX);
  std::string plus = payload, slash = payload, blank = payload;
  plus[3] = '+';
  slash[5] = '/';
  blank[7] = ' ';
  EXPECT_EQ(error_of(p + payload + "="), b64_error + "Invalid padding");
  EXPECT_EQ(error_of(p + payload + "=="), b64_error + "Invalid padding");
  // The error gives the character's decimal code, 43 for a plus sign, and its offset in the
  // payload without the prefix.
  EXPECT_EQ(error_of(p + plus), b64_error + "Invalid symbol 43, offset 3.");
  EXPECT_EQ(error_of(p + slash), b64_error + "Invalid symbol 47, offset 5.");
  EXPECT_EQ(error_of(p + blank), b64_error + "Invalid symbol 32, offset 7.");
  EXPECT_EQ(error_of(p + "YQ=a"), b64_error + "Invalid symbol 61, offset 2.");
  // Five characters leave one over after a group of four, and its six bits cannot make a byte.
  EXPECT_EQ(error_of(p + "YWJjZ"), b64_error + "Invalid input length: 5");
  // Two characters carry 12 bits for one byte, so the last four must be zero. Q ends in 0000 but R
  // in 0001; accepting both would let two links mean the same bytes. Three characters leave two
  // spare bits, which J sets.
  EXPECT_EQ(error_of(p + "YR"), b64_error + "Invalid last symbol 82, offset 1.");
  EXPECT_EQ(error_of(p + "YWJ"), b64_error + "Invalid last symbol 74, offset 2.");
}

// Unlike the control messages, an invite with an unknown key is refused, at the end of that key
// and wherever it stands. Key order, the array form and surrounding whitespace remain free.
TEST(ShareLink, InviteJsonIsStrict) {
  const std::string bad = "分享链接中的邀请数据非法: ";
  const std::string id = "\"" + ID_TEXT + "\"";
  const std::string relay = "\"" + RELAY + "\"";
  struct Case {
    std::string json;
    std::string expected;
  };
  const Case cases[] = {
      {"{\"relay_url\":" + relay + ",\"endpoint_id\":" + id + "}", "accepted"},
      {"[" + id + "," + relay + "]", "accepted"},
      {" {\"endpoint_id\":" + id + ",\"relay_url\":" + relay + "}\n", "accepted"},
      {"{\"endpoint_id\":" + id + ",\"relay_url\":" + relay + ",\"services\":[]}",
       bad + "unknown field `services`, expected `endpoint_id` or `relay_url` at line 1 column 133"},
      {"{\"services\":[],\"endpoint_id\":" + id + ",\"relay_url\":" + relay + "}",
       bad + "unknown field `services`, expected `endpoint_id` or `relay_url` at line 1 column 11"},
      {"{\"relay_url\":" + relay + "}", bad + "missing field `endpoint_id` at line 1 column 42"},
      {"{}", bad + "missing field `endpoint_id` at line 1 column 2"},
      {"{\"endpoint_id\":" + id + "}", bad + "missing field `relay_url` at line 1 column 82"},
      {"{\"endpoint_id\":" + id + ",\"endpoint_id\":" + id + "}",
       bad + "duplicate field `endpoint_id` at line 1 column 95"},
      {"[" + id + "]", bad + "invalid length 1, expected struct ShareInvite with 2 elements at line 1 column 68"},
      {"[" + id + "," + relay + "," + relay + "]", bad + "trailing characters at line 1 column 98"},
      {"\"x\"", bad + "invalid type: string \"x\", expected struct ShareInvite at line 1 column 3"},
      {"null", bad + "invalid type: null, expected struct ShareInvite at line 1 column 4"},
      {"{\"endpoint_id\":" + id + ",\"relay_url\":" + relay + "}x", bad + "trailing characters at line 1 column 124"},
      {"{\"endpoint_id\":5}", bad + "invalid type: integer `5`, expected a string at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_of(link_of_json(c.json)), c.expected);
  }

  // The identity and URL parsers' own messages become the reader's, positioned after the value.
  auto bad_id = error_of(link_of_json("{\"endpoint_id\":\"zz\",\"relay_url\":" + relay + "}"));
  // Only the start and the end are compared, so the wording in between can change with the
  // identity parser.
  EXPECT_TRUE(bad_id.starts_with(bad + "invalid endpoint id")) << bad_id;
  EXPECT_TRUE(bad_id.ends_with(" at line 1 column 19")) << bad_id;
  auto bad_url = error_of(link_of_json("{\"endpoint_id\":" + id + ",\"relay_url\":\"relay.example.com\"}"));
  EXPECT_TRUE(bad_url.starts_with(bad + "invalid URL")) << bad_url;
}

}  // namespace
