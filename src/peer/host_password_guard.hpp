// Slowing down password guessing: wrong passwords for a service are refused at once only a few times; after that
// each refusal waits for its turn in a schedule the service keeps for the whole host, so guessing gets a few tries
// a second however many connections share it, up to the longest wait; past that, each connection still gets one
// try per longest wait. A right password is never delayed. Each refusal is logged, under a line budget of its own
// so that a flood cannot fill the disk.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/log_budget.hpp"
#include "util/thread_annotations.hpp"
#include "vesk/identity.hpp"

namespace quillet::peer {

struct PasswordGuardRule {
  std::size_t burst = 5;                                                          // refusals answered at once
  std::chrono::steady_clock::duration spacing = std::chrono::milliseconds(500);  // then one per this, host-wide
  // The longest a refusal waits: a visitor gives up on an answer after 15 s, and a visitor that mistyped during
  // someone else's guessing should still read "密码无效", not a time-out.
  std::chrono::steady_clock::duration max_delay = std::chrono::seconds(10);
  std::size_t log_lines = 20;  // refusal lines per log window
  std::chrono::steady_clock::duration log_window = std::chrono::seconds(60);
};

class PasswordGuard {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PasswordGuard(PasswordGuardRule rule = {})
      : rule_(rule), log_budget_(util::LogBudgetRule{rule.log_lines, rule.log_window}) {}

  // Books a wrong password for `service` at `now`; the result is how long its refusal waits.
  Clock::duration book_refusal(std::string_view service, Clock::time_point now);

  using LogTurn = util::LogBudget::Turn;
  LogTurn log_turn(Clock::time_point now) { return log_budget_.take(now); }

  const PasswordGuardRule& rule() const { return rule_; }

 private:
  const PasswordGuardRule rule_;
  util::Mutex mutex_;
  // Per service: when its schedule is next free, as in a leaky bucket of `burst` refusals draining one a spacing.
  std::unordered_map<std::string, Clock::time_point> free_at_ GUARDED_BY(mutex_);
  util::LogBudget log_budget_;
};

// Books the refusal and writes its WARN line (visitor and service, never the password) when the log budget allows,
// led by a summary of the lines left out before. The result is the refusal's delay.
PasswordGuard::Clock::duration note_wrong_password(PasswordGuard& guard, const vesk::EndpointId& visitor,
                                                   std::string_view service);

}  // namespace quillet::peer
