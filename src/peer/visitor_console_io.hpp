// The visitor console's input and output: lines from standard input and whole-buffer writes to standard output, both
// with blocking calls on threads of their own (util/console_stream.hpp), so that any kind of standard input works, a
// wait can be cancelled, and the descriptors the shell shares with us keep their flags.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quillet::peer {

// Restores the terminal's echo when it goes, on every way out of the scope that holds it.
class EchoGuard {
 public:
  EchoGuard() = default;
  explicit EchoGuard(std::function<void()> restore) : restore_(std::move(restore)) {}
  EchoGuard(EchoGuard&& other) noexcept : restore_(std::move(other.restore_)) { other.restore_ = nullptr; }
  EchoGuard& operator=(EchoGuard&& other) noexcept;
  EchoGuard(const EchoGuard&) = delete;
  EchoGuard& operator=(const EchoGuard&) = delete;
  ~EchoGuard() { release(); }

  // Whether echo was really turned off (standard input is a terminal).
  bool active() const { return static_cast<bool>(restore_); }
  void release();

 private:
  std::function<void()> restore_;
};

// Turns off echo on `fd` when it is a terminal; an inactive guard otherwise.
EchoGuard disable_terminal_echo(int fd);

class ConsoleInput {
 public:
  virtual ~ConsoleInput() = default;
  // The next line with its line break (the last line of the input may lack one); none at the end of input.
  virtual boost::asio::awaitable<util::Result<std::optional<std::string>>> read_line() = 0;
  // For reading a secret: typed characters are not shown while the guard lives.
  virtual EchoGuard hide_echo() = 0;
};

class ConsoleOutput {
 public:
  virtual ~ConsoleOutput() = default;
  virtual boost::asio::awaitable<util::Result<void>> write(std::string_view text) = 0;
  virtual boost::asio::awaitable<util::Result<void>> flush() = 0;
};

// Lines from a file descriptor, read in chunks of 8 KiB on a background thread only while a line is wanted.
std::shared_ptr<ConsoleInput> make_fd_line_reader(int fd);
// Whole writes, made in order on a thread of their own.
std::shared_ptr<ConsoleOutput> make_fd_output(int fd);

std::shared_ptr<ConsoleInput> stdin_line_reader();
std::shared_ptr<ConsoleOutput> stdout_output();

}  // namespace quillet::peer
