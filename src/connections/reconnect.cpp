#include "connections/reconnect.hpp"

#include <algorithm>

#include "connections/control.hpp"
#include "connections/log_target.hpp"
#include "util/log.hpp"
#include "util/timeout.hpp"

namespace quillet::connections {

namespace asio = boost::asio;
namespace target = log::target;

std::chrono::seconds next_reconnect_delay(std::chrono::seconds delay) {
  return std::min(delay * 2, std::chrono::seconds(RECONNECT_MAX_DELAY));
}

asio::awaitable<void> reconnect_supervisor(VisitorSession session, ReconnectSleep sleep) {
  if (!sleep) sleep = [](std::chrono::seconds d) { return util::sleep_for(d); };
  auto status = subscribe_status(session);
  const std::string host = session.host_id.to_string();
  const auto is_lost = [](bool value) { return value; };
  for (;;) {
    // The value in force counts first: a loss before the subscription, or during the last sequence, is acted on.
    auto lost = co_await status.wait_for(is_lost);
    if (!lost) co_return;
    QLOG_INFO(target::connections, "访客连接已断开，开始自动重连", log::Field{"host", host});
    std::chrono::seconds delay = RECONNECT_INITIAL_DELAY;
    for (;;) {
      auto catalogue = co_await fetch_service_catalog(session, session.host_id);
      if (catalogue) {
        QLOG_INFO(target::connections, "访客自动重连成功", log::Field{"host", host});
        break;
      }
      QLOG_WARN(target::connections, "访客自动重连失败，稍后重试", log::Field{"host", host},
                log::Field{"error", catalogue.error().full()}, log::field("retry_in_secs", delay.count()));
      co_await sleep(delay);
      delay = next_reconnect_delay(delay);
    }
  }
}

}  // namespace quillet::connections
