#include "identity/node_key.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "util/os_file.hpp"
#include "util/utf8.hpp"

namespace quillet::identity {

namespace {

using util::Error;
using util::os_error;
using util::Result;
using Fd = util::UniqueFd;

constexpr int LOAD_ATTEMPTS = 20;
constexpr auto LOAD_PAUSE = std::chrono::milliseconds(25);
constexpr std::size_t KEY_BYTES = vesk::SecretKey::SIZE;
constexpr std::size_t KEY_HEX_CHARS = KEY_BYTES * 2;

// Key material passes through these buffers; wipe them however the function leaves.
struct WipedString {
  std::string text;
  ~WipedString() { sodium_memzero(text.data(), text.size()); }
};
struct WipedBytes {
  std::array<std::uint8_t, KEY_BYTES> bytes{};
  ~WipedBytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

// A character as it appears in the hexadecimal error: quoted, with invisible ones escaped.
std::string quoted_char(std::string_view s, std::size_t pos) {
  auto cp = utf8::decode_at(s, pos);
  char32_t c = cp ? cp->code_point : static_cast<std::uint8_t>(s[pos]);
  switch (c) {
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\0': return "'\\0'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return fmt::format("'\\u{{{:x}}}'", static_cast<std::uint32_t>(c));
  return fmt::format("'{}'", s.substr(pos, cp ? cp->length : 1));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_hex(std::string& out, const std::array<std::uint8_t, KEY_BYTES>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
}

// ---- files ----

Result<void> read_whole_file(const std::filesystem::path& path, std::string& out) {
  // Non-blocking only so that a FIFO at the path reads as empty instead of hanging start-up.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return os_error(errno);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      sodium_memzero(buf, sizeof buf);
      return os_error(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  sodium_memzero(buf, sizeof buf);
  return {};
}

Result<void> fill_random(std::array<std::uint8_t, KEY_BYTES>& out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("生成节点密钥随机数失败");
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

// Beside the key, so that it can be linked into place; the process id and a counter keep concurrent creators, in
// this process or another, apart. The key's own name is left out so that any name a key may have still fits.
std::filesystem::path temporary_key_path(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string name = fmt::format(".node-key.tmp-{}-{}", ::getpid(), counter.fetch_add(1));
  return path.parent_path() / name;
}

Result<vesk::SecretKey> load_once(const std::filesystem::path& path) {
  const std::string shown = path.string();
  WipedString content;
  content.text.reserve(4096);  // a key file fits, so no reallocation leaves key bytes in freed memory
  if (auto r = read_whole_file(path, content.text); !r.ok()) {
    return std::move(r).error().context(fmt::format("读取节点密钥失败: {}", shown));
  }
  return detail::parse_node_key_text(content.text, shown);
}

}  // namespace

namespace detail {

util::Result<vesk::SecretKey> parse_node_key_text(std::string_view content, const std::string& shown) {
  if (auto bad = utf8::first_invalid(content)) {
    return Error(fmt::format("读取节点密钥失败: {}", shown),
                 Error(fmt::format("stream did not contain valid UTF-8 (invalid byte at offset {})", *bad)));
  }
  std::string_view text = utf8::trim_white_space(content);
  if (text.size() != KEY_HEX_CHARS) {
    return Error(fmt::format("节点密钥文件 {} 长度错误：期望 {}，实际 {}", shown, KEY_HEX_CHARS, text.size()));
  }
  WipedBytes seed;
  for (std::size_t i = 0; i < KEY_HEX_CHARS; ++i) {
    int v = hex_value(text[i]);
    if (v < 0) {
      return Error(fmt::format("节点密钥 {} 不是合法十六进制", shown),
                   Error(fmt::format("Invalid character {} at position {}", quoted_char(text, i), i)));
    }
    if (i % 2 == 0) {
      seed.bytes[i / 2] = static_cast<std::uint8_t>(v << 4);
    } else {
      seed.bytes[i / 2] |= static_cast<std::uint8_t>(v);
    }
  }
  return vesk::SecretKey::from_bytes(seed.bytes);
}

}  // namespace detail

std::string key_hex_text(const std::array<std::uint8_t, 32>& bytes) {
  std::string out;
  out.reserve(KEY_HEX_CHARS);
  append_hex(out, bytes);
  return out;
}

util::Result<vesk::SecretKey> load_node_secret_key(const std::filesystem::path& path) {
  for (int attempt = 1;; ++attempt) {
    auto key = load_once(path);
    if (key.ok() || attempt == LOAD_ATTEMPTS) return key;
    std::this_thread::sleep_for(LOAD_PAUSE);
  }
}

util::Result<vesk::SecretKey> load_or_create_node_key(const std::filesystem::path& path) {
  const std::string shown = path.string();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return load_node_secret_key(path);

  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return Error(fmt::format("无法创建目录 {}", parent.string()), os_error(ec));
    }
  }

  WipedBytes seed;
  if (auto r = fill_random(seed.bytes); !r.ok()) return std::move(r).error();
  WipedString text;
  text.text.reserve(KEY_HEX_CHARS + 1);  // built in place so no unwiped copy of the key is left behind
  append_hex(text.text, seed.bytes);
  text.text.push_back('\n');

  // The key is written whole under a temporary name and only then given its own, without replacing anything there:
  // a failed write (a full disk) leaves no key file that would fail every later start, and of several concurrent
  // creators exactly one key wins while the others load it.
  const std::filesystem::path temporary = temporary_key_path(path);
  ::unlink(temporary.c_str());  // a leftover of an earlier run; whatever stays is refused by the create below
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (fd.get() < 0) return os_error(errno).context(fmt::format("创建节点密钥失败: {}", shown));
  const auto abandon = [&](Error error) -> Result<vesk::SecretKey> {
    fd.close();
    ::unlink(temporary.c_str());
    return error;
  };
  // The umask can only narrow the mode; make it exactly owner read/write.
  (void)::fchmod(fd.get(), S_IRUSR | S_IWUSR);

  if (const auto code = util::write_all_fd(fd.get(), text.text)) {
    return abandon(os_error(code).context(fmt::format("写入节点密钥失败: {}", shown)));
  }
  if (const auto code = util::sync_fd(fd.get())) {
    return abandon(os_error(code).context(fmt::format("同步节点密钥失败: {}", shown)));
  }
  fd.close();
  if (const auto code = util::move_into_place_no_replace(temporary, path)) {
    ::unlink(temporary.c_str());
    if (code == std::errc::file_exists) return load_node_secret_key(path);
    return os_error(code).context(fmt::format("创建节点密钥失败: {}", shown));
  }
  util::sync_directory(parent);
  return vesk::SecretKey::from_bytes(seed.bytes);
}

}  // namespace quillet::identity
