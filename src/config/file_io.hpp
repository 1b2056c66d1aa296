// Reading a text file whole, and replacing a file atomically through a temporary file beside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quillet::config {

// The whole file as UTF-8 text; the error is the system's, or says that the bytes are not UTF-8.
util::Result<std::string> read_text_file(const std::filesystem::path& path);

// Writes `text` to ".{file name}.tmp-{pid}" in the target's directory (created new, owner-only, flushed to disk, then
// given the target's permissions) and renames it over the target. A target reached through symbolic links is the
// file they lead to: the links stay and the temporary file goes beside that file. The target is never opened for
// writing; on any failure it keeps its content and the temporary file is removed.
util::Result<void> replace_file_atomically(const std::filesystem::path& target, std::string_view text);

// The file a chain of symbolic links starting at `path` ends at (`path` itself when it is no link), so that a
// rewrite replaces the file a user reaches through a link instead of the link. A link that cannot be read ends the
// walk where it stands, as does a loop.
std::filesystem::path resolve_links(const std::filesystem::path& path);

// "配置文件路径缺少文件名: {}" with the path.
util::Error config_path_no_file_name_error(const std::filesystem::path& path);

// The directory and temporary path `replace_file_atomically` uses for a target; fails for a path without a file name.
struct TemporaryLocation {
  std::filesystem::path directory;
  std::filesystem::path temporary;
};
util::Result<TemporaryLocation> temporary_location(const std::filesystem::path& target);

}  // namespace quillet::config
