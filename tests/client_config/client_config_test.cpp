#include "client_config/client_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/scratch_dir.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;
using namespace quillet::client_config;
using quillet::protocol::ServiceCredential;

namespace {

// Three valid identities in ascending text order.
const std::string kIdA = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
const std::string kIdB = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kIdC = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";

vesk::EndpointId id(const std::string& text) { return *vesk::EndpointId::parse(text); }
vesk::RelayUrl url(const std::string& text) { return *vesk::RelayUrl::parse(text); }

std::string upper_hex_a() {
  std::string s = kIdA;
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string full(const quillet::util::Error& e) { return fmt::format("{:#}", e); }

class ClientConfigFile : public test_support::ScratchDirTest {
 protected:
  ClientConfigFile() : ScratchDirTest("client-config") {}

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace

TEST_F(ClientConfigFile, MissingOrEmptyFileIsEmptyVersionOne) {
  for (const fs::path& path : {dir_ / "none.toml", dir_ / "no-dir" / "none.toml", write("empty.toml", "")}) {
    auto config = load_client_config(path);
    ASSERT_TRUE(config.ok()) << full(config.error());
    EXPECT_EQ(config->version, 1u);
    EXPECT_TRUE(config->servers.empty());
    EXPECT_TRUE(saved_passwords_for(*config, id(kIdA)).empty());
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"empty.toml"});  // loading creates nothing
}

TEST_F(ClientConfigFile, ReadsBothFormsAndIgnoresUnknownKeys) {
  fs::path path = write("c.toml", R"(# saved by hand
version = 1
extra = "top"

[[servers]]
endpoint_id = ")" + kIdB + R"("
relay_url = "HTTP://Relay.Example.com:80"
note = "ignored"

[[servers.services]]
name = "web"
password = "secret one"
comment = "ignored"

[[servers.services]]
name = "db"
password = "pw"

[[servers]]
endpoint_id = ")" + upper_hex_a() + R"("
)");
  std::vector<std::string> logged;
  quillet::log::install({"info", false, [&](std::string_view line) { logged.emplace_back(line); }});
  auto config = load_client_config(path);
  quillet::log::install({});
  ASSERT_TRUE(config.ok()) << full(config.error());
  // Each skipped key is a warning, in file order, naming its table.
  const std::vector<std::pair<std::string, std::string>> skipped = {
      {"顶层", "extra line=3"}, {"servers", "note line=8"}, {"servers.services", "comment line=13"}};
  ASSERT_EQ(logged.size(), skipped.size());
  for (std::size_t i = 0; i < skipped.size(); ++i) {
    const std::string want = "客户端配置包含未知键，已忽略 path=" + path.string() + " table=" + skipped[i].first +
                             " key=" + skipped[i].second;
    EXPECT_NE(logged[i].find(" WARN "), std::string::npos) << logged[i];
    EXPECT_NE(logged[i].find(want), std::string::npos) << logged[i];
  }
  ASSERT_EQ(config->servers.size(), 2u);
  const ServerConfig& b = config->servers[0];
  EXPECT_EQ(b.endpoint_id, id(kIdB));
  ASSERT_TRUE(b.relay_url.has_value());
  EXPECT_EQ(b.relay_url->str(), "http://relay.example.com/");
  // A hand-written file keeps its order until the first update.
  EXPECT_EQ(b.services, (std::vector<ServiceCredential>{{"web", "secret one"}, {"db", "pw"}}));
  EXPECT_EQ(config->servers[1].endpoint_id, id(kIdA));
  EXPECT_FALSE(config->servers[1].relay_url.has_value());
  EXPECT_TRUE(config->servers[1].services.empty());

  auto passwords = saved_passwords_for(*config, id(kIdB));
  EXPECT_EQ(passwords, (std::map<std::string, std::string>{{"db", "pw"}, {"web", "secret one"}}));

  // Inline and positional forms read the same records.
  fs::path inline_path = write("i.toml", "servers = [[\"" + kIdB + "\", \"http://relay.example.com\", "
                                         "[[\"web\", \"secret one\", \"extra\"], {name = \"db\", password = \"pw\"}]],"
                                         " {endpoint_id = \"" + kIdA + "\"}]\n");
  auto inline_config = load_client_config(inline_path);
  ASSERT_TRUE(inline_config.ok()) << full(inline_config.error());
  EXPECT_EQ(*inline_config, *config);

  fs::path short_path = write("s.toml", "servers = [[\"" + kIdA + "\"]]\n");
  auto short_config = load_client_config(short_path);
  ASSERT_TRUE(short_config.ok()) << full(short_config.error());
  EXPECT_EQ(short_config->servers.size(), 1u);
}

TEST_F(ClientConfigFile, RecordAndSyntaxErrorsNameThePathAndPlace) {
  struct Case {
    std::string text;
    std::string cause;  // the TOML reader's error
  };
  const std::vector<Case> cases = {
      {"[[servers]]\nrelay_url = \"http://r/\"\n", "TOML parse error at line 1, column 1: missing field `endpoint_id`"},
      {"[[servers]]\nendpoint_id = \"" + kIdA + "\"\n[[servers.services]]\nother = 1\n",
       "TOML parse error at line 3, column 1: missing field `name`"},
      {"[[servers]]\nendpoint_id = \"" + kIdA + "\"\n[[servers.services]]\nname = \"x\"\n",
       "TOML parse error at line 3, column 1: missing field `password`"},
      {"servers = [[]]\n", "TOML parse error at line 1, column 12: invalid length 0, expected struct ServerConfig with 3 elements"},
      {"servers = [5]\n", "TOML parse error at line 1, column 12: invalid type: integer `5`, expected struct ServerConfig"},
      {"servers = [[\"" + kIdA + "\", \"http://r/\", [[\"web\"]]]]\n",
       "TOML parse error at line 1, column 95: invalid length 1, expected struct ServiceCredential with 2 elements"},
      {"servers = [[\"" + kIdA + "\", \"http://r/\", [true]]]\n",
       "TOML parse error at line 1, column 95: invalid type: boolean `true`, expected struct ServiceCredential"},
      {"version = -1\n", "TOML parse error at line 1, column 11: invalid value: integer `-1`, expected u32"},
      {"version = 4294967296\n", "TOML parse error at line 1, column 11: invalid value: integer `4294967296`, expected u32"},
      {"version = \"1\"\n", "TOML parse error at line 1, column 11: invalid type: string \"1\", expected u32"},
      {"servers = {}\n", "TOML parse error at line 1, column 11: invalid type: map, expected a sequence"},
      {"[[servers]]\nendpoint_id = 7\n", "TOML parse error at line 2, column 15: invalid type: integer `7`, expected a string"},
      {"[[servers]]\nendpoint_id = \"" + std::string(64, '0') + "\"\n",
       "TOML parse error at line 2, column 15: invalid endpoint id: not a valid Ed25519 public key"},
      {"[[servers]]\nendpoint_id = \"" + kIdA + "\"\nrelay_url = \"relay.example.com\"\n",
       "TOML parse error at line 3, column 13: "},  // the URL parser's own wording follows
      {"version = 1\nversion = 1\n", "TOML parse error at line 2, column "},
  };
  for (const auto& c : cases) {
    fs::path path = write("bad.toml", c.text);
    auto config = load_client_config(path);
    ASSERT_FALSE(config.ok()) << c.text;
    EXPECT_EQ(config.error().message(), "解析客户端配置失败: " + path.string()) << c.text;
    ASSERT_NE(config.error().cause(), nullptr);
    const std::string& cause = config.error().cause()->message();
    if (c.cause.ends_with(": ") || c.cause.ends_with("column ")) {
      EXPECT_TRUE(cause.starts_with(c.cause)) << cause;
    } else {
      EXPECT_EQ(cause, c.cause) << c.text;
    }
  }
}

TEST_F(ClientConfigFile, ValidationErrorsAreReturnedUnchanged) {
  const std::string password_rule = "服务密码必须为 1..=256 字节，且不能包含控制字符";
  const std::string entry_a = "[[servers]]\nendpoint_id = \"" + kIdA + "\"\n";
  const std::string entry_b = "[[servers]]\nendpoint_id = \"" + kIdB + "\"\n";
  auto cred = [](const std::string& name, const std::string& password) {
    return "[[servers.services]]\nname = \"" + name + "\"\npassword = \"" + password + "\"\n";
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"version = 2\n", "不支持的客户端配置版本: 2（当前支持 1）"},
      {"version = 0\n" + entry_a + entry_a, "不支持的客户端配置版本: 0（当前支持 1）"},
      {entry_a + entry_b + entry_a, "客户端配置包含重复房主: " + kIdA},
      {entry_b + cred("web", "x") + cred("web", "y"), "房主 " + kIdB + " 的配置包含重复服务: web"},
      {entry_a + cred("web", std::string(257, 'p')), password_rule},
      {entry_a + cred("web", "a\\tb"), password_rule},
      {entry_a + cred("", "x"), "服务名必须非空、不超过 96 字节，且不能包含空白、控制字符或 '='"},
      {entry_a + cred("a=b", "x") + cred("a=b", "x"), "服务名必须非空、不超过 96 字节，且不能包含空白、控制字符或 '='"},
      // The first entry and all its credentials are checked before the next entry.
      {entry_a + cred("web", "x") + cred("web", "x") + entry_a, "房主 " + kIdA + " 的配置包含重复服务: web"},
  };
  for (const auto& c : cases) {
    auto config = load_client_config(write("v.toml", c.text));
    ASSERT_FALSE(config.ok()) << c.text;
    EXPECT_EQ(full(config.error()), c.error) << c.text;
  }
  // The same service name under two hosts is fine.
  auto ok = load_client_config(write("ok.toml", entry_a + cred("web", "x") + entry_b + cred("web", "x")));
  EXPECT_TRUE(ok.ok()) << full(ok.error());
}

TEST_F(ClientConfigFile, UnreadableFileIsAnErrorUnreachablePathIsEmpty) {
  fs::create_directory(dir_ / "dir.toml");
  write("plain", "x");
  write("latin1.toml", "version = 1 # caf\xe9\n");
  for (const fs::path& path : {dir_ / "dir.toml", dir_ / "latin1.toml"}) {
    auto config = load_client_config(path);
    ASSERT_FALSE(config.ok()) << path;
    EXPECT_EQ(config.error().message(), "读取客户端配置失败: " + path.string());
    EXPECT_NE(config.error().cause(), nullptr);
  }
  // A path that cannot even be looked at (here a parent that is a file) holds no saved credentials.
  auto beneath_a_file = load_client_config(dir_ / "plain" / "c.toml");
  ASSERT_TRUE(beneath_a_file.ok()) << full(beneath_a_file.error());
  EXPECT_EQ(beneath_a_file->version, 1);
  EXPECT_TRUE(beneath_a_file->servers.empty());
}

TEST_F(ClientConfigFile, SaveWritesOrderedOwnerOnlyTextThatReadsBack) {
  ClientConfig config;
  config.servers.push_back(ServerConfig{id(kIdA), url("https://relay.example.com:443"),
                                        {{"db", "p'w \"q\" 中文"}, {"web", "secret"}}});
  config.servers.push_back(ServerConfig{id(kIdB), std::nullopt, {}});
  fs::path path = dir_ / "new" / "deeper" / "credentials.toml";
  auto saved = save_client_config(config, path);
  ASSERT_TRUE(saved.ok()) << full(saved.error());

  const std::string text = read(path);
  auto pos = [&](std::string_view needle) { return text.find(needle); };
  EXPECT_LT(pos("version = 1"), pos("[[servers]]"));
  EXPECT_LT(pos("endpoint_id"), pos("relay_url = 'https://relay.example.com/'"));
  EXPECT_LT(pos("relay_url"), pos("[[servers.services]]"));
  EXPECT_LT(pos("name = 'db'"), pos("name = 'web'"));
  EXPECT_NE(pos("services = []"), std::string::npos);  // the entry without credentials
  EXPECT_EQ(text.find("relay_url"), text.rfind("relay_url"));  // only the entry that has one

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = load_client_config(path);
  ASSERT_TRUE(loaded.ok()) << full(loaded.error());
  EXPECT_EQ(*loaded, config);
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ClientConfigFile, SaveOfEmptyConfigAndDropOfCommentsAndUnknownKeys) {
  fs::path path = write("c.toml", "# note\nversion = 1\nextra = 1\n[[servers]]\nendpoint_id = \"" + kIdA +
                                      "\"\nunknown = true\n");
  auto config = load_client_config(path);
  ASSERT_TRUE(config.ok());
  ASSERT_TRUE(save_client_config(*config, path).ok());
  const std::string text = read(path);
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);

