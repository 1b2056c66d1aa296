// Placing new work over a run time of one io_context per thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "util/io_executor.hpp"
#include "util/task.hpp"

namespace util = quillet::util;
using boost::asio::io_context;

namespace {

TEST(WorkerPlacement, WorkFromTheMainContextGoesToTheWorkersInTurnAndWorkFromAWorkerStays) {
  io_context main, w0, w1;
  const boost::asio::any_io_executor from_main = main.get_executor();
  // Without a placement everything stays where it is placed from.
  EXPECT_EQ(&util::make_io_strand(from_main).context(), &main);
  EXPECT_EQ(&util::spread_executor(from_main).context(), &main);

  util::WorkerPlacement placement(main, {w0.get_executor(), w1.get_executor()});
  std::vector<boost::asio::execution_context*> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(&util::make_io_strand(from_main).context());
  EXPECT_EQ(seen, (std::vector<boost::asio::execution_context*>{&w0, &w1, &w0, &w1}));

  // A task's strand on a worker places its children there too, and a spawn from it stays with it.
  const boost::asio::any_io_executor on_w1 = util::make_local_strand(w1.get_executor());
  EXPECT_EQ(&util::make_io_strand(on_w1).context(), &w1);
  EXPECT_EQ(&util::placed_executor(on_w1).context(), &w1);
  // State that belongs with its owner stays on the main context.
  EXPECT_EQ(&util::make_local_strand(from_main).context(), &main);
  // Spreading takes the next worker whatever it is asked from, but never the asker's own while there is another:
  // the turns that other placements took meanwhile cannot bring it back to the connection it is meant to leave.
  EXPECT_EQ(&util::spread_executor(on_w1).context(), &w0);
  EXPECT_EQ(&util::spread_executor(from_main).context(), &w1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(&util::spread_executor(on_w1).context(), &w0);

  // Every strand made here marks its turns as continuations.
  EXPECT_EQ(boost::asio::query(util::make_io_strand(on_w1).get_inner_executor(),
                               boost::asio::execution::relationship),
            boost::asio::execution::relationship.continuation);
}

TEST(WorkerPlacement, WithoutWorkersTheMainContextKeepsItsWork) {
  io_context main;
  util::WorkerPlacement placement(main, {});
  EXPECT_EQ(&util::make_io_strand(main.get_executor()).context(), &main);
  EXPECT_EQ(&util::spread_executor(main.get_executor()).context(), &main);
}

// Each run time's placement belongs to the contexts it was handed to: two of them in one process place over their
// own workers only, a context handed to neither keeps its work, and one that has gone away places nothing.
TEST(WorkerPlacement, EachPlacementGovernsOnlyTheContextsItWasHandedTo) {
  io_context main_a, worker_a, main_b, worker_b, outside;
  std::optional<util::WorkerPlacement> a(std::in_place, main_a, std::vector{worker_a.get_executor()});
  util::WorkerPlacement b(main_b, {worker_b.get_executor()});

  EXPECT_EQ(&util::make_io_strand(main_a.get_executor()).context(), &worker_a);
  EXPECT_EQ(&util::make_io_strand(main_b.get_executor()).context(), &worker_b);
  EXPECT_EQ(&util::spread_executor(main_a.get_executor()).context(), &worker_a);
  EXPECT_EQ(&util::spread_executor(main_b.get_executor()).context(), &worker_b);
  EXPECT_EQ(&util::make_io_strand(outside.get_executor()).context(), &outside);
  EXPECT_EQ(&util::spread_executor(outside.get_executor()).context(), &outside);

  a.reset();
  EXPECT_EQ(&util::make_io_strand(main_a.get_executor()).context(), &main_a);
  EXPECT_EQ(&util::spread_executor(worker_a.get_executor()).context(), &worker_a);
  EXPECT_EQ(&util::make_io_strand(main_b.get_executor()).context(), &worker_b);
}

// A context handed on to a new placement keeps it when the old one goes away.
TEST(WorkerPlacement, AContextHandedOnKeepsItsNewPlacement) {
  io_context main, w0, w1;
  std::optional<util::WorkerPlacement> old(std::in_place, main, std::vector{w0.get_executor()});
  util::WorkerPlacement current(main, {w1.get_executor()});
  old.reset();
  EXPECT_EQ(&util::make_io_strand(main.get_executor()).context(), &w1);
}

}  // namespace
