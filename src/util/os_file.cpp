#include "util/os_file.hpp"

#include <fmt/format.h>

namespace quillet::util {

Error os_error(int code) { return os_error(std::error_code(code, std::system_category())); }

Error os_error(const std::error_code& code) {
  return Error(fmt::format("{} (os error {})", code.message(), code.value()));
}

}  // namespace quillet::util

#if !defined(_WIN32)

#include <cerrno>
#include <utility>

#include <unistd.h>

namespace quillet::util {

void UniqueFd::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::error_code write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code sync_fd(int fd) {
  if (::fsync(fd) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace quillet::util

#endif  // !defined(_WIN32)
