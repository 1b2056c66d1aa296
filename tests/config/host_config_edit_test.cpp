/*
 * Checks edits of the host configuration that change service tables and visitor lists while
 * keeping the user's other text. Most tests write a file in a fresh directory, run
 * update_config_services, update_config_access_lists or persist_access_lists on it, and compare
 * the bytes afterwards; several also load the file to check its meaning. Golden cases cover the
 * accepted layouts, and the refusal cases require the old bytes and no extra file. The OutsideEdit
 * tests also pass the lists the host is believed to hold, so that a file whose lists have changed
 * since then is refused.
 */
#include "config/host_config_edit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/file_io.hpp"
#include "test_support.hpp"

namespace quillet::config {
namespace {

using protocol::ServiceProtocol;
using test::id;
using test::kId1;
using test::kId2;
using test::kId3;
using test::kId4;

// The source port comes before the local port; both are uint16_t, so swapped arguments would still
// compile. Leaving out the password means the service has none, which is not the same as an empty
// password, a value the edit refuses.
ServiceConfig svc(std::string name, ServiceProtocol protocol, std::uint16_t source, std::uint16_t local,
                  std::optional<std::string> password = std::nullopt) {
  return {std::move(name), protocol, source, local, std::move(password)};
}

const ServiceConfig kWeb = svc("web", ServiceProtocol::Tcp, 80, 8080);
const ServiceConfig kSsh = svc("ssh", ServiceProtocol::Tcp, 22, 2222);
const ServiceConfig kDns = svc("dns", ServiceProtocol::Udp, 53, 5353);

using Edit = std::function<util::Result<void>(const std::filesystem::path&)>;

// Binds the wanted list to an edit that is run later on a path. The lambda keeps its own copy, as
// the argument is gone by the time a test calls it.
Edit services(std::vector<ServiceConfig> list) {
  return [list](const std::filesystem::path& path) { return update_config_services(path, list); };
}

// Does the same for the two visitor lists, copied by [=]. They replace what the file holds rather
// than adding to it.
Edit access(std::vector<vesk::EndpointId> allowed, std::vector<vesk::EndpointId> blocked) {
  return [=](const std::filesystem::path& path) { return update_config_access_lists(path, allowed, blocked); };
}

// name is both the stem of the two data files and the gtest case name, so it must be unique and
// hold only letters, digits and underscores.
struct GoldenCase {
  const char* name;  // edit/<name>.input.toml and edit/<name>.expected.toml
  Edit edit;
};

class ConfigEditGolden : public ::testing::TestWithParam<GoldenCase> {};

// Each edit runs on a copy of the input file; the file afterwards must equal the expected file byte for byte, and
// nothing else may be left in the directory.
TEST_P(ConfigEditGolden, RewritesOnlyWhatChanged) {
  const auto& c = GetParam();
  const auto input = test::data_dir() / "edit" / (std::string(c.name) + ".input.toml");
  const auto expected_path = test::data_dir() / "edit" / (std::string(c.name) + ".expected.toml");
  test::TempDir dir;
  const auto target = dir / "host.toml";
  // The input is copied as bytes, so that line endings and a byte order mark reach the edit as
  // they are stored.
  test::write_bytes(target, test::read_bytes(input));

  const auto r = c.edit(target);
  ASSERT_TRUE(r.ok()) << r.error().full();
  const std::string actual = test::read_bytes(target);
  // With QUILLET_UPDATE_GOLDEN set to any value, the output becomes the expected file before the
  // comparison, which then passes by construction. Files produced this way must be read through
  // before they are kept.
  if (std::getenv("QUILLET_UPDATE_GOLDEN")) test::write_bytes(expected_path, actual);
  EXPECT_EQ(actual, test::read_bytes(expected_path));
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"host.toml"});
  // A wrong expected file could match wrong output, so the result must also load as a
  // configuration.
  EXPECT_TRUE(load_host_config(target).ok());
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigEditGolden,
    ::testing::Values(
        GoldenCase{"add_keeps_comments",
                   services({kWeb, kSsh, svc("dns", ServiceProtocol::Udp, 53, 5353, "口令 1")})},
        GoldenCase{"add_to_file_without_services",
                   services({svc("web", ServiceProtocol::Tcp, 80, 8080, "secret")})},
        GoldenCase{"add_to_empty_file", services({svc("web", ServiceProtocol::Both, 80, 8080)})},
        GoldenCase{"add_to_inline_empty", services({kWeb})},
        GoldenCase{"remove_service", services({kWeb, kDns})},
        GoldenCase{"reorder_unchanged", services({kSsh, svc("web", ServiceProtocol::Both, 80, 8080, "pw")})},
        GoldenCase{"duplicates_and_strays", services({kWeb})},
        GoldenCase{"change_password", services({svc("web", ServiceProtocol::Tcp, 80, 8080, "new")})},
        GoldenCase{"drop_password", services({kWeb})},
        GoldenCase{"protocol_table_form", services({kWeb})},
        GoldenCase{"crlf", services({svc("web", ServiceProtocol::Tcp, 80, 9090), kSsh})},
        GoldenCase{"no_final_newline", services({kWeb, kSsh})},
        GoldenCase{"missing_key_added", services({svc("web", ServiceProtocol::Tcp, 80, 8080, "pw")})},
        GoldenCase{"bom", services({kWeb})},
        GoldenCase{"access_replace", access({id(kId2), id(kId1)}, {})},
        GoldenCase{"access_append", access({id(kId1)}, {id(kId3)})},
        GoldenCase{"access_no_top_keys", access({}, {id(kId2)})}),
    [](const auto& info) { return std::string(info.param.name); });

