/*
 * Checks that a file is replaced through a temporary file and that failures leave the old one
 * intact. temporary_location gives the directory and path of the temporary file, which
 * replace_file_atomically creates there and renames over the target. The ReplaceFile tests share a
 * fixture that gives each a fresh directory, and judge a run by its result, the target's bytes and
 * mode, and the directory listing, which would reveal a leftover file. read_text_file is tested
 * apart for its UTF-8 check.
 */
#include "config/file_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "support/file_size_limit.hpp"
#include "test_support.hpp"

namespace quillet::config {
namespace {

std::string temp_name(const std::string& file) { return "." + file + ".tmp-" + std::to_string(::getpid()); }

// Gives the permission bits with the set-id and sticky bits, without the file type. stat follows
// links, so a link reports its target's mode; if stat fails, the test is marked failed and the
// zeroed struct yields 0.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(TemporaryLocation, BesideTheTarget) {
  struct Case {
    std::string target;
    std::string directory;
    std::string temporary;
  };
  const std::string pid = std::to_string(::getpid());
  // A trailing slash is dropped before the name is taken, and a byte that is not UTF-8 becomes
  // U+FFFD (EF BF BD) in the temporary name.
  const Case cases[] = {
      {"host.toml", ".", "./.host.toml.tmp-" + pid},
      {"config/host.toml", "config", "config/.host.toml.tmp-" + pid},
      {"/etc/q/host.toml", "/etc/q", "/etc/q/.host.toml.tmp-" + pid},
      {"/host.toml", "/", "/.host.toml.tmp-" + pid},
      {"config/host.toml/", "config", "config/.host.toml.tmp-" + pid},
      {"config/\xFFhost", "config", "config/.\xEF\xBF\xBDhost.tmp-" + pid},
  };
  for (const auto& c : cases) {
    const auto loc = temporary_location(c.target);
    ASSERT_TRUE(loc.ok()) << c.target;
    EXPECT_EQ(loc->directory.string(), c.directory) << c.target;
    EXPECT_EQ(loc->temporary.string(), c.temporary) << c.target;
  }
}

// None of these paths ends in a name that a file could be given, so the call must refuse and quote
// the path as it was passed.
TEST(TemporaryLocation, PathWithoutFileName) {
  for (const std::string path : {"/", "..", "config/..", "", "."}) {
    const auto r = replace_file_atomically(path, "x");
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message(), "配置文件路径缺少文件名: " + path);
  }
}

class ReplaceFile : public ::testing::Test {
 protected:
  std::filesystem::path target() const { return dir_ / "host.toml"; }
  std::filesystem::path temporary() const { return dir_ / temp_name("host.toml"); }
  test::TempDir dir_;
};

TEST_F(ReplaceFile, ReplacesContentKeepingPermissions) {
  test::write_bytes(target(), "old");
  ::chmod(target().c_str(), 0640);
  ASSERT_TRUE(replace_file_atomically(target(), "new 内容\n").ok());
  EXPECT_EQ(test::read_bytes(target()), "new 内容\n");
  EXPECT_EQ(mode_of(target()), 0640u);
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"host.toml"});
}

// There is no old file to take the mode from, so the result must be 0600: a configuration can hold
// service passwords.
TEST_F(ReplaceFile, NewFileIsOwnerOnly) {
  ASSERT_TRUE(replace_file_atomically(target(), "secret").ok());
  EXPECT_EQ(test::read_bytes(target()), "secret");
  EXPECT_EQ(mode_of(target()), 0600u);
}

TEST_F(ReplaceFile, LeftoverTemporaryFileIsReplaced) {
  test::write_bytes(target(), "old");
  test::write_bytes(temporary(), "leftover of an earlier run");
  ASSERT_TRUE(replace_file_atomically(target(), "new").ok());
  EXPECT_EQ(test::read_bytes(target()), "new");
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"host.toml"});
}

TEST_F(ReplaceFile, PlantedLinkIsNotFollowed) {
  test::write_bytes(target(), "old");
  const auto victim = dir_ / "victim";
  test::write_bytes(victim, "precious");
  std::filesystem::create_symlink(victim, temporary());
  ASSERT_TRUE(replace_file_atomically(target(), "new").ok());
  EXPECT_EQ(test::read_bytes(victim), "precious");
  EXPECT_EQ(test::read_bytes(target()), "new");
  // Had the planted link itself been renamed into place, the target would now be a link to victim.
  EXPECT_FALSE(std::filesystem::is_symlink(target()));
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"host.toml", "victim"}));
}

