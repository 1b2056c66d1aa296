#include "config/host_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"
#include "util/log.hpp"

namespace quillet::config {
namespace {

using protocol::ServiceProtocol;
using test::kId1;
using test::kId2;

const std::string kNameError = "服务名必须非空、不超过 96 字节，且不能包含空白、控制字符或 '='";
const std::string kPasswordError = "服务密码必须为 1..=256 字节，且不能包含控制字符";

TEST(HostConfigReading, EmptyFileTakesEveryDefault) {
  const auto config = parse_host_config_toml("");
  ASSERT_TRUE(config.ok()) << config.error().full();
  EXPECT_EQ(config->key_path, std::filesystem::path("data/host.key"));
  EXPECT_EQ(config->relay_url, "http://127.0.0.1:3340/");
  EXPECT_EQ(config->local_target_host, "127.0.0.1");
  EXPECT_EQ(config->udp_session_timeout_secs, 60u);
  EXPECT_TRUE(config->services.empty());
  EXPECT_TRUE(config->allowed_visitors.empty());
  EXPECT_TRUE(config->blocked_visitors.empty());
  EXPECT_EQ(*config, default_host_config());
  EXPECT_TRUE(validate_host_config(*config).ok());
  const auto relay = parse_relay_url(*config);
  ASSERT_TRUE(relay.ok());
  EXPECT_EQ(relay->str(), "http://127.0.0.1:3340/");
}

TEST(HostConfigReading, EveryKeyAndServiceForm) {
  const std::string text = std::string(R"(
key_path = "keys/主机.key"
relay_url = "https://relay.example.com/"
local_target_host = "::1"
udp_session_timeout_secs = 120
allowed_visitors = [")") + kId1 + R"("]
blocked_visitors = [")" + kId2 + R"("]
unknown_top = { whatever = 1 }

[[services]]
name = "web"
protocol = "tcp"
source_port = 80
local_port = 8080
comment = "ignored"

[[services]]
local_port = 5353
password = "p w"
source_port = 53
protocol = { udp = {} }
name = "dns"

[[services]]
name = "both"
source_port = 1
local_port = 2
[services.protocol]
both = []
)";
  const auto config = parse_host_config_toml(text);
  ASSERT_TRUE(config.ok()) << config.error().full();
  EXPECT_EQ(config->key_path, path_from_utf8("keys/主机.key"));
  EXPECT_EQ(config->relay_url, "https://relay.example.com/");
  EXPECT_EQ(config->local_target_host, "::1");
  EXPECT_EQ(config->udp_session_timeout_secs, 120u);
  ASSERT_EQ(config->services.size(), 3u);
  EXPECT_EQ(config->services[0], (ServiceConfig{"web", ServiceProtocol::Tcp, 80, 8080, std::nullopt}));
  EXPECT_EQ(config->services[1], (ServiceConfig{"dns", ServiceProtocol::Udp, 53, 5353, "p w"}));
  EXPECT_EQ(config->services[2], (ServiceConfig{"both", ServiceProtocol::Both, 1, 2, std::nullopt}));
  EXPECT_EQ(config->allowed_visitors, std::vector{test::id(kId1)});
  EXPECT_EQ(config->blocked_visitors, std::vector{test::id(kId2)});
  EXPECT_TRUE(validate_host_config(*config).ok());

