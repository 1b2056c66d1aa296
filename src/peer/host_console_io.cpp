#include "peer/host_console_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "peer/host_async.hpp"
#include "protocol/json.hpp"

namespace quillet::peer {

namespace {
util::Error errno_error(int err) { return util::Error(std::generic_category().message(err)); }
}  // namespace

ConsoleFd::ConsoleFd(const boost::asio::any_io_executor& executor, int fd) : fd_(fd) {
  saved_flags_ = ::fcntl(fd, F_GETFL);
  async_.emplace(executor);
  boost::system::error_code ec;
  async_->assign(fd, ec);
  // The reactor refuses regular files; those are read and written directly.
  if (ec) async_.reset();
}

ConsoleFd::~ConsoleFd() {
  if (async_) {
    boost::system::error_code ec;
    async_->cancel(ec);
    async_->release();
    async_.reset();
  }
  // The descriptor is shared with whoever started us (a terminal, the shell): leave its flags as they were.
  if (saved_flags_ != -1 && ::fcntl(fd_, F_GETFL) != saved_flags_) ::fcntl(fd_, F_SETFL, saved_flags_);
}

boost::asio::awaitable<util::Result<std::size_t>> ConsoleFd::read_some(std::span<std::uint8_t> buffer) {
  if (async_) {
    auto [ec, n] = co_await async_->async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof) co_return std::size_t{0};
    if (ec) {
      co_await detail::throw_if_cancelled();
      co_return util::Error(ec.message());
    }
    co_return n;
  }
  for (;;) {
    const auto n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno != EINTR) co_return errno_error(errno);
  }
}

boost::asio::awaitable<util::Result<void>> ConsoleFd::write_all(std::span<const std::uint8_t> data) {
  if (async_) {
    auto [ec, n] = co_await boost::asio::async_write(*async_, boost::asio::buffer(data.data(), data.size()),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    if (ec) {
      co_await detail::throw_if_cancelled();
      co_return util::Error(ec.message());
    }
    co_return util::Result<void>{};
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const auto n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      co_return errno_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  co_return util::Result<void>{};
}

boost::asio::awaitable<util::Result<std::optional<std::string>>> HostConsoleInput::read_line() {
  std::string line;
  for (;;) {
    if (start_ < end_) {
      auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(start_);
      auto stop = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
      auto nl = std::find(begin, stop, std::uint8_t{'\n'});
      const bool complete = nl != stop;
      auto last = complete ? nl + 1 : stop;
      line.append(begin, last);
      start_ = static_cast<std::size_t>(last - buffer_.begin());
      if (complete) break;
    }
    if (eof_) break;
    start_ = end_ = 0;
    auto n = co_await fd_.read_some(std::span<std::uint8_t>(buffer_));
    if (!n) co_return std::move(n).error();
    if (*n == 0) {
      eof_ = true;
      break;
    }
    end_ = *n;
  }
  if (line.empty()) co_return std::optional<std::string>{};
  if (!protocol::json::is_valid_utf8(line)) co_return util::Error("输入不是有效的 UTF-8");
  co_return std::optional<std::string>(std::move(line));
}

boost::asio::awaitable<util::Result<void>> HostConsoleOutput::write(std::string_view text) {
  return fd_.write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace quillet::peer