// Names start at s0 and ports at 1, so the text describes the same services as
// numbered_services(count). In the refusal case a full file and a full request therefore agree,
// and the 65th service is the one thing in excess.
std::string service_tables(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "[[services]]\nname = \"s" + std::to_string(i) + "\"\nprotocol = \"tcp\"\nsource_port = " +
            std::to_string(i + 1) + "\nlocal_port = " + std::to_string(i + 1) + "\n";
  }
  return text;
}

// Gives the list that matches service_tables: count 64 yields s0 on port 1 up to s63 on port 64.
// The cast to 16 bits limits count to 65535.
std::vector<ServiceConfig> numbered_services(int count) {
  std::vector<ServiceConfig> list;
  for (int i = 0; i < count; ++i) {
    const auto port = static_cast<std::uint16_t>(i + 1);
    list.push_back(svc("s" + std::to_string(i), ServiceProtocol::Tcp, port, port));
  }
  return list;
}

// A refused edit leaves the file exactly as it was and writes nothing beside it.
TEST(ConfigEditRefusal, FileStaysUntouched) {
  struct Case {
    const char* label;
    std::string content;
    Edit edit;
    std::string message;  // top message; "{path}" stands for the configuration path
    std::string cause = "";  // part of the cause chain
  };
  const std::string inline_services =
      "services = [{ name = \"web\", protocol = \"tcp\", source_port = 80, local_port = 8080 }]\n";
  // The cases fail for different reasons: the file cannot be read or parsed, its services have a
  // layout that is not edited, the request breaks a rule, or the resulting configuration does. The
  // hand-broken files show that a valid request is refused too when the rest of the file would not
  // load. key_path = 5 is correct TOML, so it passes the parser and fails when the updated text is
  // read as a configuration.
  const Case cases[] = {
      {"inline array of services", inline_services, services({kWeb, kSsh}), "services 必须是 [[services]] 数组表"},
      {"services as a table", "[services]\nname = \"web\"\n", services({kWeb}),
       "services 必须是 [[services]] 数组表"},
      {"services as a string", "services = \"web\"\n", services({kWeb}), "services 必须是 [[services]] 数组表"},
      {"services as dotted keys", "services.web = 1\n", services({kWeb}), "services 必须是 [[services]] 数组表"},
      {"a 65th service", service_tables(64),
       [](const std::filesystem::path& path) {
         auto list = numbered_services(64);
         list.push_back(svc("extra", ServiceProtocol::Tcp, 9, 9));
         return update_config_services(path, list);
       },
       "服务数量不能超过 64"},
      {"file broken by hand", "udp_session_timeout_secs = 1\n", services({kWeb}),
       "udp_session_timeout_secs 不应小于 5"},
      {"file that no longer reads", "key_path = 5\n", services({kWeb}), "校验更新后的房主配置失败: {path}",
       "invalid type: integer `5`"},
      {"malformed TOML", "[[services]\n", services({kWeb}), "解析房主配置失败: {path}", "line 1"},
      {"invalid UTF-8", "key_path = \"\xC3\"\n", services({kWeb}), "读取房主配置失败: {path}"},
      {"invalid new service name", "", services({svc("a b", ServiceProtocol::Tcp, 1, 2)}),
       "服务名必须非空、不超过 96 字节，且不能包含空白、控制字符或 '='"},
      {"invalid new password", "", services({svc("a", ServiceProtocol::Tcp, 1, 2, "tab\there")}),
       "服务密码必须为 1..=256 字节，且不能包含控制字符"},
      {"repeated allowed visitor", "", access({id(kId1), id(kId1)}, {}),
       std::string("allowed_visitors 包含重复访客: ") + kId1},
      {"visitor in both lists", "", access({id(kId1)}, {id(kId1)}),
       std::string("访客 ") + kId1 + " 不能同时出现在 allowed_visitors 和 blocked_visitors"},
      {"access edit on a broken file", "relay_url = \"\"\n", access({}, {}), "relay_url 不能为空"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const auto target = dir / "host.toml";
    test::write_bytes(target, c.content);
    const auto r = c.edit(target);
    ASSERT_FALSE(r.ok()) << c.label;
    std::string message = c.message;
    // Each case runs in its own directory, so the path is filled in here; 6 is the length of
    // {path}.
    if (const auto at = message.find("{path}"); at != std::string::npos) message.replace(at, 6, target.string());
    // The top message must match exactly, while the cause may stand anywhere in the chain that
    // full() gives.
    EXPECT_EQ(r.error().message(), message) << c.label;
    EXPECT_NE(r.error().full().find(c.cause), std::string::npos) << c.label << ": " << r.error().full();
    EXPECT_EQ(test::read_bytes(target), c.content) << c.label;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"host.toml"}) << c.label;
  }
}

