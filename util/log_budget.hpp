// Budgets for log lines that someone outside can set off once per packet or handshake: each message may be written
// a number of times a window; what is left out past that is counted and reported by one summary line, which leads
// the first line of a later window. No timer: a flood that stops is summed up by the next line of its kind.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/log.hpp"
#include "util/thread_annotations.hpp"

namespace quillet::util {

struct LogBudgetRule {
  std::size_t lines = 20;  // lines per window
  std::chrono::steady_clock::duration window = std::chrono::seconds(60);
};

// The budget of one message.
class LogBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogBudget(LogBudgetRule rule = {}) : rule_(rule) {}

  struct Turn {
    bool log = false;              // write this line
    std::uint64_t suppressed = 0;  // lines left out in the windows before, to report first
  };
  Turn take(Clock::time_point now);

  const LogBudgetRule& rule() const { return rule_; }

 private:
  const LogBudgetRule rule_;
  Mutex mutex_;
  bool started_ GUARDED_BY(mutex_) = false;
  Clock::time_point window_start_ GUARDED_BY(mutex_){};
  std::size_t window_lines_ GUARDED_BY(mutex_) = 0;
  std::uint64_t suppressed_ GUARDED_BY(mutex_) = 0;
};

// One budget per message, each under the same rule. The messages are the program's own fixed texts, so the map
// stays as small as the set of call sites.
class LogBudgets {
 public:
  using Now = LogBudget::Clock::time_point (*)();

  // `now`: the clock the windows are measured on (tests pass a fake one).
  explicit LogBudgets(LogBudgetRule rule = {}, Now now = &LogBudget::Clock::now) : rule_(rule), now_(now) {}

  LogBudget::Turn take(std::string_view message);

 private:
  const LogBudgetRule rule_;
  const Now now_;
  Mutex mutex_;
  std::map<std::string, std::unique_ptr<LogBudget>, std::less<>> budgets_ GUARDED_BY(mutex_);
};

// No budgets (a state built by hand in a test): every line is written.
LogBudget::Turn take_log_turn(LogBudgets* budgets, std::string_view message);

// The summary of the lines of `message` that were left out, at the level and target of the line itself.
void log_suppressed(log::Level level, std::string_view target, std::string_view message, std::uint64_t suppressed);

}  // namespace quillet::util

// QLOG under the budget of its message in `budgets` (a LogBudgets*, may be null). The line's text and fields are
// those of the plain QLOG; only how many are written changes.
#define QLOG_LIMITED(budgets, level, tgt, message, ...)                                                  \
  do {                                                                                                   \
    if (::quillet::log::enabled((level), (tgt))) {                                                       \
      const auto qlog_turn_ = ::quillet::util::take_log_turn((budgets), (message));                     \
      if (qlog_turn_.suppressed > 0)                                                                     \
        ::quillet::util::log_suppressed((level), (tgt), (message), qlog_turn_.suppressed);               \
      if (qlog_turn_.log) ::quillet::log::write((level), (tgt), (message), {__VA_ARGS__});              \
    }                                                                                                    \
  } while (0)

#define QLOG_WARN_LIMITED(budgets, tgt, message, ...) \
  QLOG_LIMITED(budgets, ::quillet::log::Level::Warn, tgt, message __VA_OPT__(, ) __VA_ARGS__)
