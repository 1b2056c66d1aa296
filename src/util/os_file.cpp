/*
 * Wraps POSIX descriptor and path calls so that most failures come back as std::error_code values,
 * and turns such codes into errors that show both text and number.
 */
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
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace quillet::util {

void UniqueFd::close() {
  // The member becomes -1 before the descriptor is closed, so a second call does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::error_code write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted before any byte was written, so the same bytes are tried again.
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

std::error_code move_into_place_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  const int err = errno;
  // Only codes that rule out linking itself reach the fallback. EEXIST returns here, which leaves
  // an existing target untouched.
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) return {err, std::system_category()};
  // A file system without hard links may still rename without replacing.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return {errno, std::system_category()};
}

void sync_directory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the caller never learns that the directory could not be synced.
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace quillet::util

#endif  // !defined(_WIN32)