// An edit needs an existing file: a missing one is an error with a cause, and no configuration is
// created just to hold the new service.
TEST(ConfigEditRefusal, MissingFileIsNotCreated) {
  test::TempDir dir;
  const auto target = dir / "host.toml";
  const auto r = update_config_services(target, std::vector{kWeb});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "读取房主配置失败: " + target.string());
  EXPECT_NE(r.error().cause(), nullptr);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(ConfigEditRefusal, FailedReplacementKeepsTheOriginal) {
  test::TempDir dir;
  const auto target = dir / "host.toml";
  const std::string original = "# 原样\n";
  test::write_bytes(target, original);
  // Something that cannot be removed stands where the temporary file would go.
  const auto temporary = temporary_location(target)->temporary;
  std::filesystem::create_directory(temporary);
  const auto r = update_config_services(target, std::vector{kWeb});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "创建临时配置文件失败: " + temporary.string());
  EXPECT_EQ(test::read_bytes(target), original);
  // The obstacle must survive as well: a leftover file at this path may be replaced, a directory
  // may not.
  EXPECT_TRUE(std::filesystem::is_directory(temporary));
}

// Adding ssh and taking it away again must give back the first bytes, so whatever blank line comes
// with the added table has to go with it. The comment after the name and the one at the end of the
// file must come through both edits.
TEST(ConfigEdit, AddThenRemoveRoundTrips) {
  test::TempDir dir;
  const auto target = dir / "host.toml";
  const std::string original = "# 注释\nkey_path = \"k\"\n\n[[services]]\nname = \"web\" # 网站\nprotocol = \"tcp\"\n"
                               "source_port = 80\nlocal_port = 8080\n\n# 末尾\n";
  test::write_bytes(target, original);
  ASSERT_TRUE(update_config_services(target, std::vector{kWeb, kSsh}).ok());
  const auto loaded = load_host_config(target);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->services, (std::vector{kWeb, kSsh}));
  ASSERT_TRUE(update_config_services(target, std::vector{kWeb}).ok());
  EXPECT_EQ(test::read_bytes(target), original);
}

TEST(ConfigEdit, EmptyingServicesAndLists) {
  test::TempDir dir;
  const auto target = dir / "host.toml";
  test::write_bytes(target, std::string("key_path = \"k\"\nallowed_visitors = [\"") + kId1 +
                                "\"]\n\n[[services]]\nname = \"web\"\nprotocol = \"tcp\"\nsource_port = 80\n"
                                "local_port = 8080\n");
  // Emptying the services removes the table together with the blank line above it, while an
  // emptied visitor list stays as a key with []. blocked_visitors was not in the file and is
  // written all the same, so both keys are present after an access edit.
  ASSERT_TRUE(update_config_services(target, std::vector<ServiceConfig>{}).ok());
  ASSERT_TRUE(update_config_access_lists(target, {}, {}).ok());
  EXPECT_EQ(test::read_bytes(target), "key_path = \"k\"\nallowed_visitors = []\nblocked_visitors = []\n");
  const auto loaded = load_host_config(target);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->services.empty());
}