  ASSERT_TRUE(save_client_config(ClientConfig{}, path).ok());
  EXPECT_EQ(read(path), "version = 1\nservers = []\n");
  auto empty = load_client_config(path);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, ClientConfig{});
}

TEST_F(ClientConfigFile, SaveReplacesTheFileWholeAndOwnerOnly) {
  fs::path path = write("c.toml", std::string(10000, '#') + "\n");
  ::chmod(path.c_str(), 0644);
  struct stat before{};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  fs::path old = fs::current_path();
  fs::current_path(dir_);
  auto saved = save_client_config(ClientConfig{}, "c.toml");  // a bare name: the temporary file sits in "."
  fs::current_path(old);
  ASSERT_TRUE(saved.ok()) << full(saved.error());

  struct stat after{};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed over the old one, not the old one truncated
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_EQ(read(path), "version = 1\nservers = []\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"c.toml"});
}

// Credentials kept elsewhere and reached through links are saved where they really live; the links stay links.
TEST_F(ClientConfigFile, SaveThroughLinksReplacesTheLinkedFile) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> links;  // (link, what it points to), created in order
  };
  const Case cases[] = {
      {"absolute link", {{"credentials.toml", "ABS/real/credentials.toml"}}},
      {"relative link", {{"credentials.toml", "real/credentials.toml"}}},
      {"chain of links", {{"real/middle.toml", "credentials.toml"}, {"credentials.toml", "real/middle.toml"}}},
      {"link to a file not written yet", {{"credentials.toml", "real/credentials.toml"}}},
  };
  ClientConfig config;
  config.servers.push_back(ServerConfig{id(kIdA), std::nullopt, {{"web", "secret"}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = dir_ / c.label;
    fs::create_directories(dir / "real");
    const fs::path real = dir / "real" / "credentials.toml";
    const bool existing = std::string_view(c.label) != "link to a file not written yet";
    if (existing) {
      std::ofstream(real) << "version = 1\n";
      ::chmod(real.c_str(), 0644);
    }
    for (const auto& [link, to] : c.links) {
      std::string points = to;
      if (points.rfind("ABS/", 0) == 0) points = (dir / points.substr(4)).string();
      fs::create_symlink(points, dir / link);
    }
    const fs::path link = dir / "credentials.toml";
    auto saved = save_client_config(config, link);
    ASSERT_TRUE(saved.ok()) << full(saved.error());
    EXPECT_TRUE(fs::is_symlink(link));
    auto loaded = load_client_config(real);
    ASSERT_TRUE(loaded.ok()) << full(loaded.error());
    EXPECT_EQ(*loaded, config);
    struct stat st{};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> beside, inside;
    for (const auto& e : fs::directory_iterator(dir)) beside.push_back(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(dir / "real")) inside.push_back(e.path().filename().string());
    std::sort(beside.begin(), beside.end());
    std::sort(inside.begin(), inside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"credentials.toml", "real"}));
    std::vector<std::string> expected{"credentials.toml"};
    if (c.links.size() == 2) expected.push_back("middle.toml");
    EXPECT_EQ(inside, expected);
  }
}

