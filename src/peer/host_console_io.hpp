// Line input and text output of the host console on file descriptors (standard input and output by default).
//
// Both are served by threads of their own with blocking calls (see util/console_stream.hpp): the descriptors are
// the shell's too, so their flags are never touched, whatever ends the process. A console that loses the race
// against the accept loop stops waiting for input at once, and an output that stops taking text never holds up the
// accept loop that shares the console's thread. The descriptors are borrowed: they are not closed afterwards.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "util/console_stream.hpp"
#include "util/error.hpp"

namespace quillet::peer {

// Named apart from the visitor console's ConsoleInput and ConsoleOutput: both sit in quillet::peer and end up in
// one program, where two classes of one name break each other's inline members.
class HostConsoleInput {
 public:
  explicit HostConsoleInput(int fd) : reader_(fd, BUFFER) {}
  // One line with its line end (the last line may have none), as read: the console judges its text. Nothing at the
  // end of input.
  boost::asio::awaitable<util::Result<std::optional<std::string>>> read_line() { return reader_.read_line(); }

 private:
  static constexpr std::size_t BUFFER = 8192;
  util::ThreadedLineReader reader_;
};

class HostConsoleOutput {
 public:
  explicit HostConsoleOutput(int fd) : writer_(fd) {}
  // Whole-text writes complete once written, so flush has nothing left to do.
  boost::asio::awaitable<util::Result<void>> write(std::string_view text) { return writer_.write(text); }
  boost::asio::awaitable<util::Result<void>> flush() { co_return util::Result<void>{}; }

 private:
  util::ThreadedWriter writer_;
};

}  // namespace quillet::peer
