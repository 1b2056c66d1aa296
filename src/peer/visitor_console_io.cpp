#include "peer/visitor_console_io.hpp"

#include <boost/asio/awaitable.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <termios.h>
#include <unistd.h>
#endif

#include "util/notify.hpp"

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

constexpr std::size_t kReadChunk = 8192;

// Shared between the reader and its thread; the thread reads only when a reader has asked for more.
struct ReaderState {
  std::mutex mutex;
  std::condition_variable wanted;
  std::string pending;             // guarded by mutex: bytes read, not yet handed out
  bool request = false;            // guarded by mutex
  bool eof = false;                // guarded by mutex
  bool closing = false;            // guarded by mutex
  std::optional<std::string> err;  // guarded by mutex
  util::Notify ready;
};

void reader_thread(std::shared_ptr<ReaderState> state, int fd) {
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      state->wanted.wait(lock, [&] { return state->request || state->closing; });
      if (state->closing) return;
    }
    ssize_t n;
    do {
      n = ::read(fd, chunk.data(), chunk.size());
    } while (n < 0 && errno == EINTR);
    {
      std::lock_guard lock(state->mutex);
      state->request = false;
      if (n > 0) {
        state->pending.append(chunk.data(), static_cast<std::size_t>(n));
      } else if (n == 0) {
        state->eof = true;
      } else {
        state->err = std::strerror(errno);
      }
    }
    state->ready.notify_one();
    if (n <= 0) return;
  }
}

class FdLineReader final : public ConsoleInput {
 public:
  explicit FdLineReader(int fd) : fd_(fd), state_(std::make_shared<ReaderState>()) {
    // Detached: a read of a terminal cannot be interrupted, and the thread ends on its own at the next input.
    std::thread(reader_thread, state_, fd).detach();
  }
  ~FdLineReader() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->closing = true;
    }
    state_->wanted.notify_all();
  }

  asio::awaitable<util::Result<std::optional<std::string>>> read_line() override {
    std::shared_ptr<ReaderState> state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (auto end = state->pending.find('\n'); end != std::string::npos) {
          std::string line = state->pending.substr(0, end + 1);
          state->pending.erase(0, end + 1);
          co_return std::optional<std::string>(std::move(line));
        }
        if (state->err) co_return util::Error("读取标准输入失败", util::Error(*state->err));
        if (state->eof) {
          if (state->pending.empty()) co_return std::optional<std::string>{};
          std::string last = std::move(state->pending);
          state->pending.clear();
          co_return std::optional<std::string>(std::move(last));
        }
        state->request = true;
      }
      state->wanted.notify_one();
      co_await state->ready.notified();
    }
  }

  EchoGuard hide_echo() override { return disable_terminal_echo(fd_); }

 private:
  int fd_;
  std::shared_ptr<ReaderState> state_;
};

class FdOutput final : public ConsoleOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}

  asio::awaitable<util::Result<void>> write(std::string_view text) override {
    std::lock_guard lock(mutex_);
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        co_return util::Error(std::strerror(errno));
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    co_return util::Result<void>{};
  }

  // Nothing is buffered here.
  asio::awaitable<util::Result<void>> flush() override { co_return util::Result<void>{}; }

 private:
  int fd_;
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<ConsoleInput> make_fd_line_reader(int fd) { return std::make_shared<FdLineReader>(fd); }
std::shared_ptr<ConsoleOutput> make_fd_output(int fd) { return std::make_shared<FdOutput>(fd); }

std::shared_ptr<ConsoleInput> stdin_line_reader() { return make_fd_line_reader(0); }
std::shared_ptr<ConsoleOutput> stdout_output() { return make_fd_output(1); }

}  // namespace quillet::peer
