// Runs a check where writes past a file size fail as they do on a full disk: in a forked child, so that the limit
// ends with it.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace quillet::test {

// Whether `check` held in a child whose files may grow to `bytes` at most. The child ignores SIGXFSZ, so a write
// past the limit fails with an error instead of ending it.
template <class Check>
::testing::AssertionResult holds_under_file_size_limit(rlim_t bytes, Check check) {
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "waitpid failed";
  if (!WIFEXITED(status)) return ::testing::AssertionFailure() << "the child did not exit";
  if (WEXITSTATUS(status) != 0) return ::testing::AssertionFailure() << "the check did not hold under the limit";
  return ::testing::AssertionSuccess();
}

}  // namespace quillet::test
