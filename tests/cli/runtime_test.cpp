// The run time's thread count follows the CPUs the process may use, not the machine's.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "main/app.hpp"

#ifdef __linux__
#include <sched.h>
#endif

namespace quillet::main {
namespace {

#ifdef __linux__
TEST(RuntimeThreads, FollowTheAffinityOfTheProcess) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 4; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  EXPECT_EQ(usable_cpu_count(), static_cast<unsigned>(CPU_COUNT(&allowed)));

  // Affinity is per thread, so each row narrows a thread of its own and leaves the test's untouched.
  for (std::size_t n = 1; n <= cpus.size(); ++n) {
    SCOPED_TRACE(n);
    unsigned seen_cpus = 0, seen_workers = 0;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
      if (sched_setaffinity(0, sizeof some, &some) != 0) return;
      seen_cpus = usable_cpu_count();
      seen_workers = default_worker_count();
    }).join();
    EXPECT_EQ(seen_cpus, n);
    // One CPU still gets a worker beside the main thread; more CPUs get one thread each, the main one included.
    EXPECT_EQ(seen_workers, n == 1 ? 1u : n - 1);
  }
}
#endif

TEST(RuntimeThreads, AlwaysAtLeastOneWorker) {
  EXPECT_GE(usable_cpu_count(), 1u);
  EXPECT_GE(default_worker_count(), 1u);
}

}  // namespace
}  // namespace quillet::main
