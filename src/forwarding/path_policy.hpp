// The direct-path rule of a tunnel connection: wait for a direct path after connecting, then watch that it stays.
//
// Written against any connection type with the endpoint layer's path operations (watch_paths(), path_snapshot(),
// close_reason(), close(), remote_id()) so tests can drive it with a scripted path source and a fake clock.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "forwarding/log_target.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "vesk/endpoint.hpp"

namespace quillet::forwarding {

inline constexpr std::chrono::seconds RELAY_FALLBACK_WAIT{30};

enum class ConnectionMode { Direct, Relay, Undetermined };

std::string_view connection_mode_text(ConnectionMode mode);

// The remote address of the selected path when it is a direct IP path.
std::optional<vesk::UdpAddr> direct_address(const vesk::PathSnapshot& snapshot);
bool relay_selected(const vesk::PathSnapshot& snapshot);
ConnectionMode connection_mode_of(const vesk::PathSnapshot& snapshot);
// "1.2.3.4:5" or "[::1]:5".
std::string format_addr(const vesk::UdpAddr& addr);

template <class Conn>
ConnectionMode connection_mode(const Conn& conn) {
  return connection_mode_of(conn.path_snapshot());
}

// Waits until the selected path is direct and returns its address. With a limit, once it has passed and the relay
// is selected, returns no address; a closed connection or a limit passing without the relay is an error.
template <class Conn, class Clock = std::chrono::steady_clock>
boost::asio::awaitable<util::Result<std::optional<vesk::UdpAddr>>> wait_for_direct_path(
    Conn& conn, std::optional<std::chrono::steady_clock::duration> limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto watch = conn.watch_paths();
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  boost::asio::basic_waitable_timer<Clock> timer(co_await boost::asio::this_coro::executor);
  timer.expires_at(deadline);
  for (;;) {
    vesk::PathSnapshot snap = watch.current();
    if (snap.closed) co_return util::Error("连接在建立 P2P 直连前已关闭");
    if (auto addr = direct_address(snap)) {
      QLOG_INFO(log::target::forwarding, "P2P 直连路径已建立；Relay 仅用于会合", log::field("peer", conn.remote_id()),
                log::Field{"direct_addr", format_addr(*addr)});
      co_return std::optional<vesk::UdpAddr>(*addr);
    }
    if (limit && Clock::now() >= deadline) break;
    if (limit) {
      co_await (watch.changed() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    } else {
      co_await watch.changed();
    }
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*limit).count();
  vesk::PathSnapshot fresh = conn.path_snapshot();
  // A direct path that appeared between the last wake-up and the deadline is still a direct path.
  if (auto addr = direct_address(fresh)) {
    QLOG_INFO(log::target::forwarding, "P2P 直连路径已建立；Relay 仅用于会合", log::field("peer", conn.remote_id()),
              log::Field{"direct_addr", format_addr(*addr)});
    co_return std::optional<vesk::UdpAddr>(*addr);
  }
  if (relay_selected(fresh)) {
    QLOG_WARN(log::target::forwarding,
              fmt::format("P2P 直连在 {} 秒内不可用，已按允许策略明确回退 Relay 代理", secs),
              log::field("peer", conn.remote_id()));
    co_return std::optional<vesk::UdpAddr>{};
  }
  co_return util::Error(fmt::format("{} 秒内未建立 P2P 直连，且 Relay 路径不可用", secs));
}

// Watches a connection for the rest of its life. Without relay fallback a lost direct path closes the connection;
// with it, switches between direct and relay are only logged. Never fails.
template <class Conn>
boost::asio::awaitable<void> watch_direct_path(std::shared_ptr<Conn> conn, bool allow_relay_fallback,
                                               bool direct_at_start) {
  auto watch = conn->watch_paths();
  if (!allow_relay_fallback) {
    bool direct = false;
    for (;;) {
      vesk::PathSnapshot snap = watch.current();
      if (snap.closed) co_return;
      const bool has_direct = direct_address(snap).has_value();
      if (has_direct) direct = true;
      if (direct && !has_direct) break;
      co_await watch.changed();
    }
    // Another close (an eviction, an invalidation) came first: nothing is lost that we must report.
    if (conn->close_reason()) co_return;
    const bool selected = relay_selected(conn->path_snapshot());
    QLOG_WARN(log::target::forwarding, "P2P 直连路径失效，关闭连接并禁止回退 Relay",
              log::field("peer", conn->remote_id()), log::Field{"selected_relay", selected ? "true" : "false"});
    conn->close(0, "direct path required");
    co_return;
  }
  bool direct_phase = direct_at_start;
  for (;;) {
    vesk::PathSnapshot snap = watch.current();
    if (snap.closed) co_return;
    const bool has_direct = direct_address(snap).has_value();
    if (direct_phase && !has_direct) {
      if (relay_selected(conn->path_snapshot())) {
        QLOG_WARN(log::target::forwarding, "P2P 直连路径失效，按允许策略切换到 Relay 代理",
                  log::field("peer", conn->remote_id()));
      }
      direct_phase = false;
      continue;
    }
    if (!direct_phase && has_direct) {
      QLOG_INFO(log::target::forwarding, "P2P 直连路径可用，应用数据将优先使用直连",
                log::field("peer", conn->remote_id()));
      direct_phase = true;
      continue;
    }
    co_await watch.changed();
  }
}

// Starts the watcher as a detached task of its own; it holds the connection until it ends.
template <class Conn>
void spawn_path_watcher(const boost::asio::any_io_executor& executor, std::shared_ptr<Conn> conn,
                        bool allow_relay_fallback, bool direct_at_start) {
  boost::asio::co_spawn(executor, watch_direct_path(std::move(conn), allow_relay_fallback, direct_at_start),
                        boost::asio::detached);
}

}  // namespace quillet::forwarding
