#include "peer/visitor_console_io.hpp"

#include <boost/asio/awaitable.hpp>

#ifndef _WIN32
#include <termios.h>
#include <unistd.h>
#endif

#include "util/console_stream.hpp"

namespace quillet::peer {

namespace asio = boost::asio;

EchoGuard& EchoGuard::operator=(EchoGuard&& other) noexcept {
  if (this != &other) {
    release();
    restore_ = std::move(other.restore_);
    other.restore_ = nullptr;
  }
  return *this;
}

void EchoGuard::release() {
  if (auto restore = std::move(restore_)) {
    restore_ = nullptr;
    restore();
  }
}

EchoGuard disable_terminal_echo(int fd) {
#ifndef _WIN32
  if (::isatty(fd) != 1) return EchoGuard();
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return EchoGuard();
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // Keep the line break visible so the terminal does not look stuck after Enter.
  quiet.c_lflag |= ECHONL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return EchoGuard();
  return EchoGuard([fd, saved] { (void)::tcsetattr(fd, TCSANOW, &saved); });
#else
  (void)fd;
  return EchoGuard();
#endif
}

namespace {

class FdLineReader final : public ConsoleInput {
 public:
  explicit FdLineReader(int fd) : reader_(fd) {}

  asio::awaitable<util::Result<std::optional<std::string>>> read_line() override {
    auto line = co_await reader_.read_line();
    if (!line) co_return util::Error("读取标准输入失败", std::move(line).error());
    co_return line;
  }

  EchoGuard hide_echo() override { return disable_terminal_echo(reader_.fd()); }

 private:
  util::ThreadedLineReader reader_;
};

// Writes are made on a thread of their own: a terminal that stops taking output holds up the console alone, never
// the endpoint's sockets on the main thread.
class FdOutput final : public ConsoleOutput {
 public:
  explicit FdOutput(int fd) : writer_(fd) {}

  asio::awaitable<util::Result<void>> write(std::string_view text) override { return writer_.write(text); }

  // Nothing is buffered here.
  asio::awaitable<util::Result<void>> flush() override { co_return util::Result<void>{}; }

 private:
  util::ThreadedWriter writer_;
};

}  // namespace

std::shared_ptr<ConsoleInput> make_fd_line_reader(int fd) { return std::make_shared<FdLineReader>(fd); }
std::shared_ptr<ConsoleOutput> make_fd_output(int fd) { return std::make_shared<FdOutput>(fd); }

std::shared_ptr<ConsoleInput> stdin_line_reader() { return make_fd_line_reader(0); }
std::shared_ptr<ConsoleOutput> stdout_output() { return make_fd_output(1); }

}  // namespace quillet::peer
