// Where a connection's state runs in a run time of one io_context per thread: an accepted connection goes to a
// worker, a dialled one stays with its dialler, and either carries data while the endpoint's sockets stay on the
// context the endpoint was bound on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <vector>

#include "tests/vesk/pair.hpp"
#include "util/io_executor.hpp"

namespace vesk::test {
namespace {

namespace util = quillet::util;

// One worker io_context with its thread.
struct Worker {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Worker() {
    work.reset();
    io.stop();
    thread.join();
  }
};

TEST(VeskPlacement, AcceptedConnectionsGoToAWorkerAndADialledOneStaysWithItsDialler) {
  Worker w0, w1;
  Pair p;
  auto& main = p.loop.ex().target<asio::io_context::executor_type>()->context();
  // Handed to the endpoints' context and the workers', and to no other.
  util::WorkerPlacement placement(main, {w0.io.get_executor(), w1.io.get_executor()});

  auto accepted = p.accept_one();
  // Dialled from a task on w1.
  auto dial = asio::co_spawn(util::make_local_strand(w1.io.get_executor()),
                             p.client->connect(p.server->id(), test_relay(), loopback_of(*p.server), "alpha"),
                             asio::use_future);
  auto c = dial.get();
  ASSERT_TRUE(c.ok()) << text(c.error());
  auto s = accepted.get();
  ASSERT_TRUE(s.ok()) << text(s.error());
  const asio::execution_context* dialled_on = &util::find_io_executor((*c)->executor())->context();
  const asio::execution_context* accepted_on = &util::find_io_executor((*s)->executor())->context();
  EXPECT_EQ(dialled_on, &w1.io);
  EXPECT_TRUE(accepted_on == &w0.io || accepted_on == &w1.io);

  // A stream each way across the three threads.
  auto echoed = p.loop.run(echo_through(*c, *s, std::vector<std::uint8_t>(300 * 1024, 0x5a)));
  ASSERT_TRUE(echoed.ok()) << text(echoed.error());
  EXPECT_EQ(*echoed, std::vector<std::uint8_t>(300 * 1024, 0x5a));

  (*c)->close(0, "done");
  (*s)->close(0, "done");
}

}  // namespace
}  // namespace vesk::test
