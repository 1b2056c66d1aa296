/*
 * Counts a message's lines in windows that open with a line rather than on a fixed grid.
 * QLOG_LIMITED takes a turn here, writes the summary when the turn carries a count, then the line
 * itself if allowed.
 */
#include "util/log_budget.hpp"

#include <utility>

namespace quillet::util {

LogBudget::Turn LogBudget::take(Clock::time_point now) {
  Lock lock(mutex_);
  Turn turn;
  if (!started_ || now - window_start_ >= rule_.window) {
    started_ = true;
    // With 20 lines a window, 50 calls inside one window write 20 and count 30; the first call
    // after it returns suppressed = 30 and log = true.
    turn.suppressed = std::exchange(suppressed_, 0);
    window_start_ = now;
    window_lines_ = 0;
  }
  if (window_lines_ < rule_.lines) {
    ++window_lines_;
    turn.log = true;
  } else {
    ++suppressed_;
  }
  return turn;
}

LogBudget::Turn LogBudgets::take(std::string_view message) {
  LogBudget* budget = nullptr;
  {
    Lock lock(mutex_);
    auto it = budgets_.find(message);
    if (it == budgets_.end()) it = budgets_.emplace(std::string(message), std::make_unique<LogBudget>(rule_)).first;
    budget = it->second.get();
  }
  // Budgets are never removed, so the pointer outlives the map's lock.
  return budget->take(now_());
}

LogBudget::Turn take_log_turn(LogBudgets* budgets, std::string_view message) {
  if (budgets == nullptr) return LogBudget::Turn{true, 0};
  return budgets->take(message);
}

void log_suppressed(log::Level level, std::string_view target, std::string_view message, std::uint64_t suppressed) {
  log::write(level, target, "同类日志过于频繁，已省略部分日志",
             {log::Field{"message", std::string(message)}, log::field("suppressed", suppressed)});
}

}  // namespace quillet::util