// Names and passwords may hold quotes, hashes, brackets and backslashes; the written text must read back as given
// and must not gain keys or tables from them.
TEST(ConfigEdit, SpecialCharactersReadBackExactly) {
  test::TempDir dir;
  const auto target = dir / "host.toml";
  test::write_bytes(target, "");
  // Written without escaping, the quote in the first password would end the string early, and the
  // line feed would let [[services]] start a new table. The line feed is a control character,
  // which the password rule refuses; a single space is valid, as the rule asks for 1 to 256 bytes.
  const std::vector<ServiceConfig> list{
      svc("a\"#[b]\\'x", ServiceProtocol::Udp, 1, 2, "p\"\\#\n[[services]] \u00e9 '"),
      svc("服务", ServiceProtocol::Both, 3, 4, " "),
  };
  // The second password is not valid (it holds a line feed): nothing is written.
  EXPECT_FALSE(update_config_services(target, list).ok());
  EXPECT_EQ(test::read_bytes(target), "");
  auto valid = list;
  // The same text with a space for the line feed is accepted: quotes, backslashes and brackets are
  // a matter of escaping, not of validity.
  valid[0].password = "p\"\\# [[services]] \u00e9 '";
  ASSERT_TRUE(update_config_services(target, valid).ok());
  const auto loaded = load_host_config(target);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  EXPECT_EQ(loaded->services, valid);
  // A second identical edit changes nothing.
  const auto once = test::read_bytes(target);
  ASSERT_TRUE(update_config_services(target, valid).ok());
  EXPECT_EQ(test::read_bytes(target), once);
}

TEST(ConfigEdit, TablesOfOtherNamesBetweenServices) {
  test::TempDir dir;
  const auto target = dir / "host.toml";
  const std::string web = "[[services]]\nname = \"web\"\nprotocol = \"tcp\"\nsource_port = 80\nlocal_port = 8080\n";
  const std::string ssh = "[[services]]\nname = \"ssh\"\nprotocol = \"tcp\"\nsource_port = 22\nlocal_port = 2222\n";
  const std::string dns = "[[services]]\nname = \"dns\"\nprotocol = \"udp\"\nsource_port = 53\nlocal_port = 5353\n";
  test::write_bytes(target, web + "\n[notes]\ntext = \"x\"\n\n" + ssh + "\n# end\n");
  ASSERT_TRUE(update_config_services(target, std::vector{kWeb, kSsh, kDns}).ok());
  // The new dns table goes after the last service and before the closing comment, with one blank
  // line on each side; [notes] stays between web and ssh.
  EXPECT_EQ(test::read_bytes(target), web + "\n[notes]\ntext = \"x\"\n\n" + ssh + "\n" + dns + "\n# end\n");
  ASSERT_TRUE(update_config_services(target, std::vector{kDns}).ok());
  // web and ssh go with their blank lines, so [notes] comes first and the file does not begin with
  // an empty line.
  EXPECT_EQ(test::read_bytes(target), "[notes]\ntext = \"x\"\n\n" + dns + "\n# end\n");
}

TEST(PersistAccessLists, SortsWritesThenInstalls) {
  test::TempDir dir;
  const auto target = dir / "host.toml";
  test::write_bytes(target, "key_path = \"k\"\n");
  // The set orders the ids by its own comparison, which need not be that of their text. The file
  // is expected to list kId2, kId1, kId3, whatever order they were given in.
  const std::set<vesk::EndpointId> allowed{id(kId1), id(kId3), id(kId2)};
  const std::set<vesk::EndpointId> blocked{};
  int installs = 0;
  // The callback stands for putting the lists into the running host. It must run once after a
  // successful write and not at all after a failed one, or the host would follow lists that a
  // restart forgets.
  const auto r = persist_access_lists(target, allowed, blocked, [&] { ++installs; });
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(installs, 1);
  EXPECT_EQ(test::read_bytes(target), std::string("key_path = \"k\"\nallowed_visitors = [\"") + kId2 + "\", \"" +
                                          kId1 + "\", \"" + kId3 + "\"]\nblocked_visitors = []\n");
}