TEST_F(ClientConfigFile, FailedSavesLeaveNoTraceAndTheOldFileIntact) {
  ClientConfig bad;
  bad.servers.push_back(ServerConfig{id(kIdA), std::nullopt, {{"web", ""}}});
  auto invalid = save_client_config(bad, dir_ / "x" / "c.toml");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(full(invalid.error()), "服务密码必须为 1..=256 字节，且不能包含控制字符");
  EXPECT_FALSE(fs::exists(dir_ / "x"));

  write("plain", "keep");
  auto no_dir = save_client_config(ClientConfig{}, dir_ / "plain" / "sub" / "c.toml");
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().message(), "创建客户端配置目录失败: " + (dir_ / "plain" / "sub").string());
  EXPECT_NE(no_dir.error().cause(), nullptr);

  // A directory in the way of the rename: the error names the target, and no temporary file is left.
  fs::create_directory(dir_ / "taken.toml");
  write("taken.toml/inside", "keep");
  auto blocked = save_client_config(ClientConfig{}, dir_ / "taken.toml");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "写入客户端配置失败: " + (dir_ / "taken.toml").string());
  EXPECT_NE(blocked.error().cause(), nullptr);
  EXPECT_EQ(read(dir_ / "taken.toml" / "inside"), "keep");
  EXPECT_EQ(entries(), (std::vector<std::string>{"plain", "taken.toml"}));
}

