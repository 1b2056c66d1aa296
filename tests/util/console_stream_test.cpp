// Console output and input on descriptors shared with others: flags are never changed, and a descriptor that
// someone else made non-blocking still loses nothing.
#include "util/console_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "async_support.hpp"
#include "util/os_file.hpp"

namespace quillet::util {
namespace {

// The initialiser runs during static initialisation, so the signal is already ignored when the
// tests start; otherwise the write to a pipe without a reader at the end would kill the test
// program instead of returning EPIPE.
const bool kPipeSignalsIgnored = (::signal(SIGPIPE, SIG_IGN), true);

// Owns both ends. A test that closes an end itself must set the member to -1, or the destructor
// would close that number again, when it may already belong to another descriptor.
struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool non_blocking(int fd) const { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }
};

// Reads everything until `n` bytes came, waiting up to a bound.
std::string drain(int fd, std::size_t n) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (text.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or is interrupted goes round again, so the deadline is looked at about
    // every 100 ms even if nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    // Zero means that the write end is closed; the text so far is returned and the caller's
    // comparison shows what is missing.
    if (got <= 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  return text;
}

TEST(SharedDescriptor, WritesToAFullNonBlockingPipeWaitInsteadOfLosingBytes) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write, F_SETFL, ::fcntl(pipe.write, F_GETFL) | O_NONBLOCK), 0);
  ::fcntl(pipe.write, F_SETPIPE_SZ, 4096);
  std::string text(200000, 'x');
  // Letters at every 97th byte ('a' at 0, 't' at 97, 'm' at 194) make a dropped or swapped chunk
  // show up as a difference in content.
  for (std::size_t i = 0; i < text.size(); i += 97) text[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the writer meet a full pipe first
    got = drain(pipe.read, text.size());
  });
  EXPECT_FALSE(write_all_fd(pipe.write, text));
  reader.join();
  EXPECT_EQ(got, text);
}

TEST(SharedDescriptor, ReadsFromANonBlockingPipeWaitForInput) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.read, F_SETFL, ::fcntl(pipe.read, F_GETFL) | O_NONBLOCK), 0);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(::write(pipe.write, "late", 4), 4);
  });
  char buf[16];
  std::size_t n = 0;
  // The read starts about 50 ms before the bytes are written, so an EAGAIN handed to the caller
  // would fail here.
  EXPECT_FALSE(read_some_fd(pipe.read, std::span<char>(buf), n));
  writer.join();
  EXPECT_EQ(std::string(buf, n), "late");
}

TEST(ThreadedStreams, LeaveTheFlagsAloneAndCarryEveryLine) {
  Pipe in, out;
  boost::asio::io_context ctx;
  // The twelve bytes fit in the pipe, so no reader is needed yet; closing the write end then gives
  // the line reader an end of file after the unterminated "last".
  ASSERT_EQ(::write(in.write, "one\ntwo\nlast", 12), 12);
  ::close(in.write);
  in.write = -1;
  std::vector<std::string> lines;
  std::string written;
  std::thread reader([&] { written = drain(out.read, 11); });
  auto run = [&]() -> boost::asio::awaitable<Result<void>> {
    ThreadedLineReader input(in.read);
    ThreadedWriter output(out.write);
    for (;;) {
      auto line = co_await input.read_line();
      if (!line) co_return std::move(line).error();
      // An empty optional is the end of the input, as distinct from a failed read, which the line
      // above returns.
      if (!*line) break;
      lines.push_back(**line);
      if (auto w = co_await output.write((**line).substr(0, 3) + "|"); !w) co_return w;
    }
    co_return Result<void>{};
  };
  auto result = quillet::test::run(ctx, run(), 2);
  ASSERT_TRUE(result) << result.error().full();
  reader.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "last"}));
  EXPECT_EQ(written, "one|two|las|");
  // The flags belong to the open file description, so a change would also reach other processes
  // that share it.
  EXPECT_FALSE(in.non_blocking(in.read));
  EXPECT_FALSE(out.non_blocking(out.write));
}

TEST(ThreadedStreams, AWriteToAClosedReaderIsAnError) {
  Pipe out;
  ::close(out.read);
  out.read = -1;
  boost::asio::io_context ctx;
  auto run = [&]() -> boost::asio::awaitable<Result<void>> {
    ThreadedWriter output(out.write);
    co_return co_await output.write("lost");
  };
  auto result = quillet::test::run(ctx, run(), 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), std::error_code(EPIPE, std::system_category()).message());
}

}  // namespace
}  // namespace quillet::util
