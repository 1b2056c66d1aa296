// Budgets of log lines: a burst per window, then a count of what was left out, reported by one summary line.
#include "util/log_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillet::util {
namespace {

using namespace std::chrono_literals;

// The base layer knows no module's target; any name does for a budget.
constexpr std::string_view TARGET = "quillet_p2p_tunnel::peer";
using Clock = LogBudget::Clock;

TEST(LogBudget, ABurstAWindowThenTheCountOfWhatWasLeftOut) {
  LogBudget budget(LogBudgetRule{3, 60s});
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  int logged = 0;
  for (int i = 0; i < 10; ++i) {
    const auto turn = budget.take(t0 + std::chrono::milliseconds(i));
    EXPECT_EQ(turn.suppressed, 0u) << "nothing is reported inside the window that left it out";
    logged += turn.log ? 1 : 0;
  }
  EXPECT_EQ(logged, 3);
  EXPECT_FALSE(budget.take(t0 + 60s - 1ms).log) << "the window is measured from its first line";
  const auto next = budget.take(t0 + 60s);
  EXPECT_TRUE(next.log);
  EXPECT_EQ(next.suppressed, 8u);
  EXPECT_EQ(budget.take(t0 + 61s).suppressed, 0u) << "each left-out line is reported once";
  // A quiet stretch of many windows: the next line opens a fresh window with nothing to report.
  const auto later = budget.take(t0 + 1h);
  EXPECT_TRUE(later.log);
  EXPECT_EQ(later.suppressed, 0u);
}

Clock::time_point fake_now_value{};
Clock::time_point fake_now() { return fake_now_value; }

struct Captured {
  std::vector<std::string> lines;
  Captured() {
    log::install({"warn", false, [this](std::string_view l) { lines.emplace_back(l); }});
  }
  ~Captured() { log::install({}); }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
};

TEST(LogBudgets, EachMessageHasItsOwnBudgetAndItsOwnSummary) {
  Captured captured;
  fake_now_value = Clock::time_point{} + 1h;
  LogBudgets budgets(LogBudgetRule{2, 10s}, &fake_now);
  for (int i = 0; i < 5; ++i) {
    QLOG_WARN_LIMITED(&budgets, TARGET, "访客已被房主列入黑名单，拒绝连接", log::field("visitor", i));
    QLOG_WARN_LIMITED(&budgets, TARGET, "接受访客连接超时");
  }
  QLOG_WARN_LIMITED(&budgets, TARGET, "接受访客连接失败", log::Field{"error", "x"});
  EXPECT_EQ(captured.count("列入黑名单"), 2u);
  EXPECT_EQ(captured.count("接受访客连接超时"), 2u);
  EXPECT_EQ(captured.count("接受访客连接失败"), 1u) << "a budget spent by another message does not count";
  EXPECT_EQ(captured.count("同类日志过于频繁"), 0u);
  // The fields of a written line are those of the plain line.
  EXPECT_NE(captured.lines[0].find("WARN"), std::string::npos) << captured.lines[0];
  EXPECT_NE(captured.lines[0].find("访客已被房主列入黑名单，拒绝连接 visitor=0"), std::string::npos) << captured.lines[0];

  fake_now_value += 10s;
  captured.lines.clear();
  QLOG_WARN_LIMITED(&budgets, TARGET, "访客已被房主列入黑名单，拒绝连接", log::field("visitor", 9));
  ASSERT_EQ(captured.lines.size(), 2u);
  EXPECT_NE(captured.lines[0].find("WARN"), std::string::npos) << captured.lines[0];
  EXPECT_NE(captured.lines[0].find("同类日志过于频繁，已省略部分日志 message=访客已被房主列入黑名单，拒绝连接 suppressed=3"),
            std::string::npos)
      << captured.lines[0];
  EXPECT_NE(captured.lines[1].find("visitor=9"), std::string::npos) << "then the line itself";
}

TEST(LogBudgets, WithoutBudgetsAndForFilteredLinesNothingIsCounted) {
  Captured captured;  // warn and above
  for (int i = 0; i < 30; ++i) QLOG_WARN_LIMITED(nullptr, TARGET, "接受访客连接超时");
  EXPECT_EQ(captured.count("接受访客连接超时"), 30u);

  fake_now_value = Clock::time_point{} + 1h;
  LogBudgets budgets(LogBudgetRule{1, 10s}, &fake_now);
  for (int i = 0; i < 5; ++i) QLOG_LIMITED(&budgets, log::Level::Info, TARGET, "房主服务");
  QLOG_WARN_LIMITED(&budgets, TARGET, "房主服务");
  EXPECT_EQ(captured.count("房主服务"), 1u) << "lines the filter drops do not use up the budget";
}

}  // namespace
}  // namespace quillet::util
