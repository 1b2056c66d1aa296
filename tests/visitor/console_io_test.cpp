#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

#include "peer/visitor_console_io.hpp"
#include "util/task.hpp"
#include "visitor/test_support.hpp"

namespace {

using namespace visitor_test;
namespace peer = quillet::peer;
namespace util = quillet::util;

struct PipeFds {
  int read = -1;
  int write = -1;
  PipeFds() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
  ~PipeFds() {
    close_write();
    if (read >= 0) ::close(read);
  }
  void put(std::string_view s) { ASSERT_EQ(::write(write, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

std::optional<std::string> line_of(asio::io_context& io, peer::ConsoleInput& in) {
  auto r = run(io, in.read_line());
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::nullopt;
}

TEST(FdLineReader, LinesKeepTheirBreaksAndTheLastMayLackOne) {
  asio::io_context io;
  PipeFds fds;
  auto reader = peer::make_fd_line_reader(fds.read);
  fds.put("ls\nstatus\nattach web");
  fds.close_write();
  EXPECT_EQ(line_of(io, *reader), std::string("ls\n"));
  EXPECT_EQ(line_of(io, *reader), std::string("status\n"));
  EXPECT_EQ(line_of(io, *reader), std::string("attach web"));
  EXPECT_EQ(line_of(io, *reader), std::nullopt);
  EXPECT_EQ(line_of(io, *reader), std::nullopt);
}

TEST(FdLineReader, AWaitForALineCanBeCancelledAndNothingTypedIsLost) {
  asio::io_context io;
  PipeFds fds;
  auto reader = peer::make_fd_line_reader(fds.read);
  auto task = util::AbortableTask::spawn(io.get_executor(), [reader]() -> asio::awaitable<void> {
    (void)co_await reader->read_line();
  });
  run_for(io, std::chrono::milliseconds(20));
  EXPECT_FALSE(task.is_finished());
  task.abort();
  ASSERT_TRUE(run_until(io, [&] { return task.is_finished(); }));
  // The thread still reads what comes next, and it reaches the next reader.
  fds.put("quit\n");
  EXPECT_EQ(line_of(io, *reader), std::string("quit\n"));
}

TEST(EchoGuard, IsInactiveWhenTheInputIsNoTerminal) {
  PipeFds fds;
  auto guard = peer::disable_terminal_echo(fds.read);
  EXPECT_FALSE(guard.active());
}

class TerminalEcho : public ::testing::Test {
 protected:
  int master = -1;
  int slave = -1;
  void SetUp() override {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) GTEST_SKIP() << "no pseudo-terminal";
  }
  void TearDown() override {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  bool echo_on() const {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }
};

TEST_F(TerminalEcho, IsOffWhileTheGuardLivesAndBackOnEveryWayOut) {
  ASSERT_TRUE(echo_on());
  {
    auto guard = peer::disable_terminal_echo(slave);
    EXPECT_TRUE(guard.active());
    EXPECT_FALSE(echo_on());
  }
  EXPECT_TRUE(echo_on());
  try {
    auto guard = peer::disable_terminal_echo(slave);
    EXPECT_FALSE(echo_on());
    throw std::runtime_error("read failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(echo_on()) << "an error leaves the terminal as it was";

  // A prompt cancelled while it waits for the line: the reader's guard goes with the cancelled command.
  asio::io_context io;
  auto reader = peer::make_fd_line_reader(slave);
  auto task = util::AbortableTask::spawn(io.get_executor(), [reader]() -> asio::awaitable<void> {
    auto quiet = reader->hide_echo();
    (void)co_await reader->read_line();
  });
  ASSERT_TRUE(run_until(io, [&] { return !echo_on(); }));
  task.abort();
  ASSERT_TRUE(run_until(io, [&] { return task.is_finished(); }));
  EXPECT_TRUE(echo_on());
  // Let the reader thread see an end before the terminal goes away.
  ::close(master);
  master = -1;
}

}  // namespace
