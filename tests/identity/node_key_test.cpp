/*
 * Exercises a node's secret key file through creation, loading, refusal of bad content and races
 * between creators. The tests prepare a path in a scratch directory and call the loader, which
 * must keep whatever already exists there and create a key only where there is no file. Failures
 * are matched by message, with an underlying cause where a lower step failed. A text of the wrong
 * length is read again for a while before it is reported, because another process or thread may
 * still be writing it.
 */
#include "identity/node_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/file_size_limit.hpp"
#include "support/scratch_dir.hpp"

namespace fs = std::filesystem;
using quillet::identity::key_hex_text;
using quillet::identity::load_node_secret_key;
using quillet::identity::load_or_create_node_key;

namespace {

// This seed belongs to the public identifier expected in HandWrittenFormsLoad, so the two must
// change together.
constexpr std::string_view kHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// The base class supplies dir_, read and write; write hands back the path of the file it wrote, so
// it can be passed straight to the loader.
class NodeKeyFile : public test_support::ScratchDirTest {
 protected:
  NodeKeyFile() : ScratchDirTest("node-key") {}
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

TEST(KeyHexText, LowerCaseHighHalfFirst) {
  // 0x0F has to print as "0f", since a dropped leading zero would shift every later digit. The 29
  // untouched bytes give the 58 zeros in the middle.
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0xAB;
  bytes[1] = 0x0F;
  bytes[31] = 0xF0;
  EXPECT_EQ(key_hex_text(bytes), "ab0f" + std::string(58, '0') + "f0");
}

TEST_F(NodeKeyFile, CreatesDirectoriesAndOwnerOnlyFileThenLoadsSameKey) {
  fs::path path = dir_ / "a" / "b" / "host.key";
  auto created = load_or_create_node_key(path);
  ASSERT_TRUE(created.ok()) << fmt::format("{:#}", created.error());

  std::string content = read(path);
  // 64 digits and the closing newline.
  ASSERT_EQ(content.size(), 65u);
  EXPECT_EQ(content, key_hex_text(created->bytes()) + "\n");

  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file now exists, so this call must take the loading path; a second generated key would
  // differ from the first.
  auto again = load_or_create_node_key(path);
  ASSERT_TRUE(again.ok()) << fmt::format("{:#}", again.error());
  EXPECT_EQ(again->bytes(), created->bytes());
  EXPECT_EQ(again->public_id(), created->public_id());
}

TEST_F(NodeKeyFile, OwnerOnlyEvenUnderAPermissiveUmask) {
  // With a umask of 0 the system strips no permission bits, so 0600 can only come from the code
  // under test. The umask belongs to the whole process and is put back before any assertion can
  // leave the test early.
  mode_t old = ::umask(0);
  auto created = load_or_create_node_key(dir_ / "k.key");
  ::umask(old);
  ASSERT_TRUE(created.ok());
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "k.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(NodeKeyFile, BareFileNameCreatesInWorkingDirectory) {
  // A bare name has an empty parent path, which must not be treated as a directory to create. The
  // working directory is process-wide, so it is restored before the first assertion.
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  auto created = load_or_create_node_key("host.key");
  fs::current_path(old);
  ASSERT_TRUE(created.ok()) << fmt::format("{:#}", created.error());
  EXPECT_EQ(read(dir_ / "host.key"), key_hex_text(created->bytes()) + "\n");
}

TEST_F(NodeKeyFile, HandWrittenFormsLoad) {
  // White space is trimmed from both ends and either letter case is accepted, so all of these must
  // give the same key.
  const std::vector<std::string> forms = {
      std::string(kHex),
      upper(kHex),
      std::string(kHex) + "\r\n",
      "  \t" + std::string(kHex) + " \n\n",
      "\u3000" + upper(kHex) + "\u00a0",  // ideographic space and no-break space are white space too
  };
  for (const auto& form : forms) {
    auto key = load_or_create_node_key(write("hand.key", form));
    ASSERT_TRUE(key.ok()) << fmt::format("{:#}", key.error());
    EXPECT_EQ(key_hex_text(key->bytes()), kHex);
    EXPECT_EQ(key->public_id().to_string(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  }
}

TEST_F(NodeKeyFile, WrongLengthIsReportedAndTheFileIsKept) {
  struct Case {
    std::string content;
    std::size_t length;
  };
  // The length is counted in bytes after trimming: 63 digits and a newline report 63, not 64, and
  // the three bytes of the mark plus 64 digits report 67.
  const std::vector<Case> cases = {
      {std::string(kHex.substr(0, 63)) + "\n", 63},
      {std::string(kHex) + "0\n", 65},
      {"", 0},
      {"\xEF\xBB\xBF" + std::string(kHex), 67},  // a byte-order mark is not white space
  };
  for (const auto& c : cases) {
    fs::path path = write("short.key", c.content);
    auto start = std::chrono::steady_clock::now();
    auto key = load_or_create_node_key(path);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(fmt::format("{:#}", key.error()),
              fmt::format("节点密钥文件 {} 长度错误：期望 64，实际 {}", path.string(), c.length));
    // The wrong length is itself the root error, so nothing is chained beneath it.
    EXPECT_EQ(key.error().cause(), nullptr);
    // Nineteen pauses of 25 ms make 475 ms. Only a lower bound is checked, as a busy machine may
    // take longer.
    EXPECT_GE(elapsed, std::chrono::milliseconds(19 * 25));  // it retried
    EXPECT_EQ(read(path), c.content);                        // never replaced by a new key
  }
}

TEST_F(NodeKeyFile, BadDigitNamesCharacterAndPosition) {
  struct Case {
    std::string content;
    std::string cause;
  };
  std::string hex(kHex);
  // Positions count from the start of the trimmed text, so two leading blanks and nine digits put
  // 'Z' at 9, not 11. A blank between digits is not trimmed and counts as a bad character. 'é'
  // takes two bytes, so 61 + 2 + 1 gives the 64 bytes that pass the length check, and the message
  // must still show the whole character.
  const std::vector<Case> cases = {
      {"g" + hex.substr(1), "Invalid character 'g' at position 0"},
      {hex.substr(0, 5) + "x" + hex.substr(6), "Invalid character 'x' at position 5"},
      {"  " + hex.substr(0, 9) + "Z" + hex.substr(10) + "\n", "Invalid character 'Z' at position 9"},
      {hex.substr(0, 10) + " " + hex.substr(11), "Invalid character ' ' at position 10"},
      {hex.substr(0, 61) + "é0\n", "Invalid character 'é' at position 61"},
  };
  for (const auto& c : cases) {
    fs::path path = write("bad.key", c.content);
    auto key = load_node_secret_key(path);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), fmt::format("节点密钥 {} 不是合法十六进制", path.string()));
    ASSERT_NE(key.error().cause(), nullptr);
    // The outer message names the file, and the cause names the character.
    EXPECT_EQ(key.error().cause()->message(), c.cause);
  }
}

TEST_F(NodeKeyFile, UnreadableContentIsAReadError) {
  fs::create_directory(dir_ / "dir.key");
  // The byte 0xff never occurs in UTF-8. It replaces one digit, so the content still has 64 bytes
  // and the length cannot be what gets it refused.
  fs::path invalid_utf8 = write("latin1.key", "\xff" + std::string(kHex.substr(1)));
  for (const fs::path& path : {dir_ / "dir.key", invalid_utf8}) {
    auto key = load_or_create_node_key(path);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().message(), fmt::format("读取节点密钥失败: {}", path.string()));
    ASSERT_NE(key.error().cause(), nullptr);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "dir.key"));
}

