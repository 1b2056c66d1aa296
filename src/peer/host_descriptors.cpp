#include "peer/host_descriptors.hpp"

#if defined(_WIN32)
// Sockets are handles there, without a per-process count like this one.
namespace quillet::peer {
std::optional<std::size_t> descriptor_limit() { return std::nullopt; }
util::Result<std::size_t> raise_descriptor_limit() { return util::Error("此平台没有文件描述符上限"); }
}  // namespace quillet::peer
#else
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace quillet::peer {

namespace {
std::size_t as_size(rlim_t value) {
  if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(value);
}
}  // namespace

std::optional<std::size_t> descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return as_size(limit.rlim_cur);
}

util::Result<std::size_t> raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return util::Error("读取文件描述符上限失败", util::Error(std::strerror(errno)));
  }
  if (limit.rlim_cur == limit.rlim_max) return as_size(limit.rlim_cur);
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return util::Error("提高文件描述符上限失败", util::Error(std::strerror(errno)));
  }
  return as_size(raised.rlim_cur);
}

}  // namespace quillet::peer
#endif
