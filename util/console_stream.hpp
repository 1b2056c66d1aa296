// Console input and output on descriptors shared with whoever started the process (a terminal, the shell, a pipe).
//
// Both sides use blocking calls on threads of their own and never change the descriptor's flags: the open file
// behind standard input and output is the shell's too, and a non-blocking mode set here would outlive the process
// when it ends by a signal, breaking the next program that reads the terminal. The awaiting task can be cancelled
// at any time; the thread then finishes its call on its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace quillet::util {

// Lines from a descriptor, read in chunks on a background thread only while a line is wanted, so that input after
// the line the console asked for stays where it is until the next ask.
class ThreadedLineReader {
 public:
  explicit ThreadedLineReader(int fd, std::size_t chunk = 8192);
  ThreadedLineReader(const ThreadedLineReader&) = delete;
  ThreadedLineReader& operator=(const ThreadedLineReader&) = delete;
  ~ThreadedLineReader();

  // The next line with its line break (the last line of the input may lack one); none at the end of input; a read
  // failure as the system's own error text. A cancelled wait loses nothing: what the thread reads stays for the next
  // call.
  boost::asio::awaitable<Result<std::optional<std::string>>> read_line();

  int fd() const { return fd_; }

  struct State;

 private:
  int fd_;
  std::shared_ptr<State> state_;
};

// Whole writes to a descriptor, made in order on a background thread, so that a terminal or pipe that stops taking
// output holds up the console alone, never the task it shares a thread with.
class ThreadedWriter {
 public:
  explicit ThreadedWriter(int fd);
  ThreadedWriter(const ThreadedWriter&) = delete;
  ThreadedWriter& operator=(const ThreadedWriter&) = delete;
  ~ThreadedWriter();

  // Completes once every byte is written, or with the system's error text.
  boost::asio::awaitable<Result<void>> write(std::string_view text);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillet::util