TEST(PersistAccessLists, FailureLeavesFileAndRunningListsAlone) {
  test::TempDir dir;
  const auto target = dir / "host.toml";
  const std::string original = "udp_session_timeout_secs = 60\n";
  test::write_bytes(target, original);
  // One set passed as both lists breaks the rule that a visitor may not be in both, so the edit
  // fails. That reason becomes the cause, under a general message with the path.
  const std::set<vesk::EndpointId> both{id(kId1)};
  int installs = 0;
  const auto r = persist_access_lists(target, both, both, [&] { ++installs; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "写入房主配置失败: " + target.string());
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(),
            std::string("访客 ") + kId1 + " 不能同时出现在 allowed_visitors 和 blocked_visitors");
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(test::read_bytes(target), original);
}

// A console edit is given what the running host holds. A hand edit of the services or of either visitor list since
// then refuses the edit and leaves the file as the user left it; changes elsewhere in the file do not.
class OutsideEdit : public ::testing::Test {
 protected:
  // The file as the host loaded it: it says the same as known_, so a difference comes from what a
  // test changes. The tests alter this text by searching for its parts, so an added line must not
  // bring in 8080 or one of the ids a second time.
  static std::string base() {
    return std::string("# 房主\nkey_path = \"k\"\n# 允许的访客\nallowed_visitors = [\"") + kId1 + "\", \"" + kId2 +
           "\"]\n\n[[services]]\nname = \"web\"\nprotocol = \"tcp\"\nsource_port = 80\nlocal_port = 8080\n";
  }
  const EditedLists known_{{kWeb}, {id(kId1), id(kId2)}, {}};
  test::TempDir dir_;
  // Built from dir_, so it must be declared after it: members are initialised in order of
  // declaration.
  const std::filesystem::path target_ = dir_ / "host.toml";
};

TEST_F(OutsideEdit, ChangedListsRefuseEveryEdit) {
  struct Case {
    const char* label;
    std::string hand_edited;
    std::string changed;  // the keys the refusal names
  };
  const std::string ssh_table =
      "\n[[services]]\nname = \"ssh\"\nprotocol = \"tcp\"\nsource_port = 22\nlocal_port = 22\n";
  std::string other_port = base();
  other_port.replace(other_port.find("8080"), 4, "9090");
  std::string one_allowed = base();
  // The 68 characters are the entry with its separator: 3 for the comma, space and opening quote,
  // 64 for the id and 1 for the closing quote. kId1 remains as the only entry of a valid array.
  one_allowed.replace(one_allowed.find(std::string(", \"") + kId2 + "\""), 68, "");
  // blocked_visitors is put in front of base() because a key after [[services]] would belong to
  // that table. The last case changes two lists, and the message must name both, services first.
  const Case cases[] = {
      {"visitor blocked by hand", std::string("blocked_visitors = [\"") + kId3 + "\"]\n" + base(), "blocked_visitors"},
      {"service added by hand", base() + ssh_table, "services"},
      {"service port changed by hand", other_port, "services"},
      {"service removed by hand", base().substr(0, base().find("\n[[services]]")) + "\n", "services"},
      {"allowed visitor removed by hand", one_allowed, "allowed_visitors"},
      {"two lists at once", std::string("blocked_visitors = [\"") + kId3 + "\"]\n" + base() + ssh_table,
       "services、blocked_visitors"},
  };
  const std::vector<vesk::EndpointId> allowed{id(kId1), id(kId2)}, blocked{id(kId4)};
  // Both edits are valid in themselves, so the refusal has to come from comparing the file with
  // known_. Each is tried on every case: a service edit is refused for a changed visitor list too,
  // and the other way round. The lambdas hold references to the locals above and must not outlive
  // this test.
  const Edit edits[] = {
      [&](const std::filesystem::path& p) { return update_config_services(p, std::vector{kWeb, kDns}, known_); },
      [&](const std::filesystem::path& p) { return update_config_access_lists(p, allowed, blocked, known_); },
  };
  for (const auto& c : cases) {
    for (const auto& edit : edits) {
      test::write_bytes(target_, c.hand_edited);
      const auto r = edit(target_);
      ASSERT_FALSE(r.ok()) << c.label;
      EXPECT_EQ(r.error().message(),
                "配置文件中的 " + c.changed +
                    " 已在控制台之外被修改，为免覆盖手动修改，本次编辑未执行；重启房主可加载修改后的配置")
          << c.label;
      EXPECT_EQ(test::read_bytes(target_), c.hand_edited) << c.label;
      EXPECT_EQ(dir_.entries(), std::vector<std::string>{"host.toml"}) << c.label;
    }
  }
}

