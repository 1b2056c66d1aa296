#include "config/service_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::config {
namespace {

const std::string kNameError = "服务名必须非空、不超过 96 字节，且不能包含空白、控制字符或 '='";
const std::string kPasswordError = "服务密码必须为 1..=256 字节，且不能包含控制字符";

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

struct Case {
  const char* label;
  std::string text;
  bool valid;
};

TEST(ServiceNameRule, BoundsAndCharacters) {
  const Case cases[] = {
      {"96 ascii bytes", std::string(96, 'a'), true},
      {"97 ascii bytes", std::string(97, 'a'), false},
      {"32 CJK characters", repeat("服", 32), true},
      {"33 CJK characters", repeat("服", 33), false},
      {"letters digits hyphen dot", "web-1.example_A", true},
      {"single character", "x", true},
      {"non-ASCII letters", "数据库", true},
      {"empty", "", false},
      {"one tab", "\t", false},
      {"equals sign", "a=b", false},
      {"space inside", "a b", false},
      {"leading space", " ab", false},
      {"no-break space U+00A0", "a\u00A0b", false},
      {"ideographic space U+3000", "a\u3000b", false},
      {"next line U+0085", "a\u0085b", false},
      {"ogham space U+1680", "a\u1680b", false},
      {"en quad U+2000", "a\u2000b", false},
      {"hair space U+200A", "a\u200Ab", false},
      {"line separator U+2028", "a\u2028b", false},
      {"paragraph separator U+2029", "a\u2029b", false},
      {"narrow no-break space U+202F", "a\u202Fb", false},
      {"medium math space U+205F", "a\u205Fb", false},
      {"zero width space U+200B is not white space", "a\u200Bb", true},
      {"DEL", "a\x7F" "b", false},
      {"C1 U+0080", "a\u0080b", false},
      {"C1 U+009F", "a\u009Fb", false},
      {"U+00A1 just past C1", "a\u00A1b", true},
      {"NUL", std::string("a\0b", 3), false},
      {"newline", "a\nb", false},
      {"invalid UTF-8", "a\xFF" "b", false},
      {"truncated UTF-8", "a\xE6\x9C", false},
  };
  for (const auto& c : cases) {
    const auto r = validate_service_name(c.text);
    EXPECT_EQ(r.ok(), c.valid) << c.label;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), kNameError) << c.label;
    }
  }
}

TEST(ServicePasswordRule, BoundsAndCharacters) {
  const Case cases[] = {
      {"single space", " ", true},
      {"one byte", "x", true},
      {"256 bytes", std::string(256, 'p'), true},
      {"257 bytes", std::string(257, 'p'), false},
      {"85 CJK characters (255 bytes)", repeat("密", 85) + "x", true},
      {"86 CJK characters (258 bytes)", repeat("密", 86), false},
      {"empty", "", false},
      {"blanks and CJK", "pass word 密码\u3000\u00A0", true},
      {"tab", "a\tb", false},
      {"DEL", "a\x7F", false},
      {"U+0085", "a\u0085", false},
      {"U+009F", "a\u009F", false},
      {"carriage return", "a\r", false},
      {"equals is fine", "a=b", true},
      {"invalid UTF-8", "\xC0\x80", false},
  };
  for (const auto& c : cases) {
    const auto r = validate_service_password(c.text);
    EXPECT_EQ(r.ok(), c.valid) << c.label;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), kPasswordError) << c.label;
    }
  }
}

protocol::ServiceDescriptor service(std::string name, std::uint16_t source = 80, std::uint16_t local = 8080) {
  return {std::move(name), protocol::ServiceProtocol::Tcp, source, local, false};
}

std::vector<protocol::ServiceDescriptor> numbered(std::size_t n) {
  std::vector<protocol::ServiceDescriptor> list;
  for (std::size_t i = 0; i < n; ++i) list.push_back(service("svc-" + std::to_string(i)));
  return list;
}

TEST(ServiceListRule, FirstFailureWins) {
  struct ListCase {
    const char* label;
    std::vector<protocol::ServiceDescriptor> list;
    std::optional<std::string> error;
  };
  auto too_many_bad_first = numbered(65);
  too_many_bad_first[0].name = "bad name";
  const ListCase cases[] = {
      {"empty", {}, std::nullopt},
      {"64 services", numbered(64), std::nullopt},
      {"65 services", numbered(65), "服务数量不能超过 64"},
      {"65 services with an invalid first name", too_many_bad_first, "服务数量不能超过 64"},
      {"invalid name", {service("ok"), service("a=b")}, kNameError},
      {"zero source port", {service("web", 0, 8080)}, "服务 web 的端口不能为 0"},
      {"zero local port", {service("web", 80, 0)}, "服务 web 的端口不能为 0"},
      {"duplicate before a later zero port", {service("web"), service("web"), service("x", 0, 1)},
       "存在重复服务名: web"},
      {"zero port of a duplicate", {service("web"), service("web", 0, 1)}, "服务 web 的端口不能为 0"},
      {"names differing in case are distinct", {service("Web"), service("web")}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = validate_service_list(c.list);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.label;
      EXPECT_EQ(r.error().message(), *c.error) << c.label;
    } else {
      EXPECT_TRUE(r.ok()) << c.label << ": " << (r.ok() ? "" : r.error().message());
    }
  }
}

}  // namespace
}  // namespace quillet::config
