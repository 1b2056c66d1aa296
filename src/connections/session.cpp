#include "connections/session.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connections/log_target.hpp"
#include "connections/receive_loops.hpp"
#include "util/log.hpp"
#include "util/timeout.hpp"

namespace quillet::connections {

namespace asio = boost::asio;
namespace target = log::target;

HostConnection::HostConnection(TunnelLinkPtr link, LinkBiStream control)
    : connection_(std::move(link)), control_{std::move(control.send), std::move(control.recv)} {}

asio::awaitable<HostConnection::ControlLock> HostConnection::lock_control() {
  util::AsyncMutex::Guard guard = co_await control_mutex_.lock();
  co_return ControlLock(std::move(guard), &control_);
}

VisitorSession::Shared::Shared(asio::any_io_executor ex, HostDialerPtr ep, HostPeerAddr addr, UdpSessionTable table,
                               CredentialList credentials)
    : executor(std::move(ex)),
      endpoint(std::move(ep)),
      host_relay_url(addr.relay_url),
      udp_sessions(std::move(table)),
      host_addr(std::move(addr)),
      authorized_credentials(std::make_shared<const CredentialList>(std::move(credentials))),
      status(util::Watch<bool>::channel(false).first),
      refusals(util::Watch<CredentialRefusals>::channel({}).first) {}

VisitorSession new_visitor_session(asio::any_io_executor executor, HostDialerPtr endpoint, HostPeerAddr host_addr,
                                   UdpSessionTable udp_sessions, CredentialList credentials,
                                   bool allow_relay_fallback) {
  VisitorSession session;
  session.host_id = host_addr.id;
  session.allow_relay_fallback = allow_relay_fallback;
  session.shared = std::make_shared<VisitorSession::Shared>(std::move(executor), std::move(endpoint),
                                                            std::move(host_addr), std::move(udp_sessions),
                                                            std::move(credentials));
  return session;
}

HostConnectionPtr current_connection(const VisitorSession& session) {
  util::Lock lock(session.shared->current_mutex);
  HostConnectionPtr c = session.shared->current;
  if (c && c->active.load()) return c;
  return nullptr;
}

HostPeerAddr host_addr_snapshot(const VisitorSession& session) {
  util::Lock lock(session.shared->host_addr_mutex);
  return session.shared->host_addr;
}

CredentialListPtr authorized_credentials(const VisitorSession& session) {
  util::Lock lock(session.shared->credentials_mutex);
  return session.shared->authorized_credentials;
}

void store_authorized_credentials(const VisitorSession& session, CredentialList credentials) {
  auto list = std::make_shared<const CredentialList>(std::move(credentials));
  util::Lock lock(session.shared->credentials_mutex);
  session.shared->authorized_credentials = std::move(list);
}

void remember_direct_addr(const VisitorSession& session, const asio::ip::udp::endpoint& addr) {
  HostPeerAddr peer{session.host_id, session.shared->host_relay_url, addr};
  {
    util::Lock lock(session.shared->host_addr_mutex);
    session.shared->host_addr = std::move(peer);
  }
  util::Lock lock(session.shared->direct_addr_mutex);
  session.shared->direct_addr = addr;
}

std::optional<asio::ip::udp::endpoint> saved_direct_addr(const VisitorSession& session) {
  util::Lock lock(session.shared->direct_addr_mutex);
  return session.shared->direct_addr;
}

forwarding::ConnectionMode current_connection_mode(const VisitorSession& session) {
  HostConnectionPtr c = current_connection(session);
  if (!c) return forwarding::ConnectionMode::Undetermined;
  return forwarding::connection_mode_of(c->connection()->path_snapshot());
}

util::WatchReceiver<bool> subscribe_status(const VisitorSession& session) { return session.shared->status.subscribe(); }

std::uint64_t report_refusal(const VisitorSession& session, std::string message) {
  std::uint64_t count = 0;
  session.shared->refusals.send_if_modified([&](CredentialRefusals& r) {
    count = ++r.refused;
    r.message = std::move(message);
    return true;
  });
  return count;
}

void answer_refusals(const VisitorSession& session, std::uint64_t count) {
  session.shared->refusals.send_if_modified([&](CredentialRefusals& r) {
    if (r.answered >= count) return false;
    r.answered = count;
    return true;
  });
}

CredentialRefusals credential_refusals(const VisitorSession& session) { return *session.shared->refusals.borrow(); }

util::WatchReceiver<CredentialRefusals> own_refusals(const VisitorSession& session) {
  session.shared->refusals_owned.store(true);
  return session.shared->refusals.subscribe();
}

std::uint64_t report_granted(const VisitorSession& session, std::vector<protocol::ServiceDescriptor> services) {
  std::uint64_t count = 0;
  session.shared->refusals.send_if_modified([&](CredentialRefusals& r) {
    if (r.services == services) return false;
    count = ++r.granted;
    r.services = std::move(services);
    return true;
  });
  return count;
}

void follow_grants(const VisitorSession& session, std::uint64_t count) {
  session.shared->refusals.send_if_modified([&](CredentialRefusals& r) {
    if (r.followed >= count) return false;
    r.followed = count;
    return true;
  });
}

namespace {

template <class Done>
asio::awaitable<bool> wait_owner(const VisitorSession& session, Done done,
                                 std::chrono::steady_clock::duration limit) {
  if (!session.shared->refusals_owned.load()) co_return false;
  auto receiver = session.shared->refusals.subscribe();
  auto waited = co_await util::with_timeout(receiver.wait_for(done), limit);
  co_return waited && *waited;
}

}  // namespace

asio::awaitable<bool> wait_refusal_answered(const VisitorSession& session, std::uint64_t count,
                                            std::chrono::steady_clock::duration limit) {
  co_return co_await wait_owner(
      session, [count](const CredentialRefusals& r) { return r.answered >= count; }, limit);
}

asio::awaitable<bool> wait_grant_followed(const VisitorSession& session, std::uint64_t count,
                                          std::chrono::steady_clock::duration limit) {
  co_return co_await wait_owner(
      session, [count](const CredentialRefusals& r) { return r.followed >= count; }, limit);
}

void invalidate_connection(const VisitorSession& session, const HostConnectionPtr& connection) {
  if (!connection || !connection->active.exchange(false)) return;
  connection->connection()->close(0, "connection invalidated");
  bool cleared = false;
  {
    util::Lock lock(session.shared->current_mutex);
    if (session.shared->current == connection) {
      session.shared->current.reset();
      cleared = true;
    }
  }
  if (cleared) session.shared->status.send(true);
}

namespace {

// The host's own reason for a close before the direct path, as the innermost cause: a visitor the host refuses
// (blocked, not allowed, evicted while it waited) would otherwise only learn that the connection closed.
util::Error with_host_close_reason(util::Error error, const TunnelLink& link) {
  const std::optional<vesk::CloseReason> closed = link.close_reason();
  if (!closed || closed->kind != vesk::CloseReason::Kind::ApplicationClosed || closed->reason.empty()) return error;
  const std::vector<std::string> chain = error.chain();
  util::Error out(closed->reason);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) out = util::Error(*it, std::move(out));
  return out;
}

// Steps 5 to 15 of a connect, with the connect lock held by the caller.
asio::awaitable<util::Result<HostConnectionPtr>> connect_locked(const VisitorSession& session) {
  const std::string host_text = session.host_id.to_string();
  if (auto saved = saved_direct_addr(session)) {
    QLOG_INFO(target::connections, "尝试使用已保存的 P2P 直连地址重连", log::Field{"host", host_text},
              log::Field{"direct_addr", forwarding::format_addr(*saved)});
  } else {
    QLOG_INFO(target::connections, "通过 Relay 发起会合，等待 P2P 直连", log::Field{"host", host_text});
  }
  std::string alpn(session.allow_relay_fallback ? protocol::TUNNEL_ALPN_RELAY_FALLBACK : protocol::TUNNEL_ALPN);

  const HostPeerAddr peer = host_addr_snapshot(session);
  // Dialled from the session's thread, the connection shares it with the tasks that serve it.
  auto dialled = co_await util::with_timeout(
      util::run_placed(session.executor(), session.shared->endpoint->connect(peer, std::move(alpn))),
      HOST_CONNECT_TIMEOUT);
  if (!dialled) co_return util::Error(fmt::format("连接房主 {} 超时", host_text));
  if (!dialled->ok()) co_return std::move(*dialled).error();
  TunnelLinkPtr link = std::move(**dialled);

  std::optional<std::chrono::steady_clock::duration> limit;
  if (session.allow_relay_fallback) limit = forwarding::RELAY_FALLBACK_WAIT;
  auto direct = co_await forwarding::wait_for_direct_path(*link, limit);
  if (!direct) {
    util::Error cause = with_host_close_reason(std::move(direct).error(), *link);
    link->close(0, "direct path required");
    co_return util::Error("房主直连建立失败", std::move(cause));
  }
  if (*direct) remember_direct_addr(session, **direct);
  forwarding::spawn_path_watcher(session.executor(), link, session.allow_relay_fallback, direct->has_value());

  auto control = co_await util::with_timeout(link->open_bi(), CONTROL_OPEN_TIMEOUT);
  if (!control) co_return util::Error("打开控制流超时");
  if (!control->ok()) co_return std::move(*control).error();

  auto connection = std::make_shared<HostConnection>(std::move(link), std::move(**control));
  {
    util::Lock lock(session.shared->current_mutex);
    session.shared->current = connection;
  }
  session.shared->status.send(false);
  spawn_connection_loops(session, connection);
  co_return connection;
}

}  // namespace

asio::awaitable<util::Result<HostConnectionPtr>> connect_to_host(const VisitorSession& session,
                                                                 const vesk::EndpointId& target) {
  if (target != session.host_id) {
    co_return util::Error(fmt::format("当前访客会话只允许连接邀请中的房主 {}", session.host_id.to_string()));
  }
  if (HostConnectionPtr c = current_connection(session)) co_return c;
  // Keeps the session alive while this task waits, whatever its caller does with its copy.
  VisitorSession self = session;
  util::AsyncMutex::Guard guard = co_await self.shared->connect_lock.lock();
  if (HostConnectionPtr c = current_connection(self)) co_return c;
  co_return co_await connect_locked(self);
}

}  // namespace quillet::connections
