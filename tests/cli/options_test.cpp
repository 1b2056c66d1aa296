// Readers of the visitor's NAME=VALUE options.
#include "main/options.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client_config/client_config.hpp"

namespace quillet::main {
namespace {

using Strings = std::vector<std::string>;

// These labels open the reader's messages, so one parser serves both options and its errors still
// tell which one was wrong.
const std::string PASSWORD = "密码";
const std::string PASSWORD_FILE = "密码文件";

// Gives the full error text of a list that must be refused. An accepted list is recorded as a
// failure here, naming its last value, so `maps` must not be empty.
std::string error_of_maps(const Strings& maps) {
  auto r = parse_port_overrides(maps);
  if (r.ok()) {
    ADD_FAILURE() << "accepted: " << maps.back();
    return {};
  }
  return r.error().full();
}

TEST(PortOverrides, AcceptedValues) {
  auto r = parse_port_overrides(Strings{" web =8080", "dns=+53", "\u3000game\t=65535", "a=b=1"});
  // "a=b=1": the name is "a" and "b=1" is no port.
  ASSERT_FALSE(r.ok());
  // Names lose surrounding white space, including the ideographic space U+3000 and the tab. Ports
  // may carry a plus sign or leading zeros, so "x=00001" gives 1, and 65535 is the largest
  // accepted.
  auto ok = parse_port_overrides(Strings{" web =8080", "dns=+53", "\u3000game\t=65535", "x=00001"});
  ASSERT_TRUE(ok.ok()) << ok.error().full();
  EXPECT_EQ(*ok, (PortOverrides{{"web", 8080}, {"dns", 53}, {"game", 65535}, {"x", 1}}));
  // No overrides at all is a valid input and gives an empty map.
  EXPECT_TRUE(parse_port_overrides(Strings{})->empty());
}

TEST(PortOverrides, RefusedValuesNameTheWholeValue) {
  struct Case {
    std::string value;
    std::string message;
  };
  // Only the name is trimmed, so "web= 8080" fails on the space before its digits. A lone sign
  // counts as an invalid digit, not as an empty number, and zero is refused after parsing, which
  // is why "+0" gets the same message as "0". Each message quotes the value as typed, spaces
  // included.
  const std::vector<Case> cases = {
      {"web", fmt::format("端口覆盖必须使用 NAME=PORT 格式: {}", "web")},
      {"=80", fmt::format("端口覆盖中的服务名不能为空: {}", "=80")},
      {" \t=80", fmt::format("端口覆盖中的服务名不能为空: {}", " \t=80")},
      {"web= 8080", fmt::format("端口覆盖中的端口非法: {}: invalid digit found in string", "web= 8080")},
      {"web=", fmt::format("端口覆盖中的端口非法: {}: cannot parse integer from empty string", "web=")},
      {"web=+", fmt::format("端口覆盖中的端口非法: {}: invalid digit found in string", "web=+")},
      {"web=-1", fmt::format("端口覆盖中的端口非法: {}: invalid digit found in string", "web=-1")},
      {"web=65536", fmt::format("端口覆盖中的端口非法: {}: number too large to fit in target type", "web=65536")},
      {"web=0", fmt::format("端口覆盖中的端口不能为 0: {}", "web=0")},
      {"web=+0", fmt::format("端口覆盖中的端口不能为 0: {}", "web=+0")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of_maps({c.value}), c.message) << c.value;

  // The number parser's reason is kept as a separate cause; message() gives the outer text alone,
  // while full() joins the two with ": ".
  auto r = parse_port_overrides(Strings{"web=x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), fmt::format("端口覆盖中的端口非法: {}", "web=x"));
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "invalid digit found in string");
}

TEST(PortOverrides, NamesEqualAfterTrimmingRepeat) {
  // " web" and "web" are the same service once trimmed, and the message shows the trimmed name.
  EXPECT_EQ(error_of_maps({"web=80", " web=81"}), fmt::format("重复覆盖服务 {} 的本地端口", "web"));
  // The first failure ends the reading.
  EXPECT_EQ(error_of_maps({"web=0", "web=80", "web=81"}), fmt::format("端口覆盖中的端口不能为 0: {}", "web=0"));
}

TEST(NameValue, SplitsAtTheFirstEquals) {
  // Later equals signs belong to the value, so a password may contain them: " web =a=b" splits
  // into "web" and "a=b". The value keeps its spaces, unlike the name.
  auto r = parse_name_value(" web =a=b", PASSWORD);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->first, "web");
  EXPECT_EQ(r->second, "a=b");
  EXPECT_EQ(parse_name_value("web=  spaced  ", PASSWORD)->second, "  spaced  ");

  EXPECT_EQ(parse_name_value("web", PASSWORD_FILE).error().full(),
            fmt::format("{}必须使用 NAME=VALUE 格式", PASSWORD_FILE));
  EXPECT_EQ(parse_name_value("=x", PASSWORD).error().full(), fmt::format("{}中的服务名不能为空", PASSWORD));
  // A name made only of an ideographic space is empty after trimming.
  EXPECT_EQ(parse_name_value("\u3000=x", PASSWORD).error().full(), fmt::format("{}中的服务名不能为空", PASSWORD));
  EXPECT_EQ(parse_name_value("web=", PASSWORD).error().full(), fmt::format("{}不能为空", PASSWORD));
}

TEST(ServicePasswordMap, RefusesASecondEntryEvenWhenEqual) {
  ServicePasswords map;
  ASSERT_TRUE(insert_service_password(map, "web", "pw").ok());
  // The refusal goes by the name alone; an equal password does not make the second entry harmless.
  auto again = insert_service_password(map, "web", "pw");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().full(), fmt::format("重复提供服务 {} 的密码", "web"));
  EXPECT_EQ(map.at("web"), "pw");
}

// Gives each test its own directory, named after the process and the test, so that runs in
// parallel do not share files. It is cleared before use as well, in case an earlier process with
// the same id left one behind.
class CollectPasswords : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("quillet-cli-options-{}-{}", getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the path is handed back. Binary mode keeps line ends as given.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(CollectPasswords, CommandLineValuesThenFiles) {
  const std::string db = file("db.txt", "  from file \n");
  // A typed password keeps its outer spaces, while one read from a file loses them along with the
  // final line end: "  from file \n" becomes "from file".
  auto r = collect_service_passwords(Strings{"web= spaced ", "api=a=b"}, Strings{"db=" + db});
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(*r, (ServicePasswords{{"web", " spaced "}, {"api", "a=b"}, {"db", "from file"}}));
}

TEST_F(CollectPasswords, PasswordRuleFailureNamesTheService) {
  // The tab is a control character. The outer message names the service but never repeats the
  // password; the broken rule follows as its cause, and that is the end of the chain.
  auto r = collect_service_passwords(Strings{"web=bad\tpassword"}, Strings{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), fmt::format("服务 {} 的密码格式非法", "web"));
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "服务密码必须为 1..=256 字节，且不能包含控制字符");
  EXPECT_EQ(r.error().cause()->cause(), nullptr);

  // The limit is inclusive: 257 bytes are refused and 256 accepted.
  EXPECT_EQ(collect_service_passwords(Strings{"web=" + std::string(257, 'x')}, Strings{}).error().message(),
            fmt::format("服务 {} 的密码格式非法", "web"));
  EXPECT_TRUE(collect_service_passwords(Strings{"web=" + std::string(256, 'x')}, Strings{}).ok());
}

TEST_F(CollectPasswords, ReaderErrorsAndTheirOrder) {
  EXPECT_EQ(collect_service_passwords(Strings{"web="}, Strings{}).error().full(), fmt::format("{}不能为空", PASSWORD));
  EXPECT_EQ(collect_service_passwords(Strings{"=x"}, Strings{}).error().full(),
            fmt::format("{}中的服务名不能为空", PASSWORD));
  EXPECT_EQ(collect_service_passwords(Strings{}, Strings{"web"}).error().full(),
            fmt::format("{}必须使用 NAME=VALUE 格式", PASSWORD_FILE));
  // A bad --password is found before a bad --password-file, whatever the command-line order.
  EXPECT_EQ(collect_service_passwords(Strings{"x"}, Strings{"y"}).error().full(),
            fmt::format("{}必须使用 NAME=VALUE 格式", PASSWORD));
}

TEST_F(CollectPasswords, SameServiceFromBothOptionsIsRefused) {
  const std::string web = file("web.txt", "secret");
  // The passwords differ and the second name has spaces around it, yet both entries belong to
  // "web", since names are compared after trimming across the two options.
  auto r = collect_service_passwords(Strings{"web=typed"}, Strings{" web =" + web});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), fmt::format("重复提供服务 {} 的密码", "web"));
  EXPECT_EQ(collect_service_passwords(Strings{"web=a", "web=a"}, Strings{}).error().full(),
            fmt::format("重复提供服务 {} 的密码", "web"));
}

TEST_F(CollectPasswords, FileErrorsPassThroughUnchanged) {
  const std::string missing = (dir_ / "missing.txt").string();
  const std::string blank = file("blank.txt", " \n\t ");
  for (const std::string& path : {missing, blank}) {
    // The expected text comes from the file reader itself, so the test need not spell out messages
    // that depend on the system. A file holding only white space is refused just as a missing one
    // is.
    auto expected = client_config::read_password_file(path);
    ASSERT_FALSE(expected.ok());
    // The file is read before the repeat is found, so its own error wins.
    auto r = collect_service_passwords(Strings{"web=typed"}, Strings{"web=" + path});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), expected.error().full());
  }
}

}  // namespace
}  // namespace quillet::main