// A configuration reached through links is replaced where it really lives; the links stay links.
TEST_F(ReplaceFile, LinkedTargetIsReplacedInPlaceOfTheLink) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> links;  // (link, what it points to), created in order
  };
  const Case cases[] = {
      {"absolute link", {{"host.toml", "ABS/real/host.toml"}}},
      {"relative link", {{"host.toml", "real/host.toml"}}},
      {"chain of links", {{"real/middle.toml", "host.toml"}, {"host.toml", "real/middle.toml"}}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "real");
    const auto real = dir / "real" / "host.toml";
    test::write_bytes(real, "old");
    ::chmod(real.c_str(), 0640);
    for (const auto& [link, to] : c.links) {
      std::string points = to;
      if (points.rfind("ABS/", 0) == 0) points = (dir.path() / points.substr(4)).string();
      std::filesystem::create_symlink(points, dir / link);
    }
    const auto link = dir / "host.toml";
    ASSERT_TRUE(replace_file_atomically(link, "new").ok()) << c.label;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << c.label;
    EXPECT_EQ(test::read_bytes(real), "new") << c.label;
    EXPECT_EQ(mode_of(real), 0640u) << c.label;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"host.toml", "real"})) << c.label;
    // A leftover temporary file could lie beside the real file, where the listing above does not
    // look. The names are sorted because directory_iterator gives them in no set order.
    std::vector<std::string> inside;
    for (const auto& e : std::filesystem::directory_iterator(dir / "real")) {
      inside.push_back(e.path().filename().string());
    }
    std::sort(inside.begin(), inside.end());
    std::vector<std::string> expected{"host.toml"};
    if (c.links.size() == 2) expected.push_back("middle.toml");
    EXPECT_EQ(inside, expected) << c.label;
  }
}

TEST_F(ReplaceFile, RenameFailureRemovesTemporaryFile) {
  // A non-empty directory cannot be renamed over.
  std::filesystem::create_directory(target());
  test::write_bytes(target() / "inside", "x");
  const auto r = replace_file_atomically(target(), "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "替换房主配置失败: " + target().string());
  EXPECT_NE(r.error().cause(), nullptr);
  // The temporary file already existed when the rename failed, so its absence shows that the error
  // path removes it.
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"host.toml"});
  EXPECT_EQ(test::read_bytes(target() / "inside"), "x");
}

TEST_F(ReplaceFile, CreateFailureNamesTheTemporaryPath) {
  const auto missing = dir_ / "no-such-dir" / "host.toml";
  const auto r = replace_file_atomically(missing, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "创建临时配置文件失败: " + (dir_ / "no-such-dir" / temp_name("host.toml")).string());
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_TRUE(dir_.entries().empty());
}

TEST_F(ReplaceFile, ReadOnlyDirectoryLeavesOriginal) {
  if (::geteuid() == 0) GTEST_SKIP() << "directory permissions do not bind the superuser";
  test::write_bytes(target(), "old");
  ::chmod(dir_.path().c_str(), 0500);
  // The mode is put back before the first assertion, because ASSERT returns from the test at once
  // and the directory's entries cannot be deleted without write permission.
  const auto r = replace_file_atomically(target(), "new");
  ::chmod(dir_.path().c_str(), 0700);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "创建临时配置文件失败: " + temporary().string());
  EXPECT_EQ(test::read_bytes(target()), "old");
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"host.toml"});
}

// A file-size limit makes the write itself fail; it runs in a child so the limit does not outlive the test.
TEST_F(ReplaceFile, WriteFailureLeavesOriginalAndNoTemporaryFile) {
  test::write_bytes(target(), "old");
  // 4096 bytes do not fit under the limit of 16, so the write fails after the file was created.
  // The outcome comes back as a bool, since an assertion failing in a child process would not be
  // counted here.
  EXPECT_TRUE(quillet::test::holds_under_file_size_limit(16, [&] {
    const auto r = replace_file_atomically(target(), std::string(4096, 'x'));
    return !r.ok() && r.error().message() == "写入临时配置文件失败: " + (dir_ / temp_name("host.toml")).string();
  }));
  EXPECT_EQ(test::read_bytes(target()), "old");
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"host.toml"});
}

TEST_F(ReplaceFile, BareFileNameUsesWorkingDirectory) {
  const auto previous = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is restored before an assertion can
  // leave the test.
  std::filesystem::current_path(dir_.path());
  test::write_bytes("host.toml", "old");
  test::write_bytes(temp_name("host.toml"), "leftover");
  const auto r = replace_file_atomically("host.toml", "new");
  std::filesystem::current_path(previous);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(test::read_bytes(target()), "new");
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{"host.toml"});
}

// C0 AF is an overlong form of '/', which UTF-8 forbids, so the read fails rather than repairing
// the text. Valid text comes back byte for byte.
TEST(ReadTextFile, RefusesInvalidUtf8) {
  test::TempDir dir;
  test::write_bytes(dir / "bad", "a\xC0\xAF");
  EXPECT_FALSE(read_text_file(dir / "bad").ok());
  test::write_bytes(dir / "good", "中文\n");
  const auto r = read_text_file(dir / "good");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "中文\n");
}

}  // namespace
}  // namespace quillet::config
