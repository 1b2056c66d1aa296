// The reconnect supervisor: after every loss of the connection in use, fetches the catalogue again (which is the
// reconnect) with an exponential back-off until it succeeds.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "connections/session.hpp"

namespace quillet::connections {

inline constexpr std::chrono::seconds RECONNECT_INITIAL_DELAY{1};
inline constexpr std::chrono::seconds RECONNECT_MAX_DELAY{30};

// The pause between two attempts; tests pass one that does not really wait.
using ReconnectSleep = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

// The delay after `delay`: doubled, at most RECONNECT_MAX_DELAY.
std::chrono::seconds next_reconnect_delay(std::chrono::seconds delay);

// Runs until the session's status channel goes away.
boost::asio::awaitable<void> reconnect_supervisor(VisitorSession session, ReconnectSleep sleep = {});

}  // namespace quillet::connections