  const auto descriptors = config_service_descriptors(*config);
  ASSERT_EQ(descriptors.size(), 3u);
  EXPECT_EQ(descriptors[0], (protocol::ServiceDescriptor{"web", ServiceProtocol::Tcp, 80, 8080, false}));
  EXPECT_EQ(descriptors[1], (protocol::ServiceDescriptor{"dns", ServiceProtocol::Udp, 53, 5353, true}));
}

TEST(HostConfigReading, InlineAndPositionalServices) {
  const auto config = parse_host_config_toml(R"(
services = [
  { name = "a", protocol = { both = {} }, source_port = 1, local_port = 2 },
  ["b", "udp", 3, 4, "secret", "ignored", 99],
]
)");
  ASSERT_TRUE(config.ok()) << config.error().full();
  ASSERT_EQ(config->services.size(), 2u);
  EXPECT_EQ(config->services[0], (ServiceConfig{"a", ServiceProtocol::Both, 1, 2, std::nullopt}));
  EXPECT_EQ(config->services[1], (ServiceConfig{"b", ServiceProtocol::Udp, 3, 4, "secret"}));
}

TEST(HostConfigReading, ReaderErrors) {
  struct Case {
    const char* label;
    std::string text;
    std::string fragment;  // part of the reader's message
  };
  const std::string svc = "[[services]]\n";
  const Case cases[] = {
      {"missing name", svc + "protocol = \"tcp\"\nsource_port = 1\nlocal_port = 2\n", "missing field `name`"},
      {"first missing field in declaration order", svc + "name = \"a\"\nsource_port = 1\n",
       "missing field `protocol`"},
      {"missing local_port", svc + "name = \"a\"\nprotocol = \"tcp\"\nsource_port = 1\n",
       "missing field `local_port`"},
      {"missing field of an inline table", "services = [{ name = \"a\", protocol = \"tcp\", local_port = 2 }]",
       "missing field `source_port`"},
      {"protocol in capitals", svc + "name = \"a\"\nprotocol = \"TCP\"\nsource_port = 1\nlocal_port = 2\n",
       "unknown variant `TCP`, expected one of `tcp`, `udp`, `both`"},
      {"unknown protocol", svc + "name = \"a\"\nprotocol = \"sctp\"\nsource_port = 1\nlocal_port = 2\n",
       "unknown variant `sctp`, expected one of `tcp`, `udp`, `both`"},
      {"protocol table with an unknown key", "services = [{ name = \"a\", protocol = { Both = {} }, source_port = 1, local_port = 2 }]",
       "unknown variant `Both`"},
      {"protocol table with two keys", "services = [{ name = \"a\", protocol = { tcp = {}, udp = {} }, source_port = 1, local_port = 2 }]",
       "exactly one key"},
      {"empty protocol table", "services = [{ name = \"a\", protocol = {}, source_port = 1, local_port = 2 }]",
       "exactly one key"},
      {"protocol table with a value", "services = [{ name = \"a\", protocol = { tcp = 1 }, source_port = 1, local_port = 2 }]",
       "invalid type"},
      {"protocol table with a non-empty array", "services = [{ name = \"a\", protocol = { tcp = [1] }, source_port = 1, local_port = 2 }]",
       "invalid type"},
      {"protocol as an integer", "services = [{ name = \"a\", protocol = 6, source_port = 1, local_port = 2 }]",
       "invalid type: integer `6`"},
      {"short positional service", "services = [[\"a\", \"tcp\", 1, 2]]",
       "invalid length 4, expected struct ServiceConfig with 5 elements"},
      {"positional service without password string", "services = [[\"a\", \"tcp\", 1, 2, 3]]", "invalid type"},
      {"service of the wrong type", "services = [1]", "expected struct ServiceConfig"},
      {"services as a string", "services = \"web\"", "invalid type"},
      {"port above 65535", svc + "name = \"a\"\nprotocol = \"tcp\"\nsource_port = 65536\nlocal_port = 2\n",
       "invalid value: integer `65536`, expected u16"},
      {"negative port", svc + "name = \"a\"\nprotocol = \"tcp\"\nsource_port = 1\nlocal_port = -1\n",
       "invalid value: integer `-1`, expected u16"},
      {"port as a string", svc + "name = \"a\"\nprotocol = \"tcp\"\nsource_port = \"80\"\nlocal_port = 2\n",
       "invalid type: string"},
      {"negative timeout", "udp_session_timeout_secs = -1", "invalid value: integer `-1`, expected u64"},
      {"timeout as a float", "udp_session_timeout_secs = 60.0", "invalid type: floating point"},
      {"key_path not a string", "key_path = 5", "invalid type: integer `5`, expected a string"},
      {"relay_url not a string", "relay_url = true", "invalid type: boolean `true`, expected a string"},
      {"name not a string", svc + "name = 1\nprotocol = \"tcp\"\nsource_port = 1\nlocal_port = 2\n",
       "invalid type: integer `1`, expected a string"},
      {"password not a string", svc + "name = \"a\"\nprotocol = \"tcp\"\nsource_port = 1\nlocal_port = 2\npassword = 5\n",
       "invalid type"},
      {"visitor not an identity", "allowed_visitors = [\"abc\"]", "invalid endpoint id"},
      {"visitor not a string", "blocked_visitors = [1]", "invalid type"},
      {"visitors not an array", std::string("allowed_visitors = \"") + kId1 + "\"", "expected a sequence"},
      {"key written twice", "relay_url = \"a\"\nrelay_url = \"b\"\n", "line 2"},
      {"malformed TOML", "key_path = \n", "line 1"},
      {"key twice in a service", svc + "name = \"a\"\nname = \"b\"\n", "line 3"},
  };
  for (const auto& c : cases) {
    const auto r = parse_host_config_toml(c.text);
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_NE(r.error().full().find(c.fragment), std::string::npos) << c.label << ": " << r.error().full();
  }
}

TEST(HostConfigReading, ErrorsNameTheirPosition) {
  const auto r = parse_host_config_toml("key_path = \"k\"\n\n[[services]]\nname = \"a\"\nprotocol = \"tcp\"\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "missing field `source_port` (line 3, column 1)");
}

ServiceConfig svc(std::string name, std::uint16_t source = 80, std::uint16_t local = 8080,
                  std::optional<std::string> password = std::nullopt) {
  return {std::move(name), ServiceProtocol::Tcp, source, local, std::move(password)};
}

TEST(HostConfigValidation, FirstFailureInOrder) {
  struct Case {
    const char* label;
    std::function<void(HostConfig&)> change;
    std::optional<std::string> error;  // top message; none: valid
    std::optional<std::string> cause = std::nullopt;
  };
  const auto id1 = test::id(kId1);
  const auto id2 = test::id(kId2);
  const Case cases[] = {
      {"defaults", [](HostConfig&) {}, std::nullopt},
      {"blank relay_url", [](HostConfig& c) { c.relay_url = "  \t"; }, "relay_url 不能为空"},
      {"ideographic-space relay_url", [](HostConfig& c) { c.relay_url = "\u3000"; }, "relay_url 不能为空"},
      {"empty relay_url before a bad timeout",
       [](HostConfig& c) {
         c.relay_url = "";
         c.udp_session_timeout_secs = 0;
       },
       "relay_url 不能为空"},
      {"relay_url without a scheme", [](HostConfig& c) { c.relay_url = "relay.example.com"; },
       "relay_url 非法: relay.example.com", "invalid URL"},
      {"relay_url with a leading blank", [](HostConfig& c) { c.relay_url = " http://a/"; },
       "relay_url 非法:  http://a/"},
      {"any scheme is accepted", [](HostConfig& c) { c.relay_url = "quic://relay:7000"; }, std::nullopt},
      {"timeout 4", [](HostConfig& c) { c.udp_session_timeout_secs = 4; }, "udp_session_timeout_secs 不应小于 5"},
      {"timeout 5", [](HostConfig& c) { c.udp_session_timeout_secs = 5; }, std::nullopt},
      {"timeout 86400", [](HostConfig& c) { c.udp_session_timeout_secs = 86400; }, std::nullopt},
      {"timeout 86401", [](HostConfig& c) { c.udp_session_timeout_secs = 86401; },
       "udp_session_timeout_secs 不应大于 86400"},
      {"IPv6 loopback", [](HostConfig& c) { c.local_target_host = "::1"; }, std::nullopt},
      {"IPv4 address", [](HostConfig& c) { c.local_target_host = "192.168.1.20"; }, std::nullopt},
      {"IPv4-mapped IPv6", [](HostConfig& c) { c.local_target_host = "::ffff:10.0.0.1"; }, std::nullopt},
      {"host name", [](HostConfig& c) { c.local_target_host = "localhost"; }, "local_target_host 非法: localhost",
       "invalid IP address syntax"},
      {"IPv6 in brackets", [](HostConfig& c) { c.local_target_host = "[::1]"; }, "local_target_host 非法: [::1]"},
      {"leading blank", [](HostConfig& c) { c.local_target_host = " 127.0.0.1"; },
       "local_target_host 非法:  127.0.0.1"},
      {"trailing blank", [](HostConfig& c) { c.local_target_host = "127.0.0.1 "; },
       "local_target_host 非法: 127.0.0.1 "},
      {"address with a port", [](HostConfig& c) { c.local_target_host = "127.0.0.1:80"; },
       "local_target_host 非法: 127.0.0.1:80"},
      {"IPv6 with a zone", [](HostConfig& c) { c.local_target_host = "fe80::1%eth0"; },
       "local_target_host 非法: fe80::1%eth0"},
      {"IPv4 with leading zeros", [](HostConfig& c) { c.local_target_host = "127.000.0.1"; },
       "local_target_host 非法: 127.000.0.1"},
      {"three parts", [](HostConfig& c) { c.local_target_host = "127.0.1"; }, "local_target_host 非法: 127.0.1"},
      {"part above 255", [](HostConfig& c) { c.local_target_host = "256.0.0.1"; },
       "local_target_host 非法: 256.0.0.1"},
      {"empty address", [](HostConfig& c) { c.local_target_host = ""; }, "local_target_host 非法: "},
      {"service with port 0", [](HostConfig& c) { c.services = {svc("web", 0)}; }, "服务 web 的端口不能为 0"},
      {"duplicate services", [](HostConfig& c) { c.services = {svc("web"), svc("web")}; }, "存在重复服务名: web"},
      {"long password before an invalid name",
       [](HostConfig& c) { c.services = {svc("a", 1, 2, std::string(300, 'p')), svc("b c")}; }, kNameError},
      {"long password", [](HostConfig& c) { c.services = {svc("a", 1, 2, std::string(300, 'p'))}; }, kPasswordError},
      {"empty password", [](HostConfig& c) { c.services = {svc("a", 1, 2, "")}; }, kPasswordError},
      {"64 services",
       [](HostConfig& c) {
         for (int i = 0; i < 64; ++i) c.services.push_back(svc("s" + std::to_string(i)));
       },
       std::nullopt},
      {"65 services",
       [](HostConfig& c) {
         for (int i = 0; i < 65; ++i) c.services.push_back(svc("s" + std::to_string(i)));
       },
       "服务数量不能超过 64"},
      {"allowed twice, checked before blocked",
       [&](HostConfig& c) {
         c.allowed_visitors = {id1, id1};
         c.blocked_visitors = {id2, id2};
       },
       std::string("allowed_visitors 包含重复访客: ") + kId1},
      {"blocked twice", [&](HostConfig& c) { c.blocked_visitors = {id2, id1, id2}; },
       std::string("blocked_visitors 包含重复访客: ") + kId2},
      {"in both lists",
       [&](HostConfig& c) {
         c.allowed_visitors = {id1};
         c.blocked_visitors = {id2, id1};
       },
       std::string("访客 ") + kId1 + " 不能同时出现在 allowed_visitors 和 blocked_visitors"},
      {"disjoint lists",
       [&](HostConfig& c) {
         c.allowed_visitors = {id1};
         c.blocked_visitors = {id2};
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    HostConfig config = default_host_config();
    c.change(config);
    const auto r = validate_host_config(config);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.label << ": " << (r.ok() ? "" : r.error().full());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error().message(), *c.error) << c.label;
    if (c.cause) {
      ASSERT_NE(r.error().cause(), nullptr) << c.label;
      EXPECT_NE(r.error().cause()->message().find(*c.cause), std::string::npos) << c.label;
    }
  }
}

TEST(HostConfigValidation, TargetAddressKinds) {
  const auto v4 = parse_local_target_host("10.1.2.3");
  ASSERT_TRUE(v4.ok());
  EXPECT_TRUE(v4->is_v4());
  EXPECT_EQ(v4->to_string(), "10.1.2.3");
  const auto v6 = parse_local_target_host("2001:db8::7");
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6->is_v6());
  EXPECT_EQ(v6->to_string(), "2001:db8::7");
}

class HostConfigLoading : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(HostConfigLoading, ReadsParsesAndValidates) {
  const auto path = dir_ / "host.toml";
  test::write_bytes(path, "[[services]]\nname = \"web\"\nprotocol = \"both\"\nsource_port = 80\nlocal_port = 8080\n");
  const auto config = load_host_config(path);
  ASSERT_TRUE(config.ok()) << config.error().full();
  const ServiceConfig expected{"web", ServiceProtocol::Both, 80, 8080, std::nullopt};
  EXPECT_EQ(config->services, std::vector{expected});
}

TEST_F(HostConfigLoading, ErrorsCarryThePath) {
  struct Case {
    const char* label;
    std::optional<std::string> content;  // none: no file
    std::string message;
    bool has_cause;
  };
  const auto path = dir_ / "host.toml";
  const Case cases[] = {
      {"missing file", std::nullopt, "读取房主配置失败: " + path.string(), true},
      {"invalid UTF-8", std::string("key_path = \"\xFF\"\n"), "读取房主配置失败: " + path.string(), true},
      {"malformed TOML", std::string("[[services]\n"), "解析房主配置失败: " + path.string(), true},
      {"reader error", std::string("services = [1]\n"), "解析房主配置失败: " + path.string(), true},
      {"validation error, no context", std::string("udp_session_timeout_secs = 3\n"),
       "udp_session_timeout_secs 不应小于 5", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.content) test::write_bytes(path, *c.content);
    const auto r = load_host_config(path);
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error().message(), c.message) << c.label;
    EXPECT_EQ(r.error().cause() != nullptr, c.has_cause) << c.label;
  }
}

// Lines logged while it lives, in the plain format.
class CapturedLog {
 public:
  CapturedLog() {
    log::install({"info", false, [this](std::string_view line) { lines_.emplace_back(line); }});
  }
  ~CapturedLog() { log::install({}); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// A misspelt key still loads (files may rely on that) but is never silent: one warning per key, naming its table.
TEST_F(HostConfigLoading, UnknownKeysAreLoggedOncePerKey) {
  const auto path = dir_ / "host.toml";
  test::write_bytes(path,
                    "relay_ur = \"http://relay.example/\"\n"
                    "local_target_host = \"127.0.0.1\"\n"
                    "\n"
                    "[[services]]\n"
                    "name = \"web\"\n"
                    "protocol = \"tcp\"\n"
                    "source_port = 80\n"
                    "local_port = 8080\n"
                    "pasword = \"hunter2\"\n"
                    "\n"
                    "[[services]]\n"
                    "name = \"dns\"\n"
                    "protocol = \"udp\"\n"
                    "source_port = 53\n"
                    "local_port = 53\n"
                    "\n"
                    "[notes]\n"
                    "text = \"x\"\n");
  CapturedLog log;
  const auto config = load_host_config(path);
  ASSERT_TRUE(config.ok()) << config.error().full();
  EXPECT_FALSE(config->services[0].password.has_value());
  const std::string shown = path.string();
  const std::vector<std::string> expected = {
      "房主配置包含未知键，已忽略 path=" + shown + " table=顶层 key=relay_ur line=1",
      "房主配置包含未知键，已忽略 path=" + shown + " table=services key=pasword line=9",
      "房主配置包含未知键，已忽略 path=" + shown + " table=顶层 key=notes line=17",
  };
  ASSERT_EQ(log.lines().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NE(log.lines()[i].find(" WARN "), std::string::npos) << log.lines()[i];
    EXPECT_NE(log.lines()[i].find(expected[i]), std::string::npos) << log.lines()[i];
  }
  EXPECT_EQ(unknown_host_config_keys(test::read_bytes(path)).size(), 3u);
}

// Known keys in every form the reader takes are not reported; reading without loading (as an edit re-reads its
// result) logs nothing.
TEST_F(HostConfigLoading, KnownKeysAndPlainReadingLogNothing) {
  const auto path = dir_ / "host.toml";
  const std::string text =
      "key_path = \"k\"\nrelay_url = \"http://relay.example/\"\nlocal_target_host = \"::1\"\n"
      "udp_session_timeout_secs = 30\nallowed_visitors = []\nblocked_visitors = []\n"
      "services = [{ name = \"web\", protocol = { tcp = {} }, source_port = 80, local_port = 8080, password = \"p\" },"
      " [\"dns\", \"udp\", 53, 53, \"q\", \"ignored\"]]\n";
  test::write_bytes(path, text);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  CapturedLog log;
  ASSERT_TRUE(load_host_config(path).ok());
  ASSERT_TRUE(parse_host_config_toml("typo = 1\n").ok());
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  EXPECT_TRUE(unknown_host_config_keys(text).empty());
}

// Service passwords in a file that others may read: the host still starts, with a warning.
TEST_F(HostConfigLoading, PasswordsReadableByOthersAreWarnedAbout) {
  struct Case {
    unsigned mode;
    bool password;
    bool warned;
  };
  const Case cases[] = {
      {0644, true, true}, {0640, true, true}, {0604, true, true}, {0600, true, false}, {0400, true, false},
      {0644, false, false},
  };
  const auto path = dir_ / "host.toml";
  const auto warned = [](const CapturedLog& log) {
    for (const auto& line : log.lines()) {
      if (line.find("房主配置包含服务密码，但同组或其他用户可读取该文件") != std::string::npos) return true;
    }
    return false;
  };
  for (const auto& c : cases) {
    std::string text = "[[services]]\nname = \"web\"\nprotocol = \"tcp\"\nsource_port = 80\nlocal_port = 8080\n";
    if (c.password) text += "password = \"secret\"\n";
    std::filesystem::remove(path);
    test::write_bytes(path, text);
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(c.mode));
    CapturedLog log;
    ASSERT_TRUE(load_host_config(path).ok());
    EXPECT_EQ(warned(log), c.warned) << std::oct << c.mode << " password=" << c.password;
  }
}

}  // namespace
}  // namespace quillet::config
