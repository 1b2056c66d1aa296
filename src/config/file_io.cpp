#include "config/file_io.hpp"

#include <vector>

#include <fmt/format.h>

#include "config/host_config.hpp"
#include "config/platform_file.hpp"
#include "util/utf8.hpp"

namespace quillet::config {

namespace {

// Text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t pos = 0; pos < bytes.size();) {
    if (const auto d = utf8::decode_at(bytes, pos)) {
      out.append(bytes.substr(pos, d->length));
      pos += d->length;
    } else {
      out += "\xEF\xBF\xBD";
      ++pos;
    }
  }
  return out;
}

std::string display(const std::filesystem::path& path) { return path.string(); }

}  // namespace

util::Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::move(bytes).error();
  if (!utf8::is_valid(*bytes)) return util::Error("文件不是有效的 UTF-8 文本");
  return bytes;
}

util::Error config_path_no_file_name_error(const std::filesystem::path& path) {
  return util::Error(fmt::format("配置文件路径缺少文件名: {}", display(path)));
}

// The file name is the last normal component once empty and "." components are set aside; a path ending in ".." or
// made only of a root has none. The directory is everything before it, or "." when that is empty.
util::Result<TemporaryLocation> temporary_location(const std::filesystem::path& target) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : target) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  if (parts.empty()) return config_path_no_file_name_error(target);
  const std::filesystem::path& last = parts.back();
  if (last == ".." || last == target.root_name() || last == target.root_directory() ||
      last == target.root_path()) {
    return config_path_no_file_name_error(target);
  }
  std::filesystem::path directory;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) directory /= parts[i];
  if (directory.empty()) directory = ".";
  const std::string name = fmt::format(".{}.tmp-{}", lossy_utf8(last.string()), platform::process_id());
  return TemporaryLocation{directory, directory / path_from_utf8(name)};
}

std::filesystem::path resolve_links(const std::filesystem::path& path) {
  constexpr int MAX_LINKS = 40;  // as the kernel's own limit
  std::filesystem::path at = path;
  for (int i = 0; i < MAX_LINKS; ++i) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec)) || ec) return at;
    std::filesystem::path next = std::filesystem::read_symlink(at, ec);
    if (ec) return at;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

util::Result<void> replace_file_atomically(const std::filesystem::path& configured, std::string_view text) {
  if (auto location = temporary_location(configured); !location) return std::move(location).error();
  const std::filesystem::path target = resolve_links(configured);
  auto location = temporary_location(target);
  if (!location) return std::move(location).error();
  const std::filesystem::path& temporary = location->temporary;
  const std::string shown = display(temporary);

  // A leftover of an earlier run, or anything planted there, goes first; the create below refuses whatever is
  // there by then, links included.
  platform::remove_file(temporary);
  const auto permissions = platform::permissions_of(target);

  auto file = platform::create_new_private(temporary);
  if (!file) return std::move(file).error().context(fmt::format("创建临时配置文件失败: {}", shown));

  const auto abandon = [&](util::Error error) -> util::Result<void> {
    (void)file->close();
    platform::remove_file(temporary);
    return error;
  };
  if (auto r = platform::write_all(*file, text); !r) {
    return abandon(std::move(r).error().context(fmt::format("写入临时配置文件失败: {}", shown)));
  }
  if (auto r = platform::sync_data(*file); !r) {
    return abandon(std::move(r).error().context(fmt::format("同步临时配置文件失败: {}", shown)));
  }
  if (permissions) {
    if (auto r = platform::set_permissions(*file, *permissions); !r) {
      return abandon(std::move(r).error().context(fmt::format("设置临时配置文件权限失败: {}", shown)));
    }
  }
  if (auto r = file->close(); !r) {
    return abandon(std::move(r).error().context(fmt::format("写入临时配置文件失败: {}", shown)));
  }
  if (auto r = platform::rename_over(temporary, target); !r) {
    platform::remove_file(temporary);
    return std::move(r).error().context(fmt::format("替换房主配置失败: {}", display(configured)));
  }
  return {};
}

}  // namespace quillet::config