TEST(SetSavedPassword, AddsHostsAndCredentialsInSortedOrder) {
  ClientConfig config;
  config.servers.push_back(ServerConfig{id(kIdC), std::nullopt, {{"z", "1"}, {"a", "2"}}});  // hand-written order
  config.servers.push_back(ServerConfig{id(kIdA), url("http://old.example/"), {}});

  ASSERT_TRUE(set_saved_password(config, id(kIdB), url("http://relay.example/"), "web", "pw").ok());
  ASSERT_EQ(config.servers.size(), 3u);
  EXPECT_EQ(config.servers[0].endpoint_id, id(kIdA));
  EXPECT_EQ(config.servers[1].endpoint_id, id(kIdB));
  EXPECT_EQ(config.servers[2].endpoint_id, id(kIdC));
  EXPECT_EQ(config.servers[1].relay_url, url("http://relay.example/"));
  EXPECT_EQ(config.servers[1].services, (std::vector<ServiceCredential>{{"web", "pw"}}));

  // A known host and a known service: the password is replaced, the relay follows the latest link, names sort.
  ASSERT_TRUE(set_saved_password(config, id(kIdC), url("http://new.example/"), "z", "changed").ok());
  EXPECT_EQ(config.servers[2].relay_url, url("http://new.example/"));
  EXPECT_EQ(config.servers[2].services, (std::vector<ServiceCredential>{{"a", "2"}, {"z", "changed"}}));

  ASSERT_TRUE(set_saved_password(config, id(kIdA), url("http://old.example/"), "B", "x").ok());
  ASSERT_TRUE(set_saved_password(config, id(kIdA), url("http://old.example/"), "a", "y").ok());
  EXPECT_EQ(config.servers[0].services, (std::vector<ServiceCredential>{{"B", "x"}, {"a", "y"}}));  // bytewise

  EXPECT_EQ(saved_passwords_for(config, id(kIdC)), (std::map<std::string, std::string>{{"a", "2"}, {"z", "changed"}}));
  EXPECT_TRUE(validate_client_config(config).ok());
}

