// The node-key and password file readers against arbitrary file content. A key file must load exactly when its
// trimmed text is 64 hexadecimal digits, as the key those digits spell, and otherwise fail with the first fault the
// reader looks for; a key written as the tool writes it must load back. A password file must give its trimmed text
// when that text passes the password rule, and saved alone must read back the same.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "client_config/client_config.hpp"
#include "config/service_rules.hpp"
#include "identity/node_key.hpp"
#include "util/utf8.hpp"

namespace {

using namespace quillet;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void check_key_text(std::string_view content) {
  const std::string shown = "data/host.key";
  const auto key = identity::detail::parse_node_key_text(content, shown);
  const std::string_view text = utf8::trim_white_space(content);
  if (utf8::first_invalid(content)) {
    check(!key && key.error().message() == "读取节点密钥失败: data/host.key");
    return;
  }
  if (text.size() != 64) {
    check(!key && key.error().message() == fmt::format("节点密钥文件 data/host.key 长度错误：期望 64，实际 {}",
                                                       text.size()));
    return;
  }
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < 64; ++i) {
    const int v = hex_digit(text[i]);
    if (v < 0) {
      check(!key && key.error().message() == "节点密钥 data/host.key 不是合法十六进制");
      // The cause names the first offending character by its byte position.
      check(key.error().full().find(fmt::format("at position {}", i)) != std::string::npos);
      return;
    }
    seed[i / 2] = static_cast<std::uint8_t>(seed[i / 2] | (i % 2 == 0 ? v << 4 : v));
  }
  check(key.ok() && key->bytes() == seed);
  // What the tool writes for this key loads back as the same key.
  const auto written = identity::detail::parse_node_key_text(identity::key_hex_text(seed) + "\n", shown);
  check(written.ok() && written->bytes() == seed);
}

// One in-memory file, rewritten for every input.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("password", 0)), path_(fmt::format("/proc/self/fd/{}", fd_)) { check(fd_ >= 0); }
  const std::string& put(std::string_view content) {
    check(::ftruncate(fd_, 0) == 0);
    check(::pwrite(fd_, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()));
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

void check_password_file(std::string_view content) {
  static MemFile file;
  const std::string& path = file.put(content);
  const auto password = client_config::read_password_file(path);
  if (utf8::first_invalid(content)) {
    check(!password && password.error().message() == fmt::format("读取密码文件失败: {}", path));
    return;
  }
  const std::string_view trimmed = utf8::trim_white_space(content);
  if (!config::validate_service_password(trimmed)) {
    check(!password && password.error().message() ==
                           fmt::format("服务密码文件 {} 内容非法: 服务密码必须为 1..=256 字节，且不能包含控制字符", path));
    return;
  }
  check(password.ok() && *password == trimmed);
  const auto again = client_config::read_password_file(file.put(*password));
  check(again.ok() && *again == *password);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  check_key_text(content);
  check_password_file(content);
  return 0;
}
