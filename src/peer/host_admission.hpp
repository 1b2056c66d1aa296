// Admission of visitors: the accept loop with its 1024 connection permits, and the task of one visitor connection
// from its handshake to its close-down.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <optional>
#include <utility>

#include "forwarding/path_policy.hpp"
#include "peer/host_async.hpp"
#include "peer/host_control.hpp"
#include "peer/host_registry.hpp"
#include "peer/host_state.hpp"
#include "peer/host_tcp.hpp"
#include "peer/host_udp.hpp"
#include "peer/log_target.hpp"
#include "protocol/protocol.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/log_budget.hpp"
#include "util/semaphore.hpp"
#include "util/task.hpp"
#include "util/timeout.hpp"

namespace quillet::peer {

inline constexpr std::string_view REASON_BLOCKED = "visitor blocked";
inline constexpr std::string_view REASON_NOT_ALLOWED = "visitor not allowed";
inline constexpr std::string_view REASON_DIRECT_PATH = "direct path required";
inline constexpr std::string_view REASON_CONTROL_TIMEOUT = "control timeout";
inline constexpr std::string_view REASON_CONNECTION_SHARE = "too many connections";

namespace detail {

struct Admission {
  AccessDecision decision = AccessDecision::NotAllowed;
  bool over_share = false;                             // allowed, but the identity holds its share of connections
  std::optional<IdentityShares::Unit> share;           // the identity's unit of the host's connections
  std::optional<ConnectionRegistration> registration;  // present exactly when allowed and within its share
};

// The access check and the registration under one hold of the access read lock: a console edit of the lists
// then either sees this connection in the registry when it evicts, or this check already sees the new lists.
Admission admit_visitor(const HostState& state, const vesk::EndpointId& visitor,
                        std::shared_ptr<PeerConnection> connection, const vesk::EndpointId& host,
                        bool allow_relay_fallback);

// Where the attempt's connection runs, when the attempt can tell; otherwise `fallback`.
template <class Incoming>
boost::asio::any_io_executor connection_executor(const Incoming& incoming,
                                                 const boost::asio::any_io_executor& fallback) {
  if constexpr (requires { incoming.executor(); }) {
    boost::asio::any_io_executor ex = incoming.executor();
    if (ex) return ex;
  }
  return fallback;
}

}  // namespace detail

// One visitor connection: handshake, access check, registration, direct-path wait, control stream, the three
// receive loops beside the control service, close-down. Holds its connection permit until it ends.
template <class Incoming>
boost::asio::awaitable<void> handle_visitor_connection(HostState state, Incoming incoming, vesk::EndpointId host,
                                                       util::TrySemaphore::Permit permit) {
  (void)permit;  // returned when this frame goes, on every path
  const HostTimings& timings = host_timings();
  // Every line below can be set off by a stranger's handshake, so each has a budget.
  util::LogBudgets* const budgets = state.log_budgets.get();
  auto accepted = co_await util::with_timeout(incoming.accept(), timings.handshake);
  if (!accepted) {
    QLOG_WARN_LIMITED(budgets, log::target::peer, "接受访客连接超时");
    co_return;
  }
  if (!*accepted) {
    QLOG_WARN_LIMITED(budgets, log::target::peer, "接受访客连接失败",
                      log::Field{"error", accepted->error().full()});
    co_return;
  }
  auto connection = std::move(**accepted);
  const vesk::EndpointId visitor = connection->remote_id();
  const bool allow_relay_fallback = protocol::alpn_allows_relay_fallback(connection->alpn());

  auto admission = detail::admit_visitor(state, visitor, peer_connection_handle(connection), host, allow_relay_fallback);
  if (admission.decision == AccessDecision::Blocked) {
    QLOG_WARN_LIMITED(budgets, log::target::peer, "访客已被房主列入黑名单，拒绝连接", log::field("visitor", visitor));
    connection->close(0, REASON_BLOCKED);
    co_return;
  }
  if (admission.decision == AccessDecision::NotAllowed) {
    QLOG_WARN_LIMITED(budgets, log::target::peer, "访客不在房主允许名单中，拒绝连接", log::field("visitor", visitor));
    connection->close(0, REASON_NOT_ALLOWED);
    co_return;
  }
  if (admission.over_share) {
    QLOG_WARN_LIMITED(budgets, log::target::peer, "访客连接数已达单个身份的份额，拒绝连接",
                      log::field("visitor", visitor),
                      log::field("connections", state.connection_shares->held(visitor)));
    connection->close(0, REASON_CONNECTION_SHARE);
    co_return;
  }
  ConnectionRegistration& registration = *admission.registration;

  std::optional<std::chrono::steady_clock::duration> limit;
  if (allow_relay_fallback) limit = timings.relay_fallback_wait;
  auto direct = co_await forwarding::wait_for_direct_path(*connection, limit);
  if (!direct) {
    QLOG_WARN_LIMITED(budgets, log::target::peer, "未能建立 P2P 直连，关闭连接", log::field("visitor", visitor),
                      log::Field{"error", direct.error().full()});
    connection->close(0, REASON_DIRECT_PATH);
    co_return;
  }
  registration.direct_ready->store(true);
  auto executor = co_await boost::asio::this_coro::executor;
  forwarding::spawn_path_watcher(executor, connection, allow_relay_fallback, direct->has_value());

  auto control = co_await util::with_timeout(connection->accept_bi(), timings.control_stream);
  if (!control) {
    QLOG_WARN_LIMITED(budgets, log::target::peer, "等待访客控制流超时", log::field("visitor", visitor));
    connection->close(0, REASON_CONTROL_TIMEOUT);
    co_return;
  }
  if (!*control) {
    QLOG_WARN_LIMITED(budgets, log::target::peer, "等待访客控制流失败", log::field("visitor", visitor),
                      log::Field{"error", control->error().full()});
    co_return;
  }

  ConnectionTargets targets = new_connection_targets(state.local_target_host);
  targets.descriptors = state.descriptors;
  HostUdpContext udp = new_host_udp_context(state.udp_session_timeout, state.udp_session_permits);
  udp.session_shares = state.udp_session_shares;
  udp.descriptors = state.descriptors;

  // Streams stay on the connection's thread; datagrams and their sessions spread to another one.
  const boost::asio::any_io_executor udp_executor = util::spread_executor(executor);
  util::AbortableTask loops[] = {
      util::AbortableTask::spawn(executor, tcp_stream_accept_loop(targets, connection)),
      util::AbortableTask::spawn(udp_executor, udp_uni_stream_loop(targets, connection, udp)),
      util::AbortableTask::spawn(udp_executor, udp_datagram_loop(targets, connection, udp)),
  };
  // The outcome is discarded: a failed control service leaves the loops serving the last authorisation.
  (void)co_await serve_control_stream(std::move((**control).send), std::move((**control).recv), state, connection,
                                      targets.authorized_ports, registration.authorized_services);
  for (auto& loop : loops) {
    try {
      co_await loop.join();
    } catch (...) {
      // A loop that ended abnormally is not reported here either.
    }
  }

  mark_connection_closed(udp);
  QLOG_DEBUG(log::target::peer, "访客隧道已关闭", log::field("host", host), log::field("visitor", visitor));
  unregister_connection(registration);
}

// The host's main loop. Never returns success: its only end is the endpoint delivering no further attempt.
template <class Endpoint>
boost::asio::awaitable<util::Result<void>> host_accept_loop(HostState state, std::shared_ptr<Endpoint> endpoint,
                                                            vesk::EndpointId host) {
  const std::size_t limit = host_limits().connections.limit;
  util::TrySemaphore permits(limit);
  util::LogBudgets* const budgets = state.log_budgets.get();
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto incoming = co_await endpoint->accept();
    // A dropped loop ends by its cancellation, never by looking like the endpoint's end.
    co_await detail::throw_if_cancelled();
    if (!incoming) co_return util::Error("Endpoint accept 循环意外结束");
    auto permit = permits.try_acquire();
    if (!permit) {
      QLOG_WARN_LIMITED(budgets, log::target::peer, "房主连接数已满，拒绝新连接", log::field("limit", limit));
      incoming->refuse();
      continue;
    }
    // The visitor's tasks share the thread its connection runs on. Asked before the attempt moves into the task.
    const boost::asio::any_io_executor home = detail::connection_executor(*incoming, executor);
    util::AbortableTask::spawn(home, handle_visitor_connection(state, std::move(*incoming), host, std::move(*permit)))
        .detach();
  }
}

}  // namespace quillet::peer