TEST(SetSavedPassword, RuleFailuresChangeNothing) {
  ClientConfig config;
  ASSERT_TRUE(set_saved_password(config, id(kIdA), url("http://r/"), "web", "pw").ok());
  const ClientConfig before = config;
  struct Case {
    std::string name, password, error;
  };
  const std::vector<Case> cases = {
      {"bad name", "pw", "服务名必须非空、不超过 96 字节，且不能包含空白、控制字符或 '='"},
      {"", "pw", "服务名必须非空、不超过 96 字节，且不能包含空白、控制字符或 '='"},
      {"web", "", "服务密码必须为 1..=256 字节，且不能包含控制字符"},
      {"web", "a\x7f", "服务密码必须为 1..=256 字节，且不能包含控制字符"},
      {"web", std::string(257, 'x'), "服务密码必须为 1..=256 字节，且不能包含控制字符"},
  };
  for (const auto& c : cases) {
    auto r = set_saved_password(config, id(kIdB), url("http://other/"), c.name, c.password);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(full(r.error()), c.error);
    EXPECT_EQ(config, before);
  }
}

TEST(CompareByEndpointId, OrdersByText) {
  ServerConfig a{id(kIdA), std::nullopt, {}};
  ServerConfig b{id(kIdB), std::nullopt, {}};
  EXPECT_TRUE(compare_by_endpoint_id(a, b));
  EXPECT_FALSE(compare_by_endpoint_id(b, a));
  EXPECT_FALSE(compare_by_endpoint_id(a, a));
}

