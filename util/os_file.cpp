/*
 * Turns system error codes into Error texts on every platform and, outside Windows, does the
 * descriptor and directory work for saving files. The read and write loops retry interrupted calls
 * and wait in poll when a descriptor would block.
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
#include <poll.h>
#include <unistd.h>

namespace quillet::util {

void UniqueFd::close() {
  // The member becomes -1 before the call, so an explicit close() followed by the destructor
  // closes the number once.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Waits until `fd` is ready for `events`; false with errno set when poll itself fails.
bool wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    // A hang-up or error on the descriptor also ends the wait; the caller's repeated read or write
    // then meets it.
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}
}  // namespace

std::error_code write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // If poll fails, errno is now poll's own, and that is the code returned below.
      if (would_block(errno) && wait_ready(fd, POLLOUT)) continue;
      return {errno, std::system_category()};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code read_some_fd(int fd, std::span<char> buffer, std::size_t& got) {
  got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (errno == EINTR) continue;
    if (would_block(errno) && wait_ready(fd, POLLIN)) continue;
    return {errno, std::system_category()};
  }
}

std::error_code sync_fd(int fd) {
  if (::fsync(fd) != 0) return {errno, std::system_category()};
  return {};
}

std::error_code move_into_place_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // link() fails with EEXIST when `to` exists, where a plain rename would replace it. Until the
  // unlink, both names lead to the same file.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  const int err = errno;
  // EEXIST is not among these codes, so a taken name is reported at once without trying the
  // rename.
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) return {err, std::system_category()};
  // A file system without hard links may still rename without replacing.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return {errno, std::system_category()};
}

void sync_directory(const std::filesystem::path& directory) {
  // The parent path of a bare file name is empty and stands for the current directory.
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace quillet::util

#endif  // !defined(_WIN32)
