// The few operating-system file calls the configuration code needs, kept apart so that another platform only adds
// its own platform_file_<system>.cpp (each compiles to nothing elsewhere).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quillet::config::platform {

// An open file for writing; closed on destruction.
class WriteFile {
 public:
  WriteFile() = default;
  explicit WriteFile(int fd) : fd_(fd) {}
  WriteFile(WriteFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  WriteFile& operator=(WriteFile&& other) noexcept;
  WriteFile(const WriteFile&) = delete;
  WriteFile& operator=(const WriteFile&) = delete;
  ~WriteFile() { (void)close(); }

  bool is_open() const { return fd_ >= 0; }
  int native() const { return fd_; }
  util::Result<void> close();

 private:
  int fd_ = -1;
};

// Opaque permission bits of a file.
struct Permissions {
  std::uint32_t mode = 0;
};

util::Result<std::string> read_file(const std::filesystem::path& path);
// Creates a file that must not exist yet (a symbolic link there counts as existing), readable and writable by its
// owner only.
util::Result<WriteFile> create_new_private(const std::filesystem::path& path);
util::Result<void> write_all(WriteFile& file, std::string_view bytes);
util::Result<void> sync_data(WriteFile& file);
util::Result<void> set_permissions(WriteFile& file, Permissions permissions);
// The permissions of the file a path names (following links); none when it cannot be read.
std::optional<Permissions> permissions_of(const std::filesystem::path& path);
// Whether anyone but the owner of the file a path names (following links) may read it; false when that cannot be
// told.
bool others_may_read(const std::filesystem::path& path);
// Removes a file (a link itself, not what it points to); false when nothing was removed.
bool remove_file(const std::filesystem::path& path);
util::Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);
std::uint64_t process_id();

}  // namespace quillet::config::platform
