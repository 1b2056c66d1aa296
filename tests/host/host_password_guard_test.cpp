// The guard against password guessing: the refusal schedule of a service and the budget of its log lines.
#include <gtest/gtest.h>

#include "peer/host_password_guard.hpp"

namespace quillet::peer {
namespace {

using namespace std::chrono_literals;

using Clock = PasswordGuard::Clock;

TEST(PasswordGuessing, AFewRefusalsAtOnceThenOneASpacingPerService) {
  PasswordGuard guard(PasswordGuardRule{3, 500ms, 10s, 20, 60s});
  const Clock::time_point t0{};
  EXPECT_EQ(guard.book_refusal("web", t0), 0ms);
  EXPECT_EQ(guard.book_refusal("web", t0), 0ms);
  EXPECT_EQ(guard.book_refusal("web", t0), 0ms);
  EXPECT_EQ(guard.book_refusal("web", t0), 500ms);
  EXPECT_EQ(guard.book_refusal("web", t0 + 100ms), 900ms) << "the schedule is the service's, whoever asks";
  EXPECT_EQ(guard.book_refusal("ssh", t0), 0ms) << "another service has its own budget";
  // Quiet for as long as the budget takes to refill: refusals are immediate again.
  const Clock::time_point later = t0 + 4s;
  EXPECT_EQ(guard.book_refusal("web", later), 0ms);
}

TEST(PasswordGuessing, AGuesserThatWaitsOutEachRefusalGetsTwoTriesASecond) {
  PasswordGuard guard;  // the program's rule
  Clock::time_point now{};
  const int guesses = 105;
  for (int i = 0; i < guesses; ++i) now += guard.book_refusal("web", now);
  // Five at once, then one every half second.
  EXPECT_EQ(now - Clock::time_point{}, (guesses - 5) * 500ms);
}

TEST(PasswordGuessing, AFloodWaitsAtMostTheLongestWaitAndDrainsSoonAfter) {
  PasswordGuard guard(PasswordGuardRule{3, 500ms, 2s, 20, 60s});
  const Clock::time_point t0{};
  Clock::duration last{};
  for (int i = 0; i < 100; ++i) last = guard.book_refusal("web", t0);  // a hundred connections at once
  EXPECT_EQ(last, 2s) << "never longer than a visitor waits for its answer";
  // The flood ends; the next refusal after the longest wait and the burst's refill is immediate again.
  EXPECT_EQ(guard.book_refusal("web", t0 + 2s + 3 * 500ms), 0ms);
}

TEST(PasswordGuessing, LogLinesHaveABudgetAndReportWhatTheyLeftOut) {
  PasswordGuard guard(PasswordGuardRule{5, 500ms, 10s, 3, 60s});
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  int logged = 0;
  for (int i = 0; i < 10; ++i) {
    auto turn = guard.log_turn(t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(turn.suppressed, 0u);
    logged += turn.log ? 1 : 0;
  }
  EXPECT_EQ(logged, 3);
  auto next = guard.log_turn(t0 + 60s);
  EXPECT_TRUE(next.log);
  EXPECT_EQ(next.suppressed, 7u) << "the next window starts with the count of the lines left out";
  EXPECT_EQ(guard.log_turn(t0 + 61s).suppressed, 0u);
}

}  // namespace
}  // namespace quillet::peer
