// Whole writes and flushes on POSIX file descriptors, for the modules that save their own files. Each module words
// its errors its own way, so these return the system's error code and leave the message to the caller.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>

#include "util/error.hpp"

namespace quillet::util {

// A file descriptor owned by one scope, closed when the scope ends (a failing close is not reported).
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { close(); }
  int get() const { return fd_; }
  void close();

 private:
  int fd_;
};

// Writes every byte, resuming after interrupted and short writes; stops at the first error. A descriptor that
// someone else made non-blocking (standard streams are shared with the shell and other programs) is waited for as a
// blocking write would wait, so nothing written through here is lost to EAGAIN.
std::error_code write_all_fd(int fd, std::string_view bytes);
// Reads what is there, at most `buffer.size()` bytes, into `got` (0 at the end of input), waiting as a blocking read
// would even on a descriptor someone else made non-blocking.
std::error_code read_some_fd(int fd, std::span<char> buffer, std::size_t& got);
// Flushes what was written to the file down to its device.
std::error_code sync_fd(int fd);

// Gives the complete file at `from` the name `to`, unless something already has that name: then the error is
// `std::errc::file_exists` and `from` stays. Readers of `to` never see it partly written. On success `from` is gone.
std::error_code move_into_place_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a directory's entries (a rename or link done in it) to its device; where that is not possible, nothing.
void sync_directory(const std::filesystem::path& directory);

// An operating-system error as "<message> (os error <code>)".
Error os_error(int code);
Error os_error(const std::error_code& code);

}  // namespace quillet::util