TEST_F(OutsideEdit, UnreadableFileIsRefusedInTheReadersWords) {
  std::string broken = base();
  // 70000 does not fit a 16-bit port, so the file has no services to compare with known_. The
  // error must be the reader's and name the value, not claim that a list was changed.
  broken.replace(broken.find("8080"), 4, "70000");
  test::write_bytes(target_, broken);
  const auto r = update_config_services(target_, std::vector{kWeb}, known_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "解析房主配置失败: " + target_.string());
  EXPECT_NE(r.error().full().find("70000"), std::string::npos) << r.error().full();
  EXPECT_EQ(test::read_bytes(target_), broken);
}

// Order within a visitor list, comments and keys outside the edited parts are the user's to change.
TEST_F(OutsideEdit, OtherHandEditsAreKept) {
  std::string edited = base();
  // Swaps the two ids, 64 characters each. The first step leaves kId2 twice; rfind then picks the
  // second one, giving kId2, kId1. Searching from the front again would undo the first step.
  edited.replace(edited.find(kId1), 64, kId2);
  edited.replace(edited.rfind(kId2), 64, kId1);
  // 14 is the length of key_path = "k". The new text changes that value and adds a key with a
  // comment, neither of which belongs to the lists compared.
  edited.replace(edited.find("key_path = \"k\""), 14, "key_path = \"other\"\nudp_session_timeout_secs = 30 # 手改");
  test::write_bytes(target_, edited);
  ASSERT_TRUE(update_config_services(target_, std::vector{kWeb, kDns}, known_).ok());
  const auto after_services = test::read_bytes(target_);
  // The dns table is added at the end, so the whole hand-edited text must be a prefix of the
  // result.
  EXPECT_EQ(after_services.substr(0, edited.size()), edited);

  // The next edit starts from the state after the first one, dns included; with known_, dns would
  // look like a hand edit. allowed still has kId1 before kId2 although the file has them reversed,
  // which must not count as a change.
  const EditedLists now{{kWeb, kDns}, known_.allowed, {}};
  const std::vector<vesk::EndpointId> allowed{id(kId2)}, blocked{id(kId1)};
  ASSERT_TRUE(update_config_access_lists(target_, allowed, blocked, now).ok());
  const auto loaded = load_host_config(target_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  EXPECT_EQ(loaded->udp_session_timeout_secs, 30u);
  EXPECT_EQ(loaded->blocked_visitors, blocked);
  // The access edit sets this key anew, yet the user's comment must still stand directly above it.
  EXPECT_NE(test::read_bytes(target_).find("# 允许的访客\nallowed_visitors = ["), std::string::npos);
}

TEST_F(OutsideEdit, PersistedListsRefusedWithoutInstalling) {
  test::write_bytes(target_, std::string("blocked_visitors = [\"") + kId3 + "\"]\n" + base());
  const std::set<vesk::EndpointId> allowed{id(kId1), id(kId2)}, blocked{id(kId4)};
  int installs = 0;
  // The last argument, left out in the tests above, adds the comparison with the lists the host
  // holds. The file blocks kId3 and known_ blocks nobody, so the call must fail without running
  // the callback.
  const auto r = persist_access_lists(target_, allowed, blocked, [&] { ++installs; }, &known_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "写入房主配置失败: " + target_.string());
  EXPECT_EQ(installs, 0);
}

// compare_endpoint_ids tells whether the first id sorts before the second. Equal ids must give
// false, because std::sort and ordered containers need a strict order.
TEST(PersistAccessLists, IdentityOrderIsBytewiseText) {
  EXPECT_TRUE(compare_endpoint_ids(id(kId2), id(kId1)));
  EXPECT_FALSE(compare_endpoint_ids(id(kId1), id(kId2)));
  EXPECT_FALSE(compare_endpoint_ids(id(kId1), id(kId1)));
}

}  // namespace
}  // namespace quillet::config