TEST_F(NodeKeyFile, ParentThatIsAFileCannotBeCreated) {
  write("plain", "x");
  auto key = load_or_create_node_key(dir_ / "plain" / "sub" / "host.key");
  ASSERT_FALSE(key.ok());
  // The error names the directory that could not be made, not the key file.
  EXPECT_EQ(key.error().message(), fmt::format("无法创建目录 {}", (dir_ / "plain" / "sub").string()));
  EXPECT_NE(key.error().cause(), nullptr);
}

TEST_F(NodeKeyFile, CreateFailureOtherThanExistingIsReported) {
  // The parent directory exists, so the failure arises when the file itself is created.
  fs::path path = dir_ / std::string(300, 'k');  // longer than a file name may be
  auto key = load_or_create_node_key(path);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), fmt::format("创建节点密钥失败: {}", path.string()));
  EXPECT_NE(key.error().cause(), nullptr);
}

// A write that fails part way (here a file-size limit, as a full disk would) leaves no key file behind, so the next
// start creates a key instead of failing on a short one. The limit is set in a child so that it ends with it.
TEST_F(NodeKeyFile, FailedWriteLeavesNoKeyFile) {
  const fs::path path = dir_ / "keys" / "host.key";
  // The limit of 16 bytes is below the 65 a key file needs, so the write cannot complete. The
  // checks are folded into one returned bool because a failed expectation inside the child would
  // not be recorded in this process.
  EXPECT_TRUE(quillet::test::holds_under_file_size_limit(16, [&] {
    auto key = load_or_create_node_key(path);
    return !key.ok() && key.error().message() == fmt::format("写入节点密钥失败: {}", path.string()) &&
           key.error().cause() != nullptr;
  })) << "the write did not fail as expected";
  EXPECT_TRUE(fs::is_empty(dir_ / "keys")) << "a key file or its temporary file was left behind";

  auto key = load_or_create_node_key(path);
  ASSERT_TRUE(key.ok()) << fmt::format("{:#}", key.error());
  EXPECT_EQ(read(path), key_hex_text(key->bytes()) + "\n");
  // Exactly one entry may remain, so a successful creation must not leave a temporary file either.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_ / "keys"), {}), std::vector<fs::path>{path});
}

