// Line input and text output of the host console on file descriptors (standard input and output by default).
//
// Pipes and terminals are read and written asynchronously, so a console that loses the race against the accept
// loop stops waiting for input at once. Descriptors the reactor cannot watch (regular files, /dev/null) never
// block for long and are read and written directly. The descriptors are borrowed: they are neither closed nor left
// in non-blocking mode afterwards.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace quillet::peer {

class ConsoleFd {
 public:
  ConsoleFd(const boost::asio::any_io_executor& executor, int fd);
  ConsoleFd(const ConsoleFd&) = delete;
  ConsoleFd& operator=(const ConsoleFd&) = delete;
  ~ConsoleFd();

  // 0 at the end of input. Cancellation throws operation_aborted.
  boost::asio::awaitable<util::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
  boost::asio::awaitable<util::Result<void>> write_all(std::span<const std::uint8_t> data);

 private:
  int fd_;
  int saved_flags_ = -1;
  std::optional<boost::asio::posix::stream_descriptor> async_;  // empty: direct system calls
};

// Named apart from the visitor console's ConsoleInput and ConsoleOutput: both sit in quillet::peer and end up in
// one program, where two classes of one name break each other's inline members.
class HostConsoleInput {
 public:
  HostConsoleInput(const boost::asio::any_io_executor& executor, int fd) : fd_(executor, fd) {}
  // One line with its line end (the last line may have none); nothing at the end of input. A line that is not
  // valid UTF-8 is a read failure.
  boost::asio::awaitable<util::Result<std::optional<std::string>>> read_line();

 private:
  static constexpr std::size_t BUFFER = 8192;
  ConsoleFd fd_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(BUFFER);
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

class HostConsoleOutput {
 public:
  HostConsoleOutput(const boost::asio::any_io_executor& executor, int fd) : fd_(executor, fd) {}
  // Whole-text writes go straight to the descriptor, so flush has nothing left to do.
  boost::asio::awaitable<util::Result<void>> write(std::string_view text);
  boost::asio::awaitable<util::Result<void>> flush() { co_return util::Result<void>{}; }

 private:
  ConsoleFd fd_;
};

}  // namespace quillet::peer
