#include "config/platform_file.hpp"

#if !defined(_WIN32)

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/os_file.hpp"

namespace quillet::config::platform {

namespace {

util::Error system_error(int code) { return util::Error(std::system_category().message(code)); }

}  // namespace

WriteFile& WriteFile::operator=(WriteFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

util::Result<void> WriteFile::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  // The descriptor is released even when close reports an error; retrying could close someone else's.
  if (::close(fd) != 0) return system_error(errno);
  return {};
}

util::Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return system_error(code);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

util::Result<WriteFile> create_new_private(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_error(errno);
  return WriteFile(fd);
}

util::Result<void> write_all(WriteFile& file, std::string_view bytes) {
  if (const auto code = util::write_all_fd(file.native(), bytes)) return system_error(code.value());
  return {};
}

util::Result<void> sync_data(WriteFile& file) {
  if (const auto code = util::sync_fd(file.native())) return system_error(code.value());
  return {};
}

util::Result<void> set_permissions(WriteFile& file, Permissions permissions) {
  if (::fchmod(file.native(), static_cast<mode_t>(permissions.mode & 07777)) != 0) return system_error(errno);
  return {};
}

std::optional<Permissions> permissions_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Permissions{static_cast<std::uint32_t>(st.st_mode & 07777)};
}

bool others_may_read(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

bool remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

util::Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return system_error(errno);
  return {};
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace quillet::config::platform

#endif  // !defined(_WIN32)