// A creator that has made the file but not yet written it: the loader's retries wait for the text.
TEST_F(NodeKeyFile, LoaderWaitsForAKeyBeingWritten) {
  // The empty file makes the first read see length 0, and the writer's 100 ms delay fits well
  // inside the 475 ms or more of retries.
  fs::path path = write("late.key", "");
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write("late.key.tmp", std::string(kHex) + "\n");
    // The rename swaps in the finished text in one step, so the loader sees either the empty file
    // or the whole key, never a part of it.
    fs::rename(dir_ / "late.key.tmp", path);
  });
  auto key = load_or_create_node_key(path);
  // The join comes before the assertions, because returning early with a joinable thread would
  // terminate the program.
  writer.join();
  ASSERT_TRUE(key.ok()) << fmt::format("{:#}", key.error());
  EXPECT_EQ(key_hex_text(key->bytes()), kHex);
}

TEST_F(NodeKeyFile, ConcurrentCreatorsEndWithOneKey) {
  for (int round = 0; round < 20; ++round) {
    // Each round starts without its directory, so the creators race to make that as well as the
    // file. Repeating the round gives different interleavings a chance to occur.
    fs::path path = dir_ / fmt::format("r{}", round) / "visitor.key";
    constexpr int kCreators = 4;
    // The vector has its full size before the threads start and each thread fills only its own
    // slot, so no lock is needed.
    std::vector<std::optional<quillet::util::Result<vesk::SecretKey>>> results(kCreators);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCreators; ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, i] { results[i].emplace(load_or_create_node_key(path)); });
    }
    for (auto& t : threads) t.join();
    std::string on_disk = read(path);
    for (auto& r : results) {
      ASSERT_TRUE(r->ok()) << fmt::format("{:#}", r->error());
      // A creator that lost the race must return the key that ended up on disk, not one it
      // generated itself.
      EXPECT_EQ(key_hex_text((*r)->bytes()) + "\n", on_disk);
    }
  }
}
