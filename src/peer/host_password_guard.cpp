#include "peer/host_password_guard.hpp"

#include <algorithm>

#include "peer/log_target.hpp"
#include "util/log.hpp"

namespace quillet::peer {

PasswordGuard::Clock::duration PasswordGuard::book_refusal(std::string_view service, Clock::time_point now) {
  util::Lock lock(mutex_);
  Clock::time_point& free_at = free_at_.try_emplace(std::string(service), now).first->second;
  const auto allowance = rule_.spacing * static_cast<Clock::rep>(rule_.burst);
  // Never booked further ahead than the longest wait, so the schedule drains soon after a flood ends.
  free_at = std::min(std::max(free_at, now) + rule_.spacing, now + allowance + rule_.max_delay);
  const auto wait = free_at - now - allowance;
  return std::max(wait, Clock::duration::zero());
}

PasswordGuard::Clock::duration note_wrong_password(PasswordGuard& guard, const vesk::EndpointId& visitor,
                                                   std::string_view service) {
  const auto now = PasswordGuard::Clock::now();
  const auto turn = guard.log_turn(now);
  if (turn.suppressed > 0) {
    QLOG_WARN(log::target::peer, "服务密码错误过于频繁，已省略部分日志", log::field("suppressed", turn.suppressed));
  }
  if (turn.log) {
    QLOG_WARN(log::target::peer, "访客服务密码错误，拒绝授权", log::field("visitor", visitor),
              log::Field{"service", std::string(service)});
  }
  return guard.book_refusal(service, now);
}

}  // namespace quillet::peer