TEST_F(ClientConfigFile, PasswordFilesAreTrimmedAndChecked) {
  struct Case {
    std::string content;
    std::optional<std::string> password;
  };
  const std::vector<Case> cases = {
      {"secret\r\n", "secret"},
      {"  two words\t\n", "two words"},
      {"\u3000全角\u00a0", "全角"},
      {std::string(256, 'p') + "\n", std::string(256, 'p')},
      {" \r\n\t ", std::nullopt},
      {"", std::nullopt},
      {"in\tside", std::nullopt},
      {std::string(257, 'p'), std::nullopt},
  };
  for (const auto& c : cases) {
    fs::path path = write("pw.txt", c.content);
    auto r = read_password_file(path);
    if (c.password) {
      ASSERT_TRUE(r.ok()) << full(r.error());
      EXPECT_EQ(*r, *c.password);
    } else {
      ASSERT_FALSE(r.ok()) << c.content;
      EXPECT_EQ(full(r.error()), "服务密码文件 " + path.string() +
                                     " 内容非法: 服务密码必须为 1..=256 字节，且不能包含控制字符");
    }
  }
  for (const fs::path& path : {dir_ / "missing.txt", write("bad.txt", "p\xff")}) {
    auto r = read_password_file(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "读取密码文件失败: " + path.string());
    EXPECT_NE(r.error().cause(), nullptr);
  }
}

namespace {

// Sets the four home variables for one test and puts the old values back.
class HomeEnvironment : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"USERPROFILE", "HOME", "HOMEDRIVE", "HOMEPATH"};
  void SetUp() override {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace

TEST_F(HomeEnvironment, DefaultPathFollowsTheFirstHomeVariableThatIsSet) {
  EXPECT_EQ(default_client_config_path(), fs::path(".") / ".vesk_p2p" / "credentials.toml");

  ::setenv("HOMEDRIVE", "C:", 1);
  ::setenv("HOMEPATH", "\\/\\Users\\me", 1);
  EXPECT_EQ(default_client_config_path(), fs::path("C:/Users\\me") / ".vesk_p2p" / "credentials.toml");

  ::setenv("HOME", "/home/me", 1);
  EXPECT_EQ(default_client_config_path(), fs::path("/home/me/.vesk_p2p/credentials.toml"));

  ::setenv("USERPROFILE", "", 1);  // set but empty still counts
  EXPECT_EQ(default_client_config_path(), fs::path(".vesk_p2p/credentials.toml"));

  ::unsetenv("USERPROFILE");
  ::unsetenv("HOME");
  ::unsetenv("HOMEPATH");
  EXPECT_EQ(default_client_config_path(), fs::path(".") / ".vesk_p2p" / "credentials.toml");  // drive alone is not enough
}
