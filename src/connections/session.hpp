// The state of one visitor run towards its one host: the connection in use, how to reach the host, the credentials
// of the last accepted authorisation, and the lock that lets only one connect run at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connections/tunnel_link.hpp"
#include "connections/udp_sessions.hpp"
#include "forwarding/path_policy.hpp"
#include "protocol/protocol.hpp"
#include "util/async_mutex.hpp"
#include "util/error.hpp"
#include "util/log_budget.hpp"
#include "util/thread_annotations.hpp"
#include "util/watch.hpp"
#include "vesk/identity.hpp"

namespace quillet::connections {

// Limits of the steps of one connect.
inline constexpr std::chrono::seconds HOST_CONNECT_TIMEOUT{15};
inline constexpr std::chrono::seconds CONTROL_OPEN_TIMEOUT{15};

// The first bidirectional stream of a connection. Only the holder of its HostConnection's control lock touches it.
struct ControlStream {
  LinkSendStream send;
  LinkRecvStream recv;
  // An exchange on it did not complete (failed, timed out or was abandoned): a late answer may still be on its way,
  // so the next request could read it as its own. Nothing is sent on such a stream again.
  bool unusable = false;
};

// One QUIC connection to the host with its control stream and two flags. Held through shared handles; identity
// tells two apart.
class HostConnection {
 public:
  HostConnection(TunnelLinkPtr link, LinkBiStream control);

  const TunnelLinkPtr& connection() const { return connection_; }

  // The control stream for one whole exchange; waiting for it has no time limit and may be cancelled.
  class ControlLock {
   public:
    ControlStream& stream() { return *stream_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class HostConnection;
    ControlLock(util::AsyncMutex::Guard guard, ControlStream* stream) : guard_(std::move(guard)), stream_(stream) {}
    util::AsyncMutex::Guard guard_;
    ControlStream* stream_;
  };
  boost::asio::awaitable<ControlLock> lock_control();

  std::atomic<bool> active{true};       // false once invalidated
  std::atomic<bool> authorized{false};  // the stored credentials were accepted on this connection

 private:
  TunnelLinkPtr connection_;
  util::AsyncMutex control_mutex_;
  ControlStream control_;  // guarded by control_mutex_
};
using HostConnectionPtr = std::shared_ptr<HostConnection>;

using CredentialList = std::vector<protocol::ServiceCredential>;
using CredentialListPtr = std::shared_ptr<const CredentialList>;

// The host's refusals of the credentials the visitor sent, and how far the task that owns the selection has
// answered them (by dropping what the host no longer offers and authorising the rest). Also the services the host
// listed when it last accepted them, which show a service whose fields changed while its name still passes.
struct CredentialRefusals {
  std::uint64_t refused = 0;   // refusals reported so far
  std::uint64_t answered = 0;  // the count of `refused` that the owner has dealt with
  std::string message;         // the host's message of the latest refusal
  std::uint64_t granted = 0;   // acceptances reported so far whose services differed from the one before
  std::uint64_t followed = 0;  // the count of `granted` that the owner has held its selection against
  std::vector<protocol::ServiceDescriptor> services;  // the services of the latest acceptance
  friend bool operator==(const CredentialRefusals&, const CredentialRefusals&) = default;
  bool pending() const { return refused > answered || granted > followed; }
};

// Shared by every task of a run. A copy shares everything except `host_id` and `allow_relay_fallback`, which never
// change.
class VisitorSession {
 public:
  vesk::EndpointId host_id;
  bool allow_relay_fallback = false;

  struct Shared {
    boost::asio::any_io_executor executor;  // where the session's own tasks run
    HostDialerPtr endpoint;
    std::optional<vesk::RelayUrl> host_relay_url;
    UdpSessionTable udp_sessions;

    util::Mutex host_addr_mutex;
    HostPeerAddr host_addr GUARDED_BY(host_addr_mutex);
    util::Mutex direct_addr_mutex;
    std::optional<boost::asio::ip::udp::endpoint> direct_addr GUARDED_BY(direct_addr_mutex);
    util::Mutex credentials_mutex;
    CredentialListPtr authorized_credentials GUARDED_BY(credentials_mutex);
    util::Mutex current_mutex;
    HostConnectionPtr current GUARDED_BY(current_mutex);

    // True: the connection in use was lost. The session itself holds no receiver.
    util::WatchSender<bool> status;
    util::AsyncMutex connect_lock;
    // Whoever sends credentials reports a refusal here; the owner of the selection, when there is one, subscribes.
    util::WatchSender<CredentialRefusals> refusals;
    std::atomic<bool> refusals_owned{false};  // a task answers the refusals (see own_refusals)
    // Of the lines a host can set off once per stream or packet it sends.
    std::shared_ptr<util::LogBudgets> log_budgets = std::make_shared<util::LogBudgets>();

    Shared(boost::asio::any_io_executor ex, HostDialerPtr ep, HostPeerAddr addr, UdpSessionTable table,
           CredentialList credentials);
  };
  std::shared_ptr<Shared> shared;

  const UdpSessionTable& udp_sessions() const { return shared->udp_sessions; }
  const boost::asio::any_io_executor& executor() const { return shared->executor; }
};

// `executor` runs the session's detached tasks (path watchers, receive loops).
VisitorSession new_visitor_session(boost::asio::any_io_executor executor, HostDialerPtr endpoint,
                                   HostPeerAddr host_addr, UdpSessionTable udp_sessions,
                                   CredentialList credentials, bool allow_relay_fallback);

// The connection in use, or a new one made under the connect lock (concurrent callers share the first one's).
boost::asio::awaitable<util::Result<HostConnectionPtr>> connect_to_host(const VisitorSession& session,
                                                                        const vesk::EndpointId& target);

// Retires a connection exactly once: closes it and, only while it is still the one in use, forgets it and signals
// the loss.
void invalidate_connection(const VisitorSession& session, const HostConnectionPtr& connection);

HostConnectionPtr current_connection(const VisitorSession& session);
HostPeerAddr host_addr_snapshot(const VisitorSession& session);
CredentialListPtr authorized_credentials(const VisitorSession& session);
void store_authorized_credentials(const VisitorSession& session, CredentialList credentials);
void remember_direct_addr(const VisitorSession& session, const boost::asio::ip::udp::endpoint& addr);
std::optional<boost::asio::ip::udp::endpoint> saved_direct_addr(const VisitorSession& session);
forwarding::ConnectionMode current_connection_mode(const VisitorSession& session);
// A receiver of the loss signal; it counts the value in force as seen.
util::WatchReceiver<bool> subscribe_status(const VisitorSession& session);

// Counts one refusal by the host with its message; returns the new count.
std::uint64_t report_refusal(const VisitorSession& session, std::string message);
// For the owner of the selection: it has dealt with every refusal up to `count`.
void answer_refusals(const VisitorSession& session, std::uint64_t count);
CredentialRefusals credential_refusals(const VisitorSession& session);
// Records the services the host listed when it accepted the credentials; the new count of `granted`, or 0 when
// they are the ones it listed before.
std::uint64_t report_granted(const VisitorSession& session, std::vector<protocol::ServiceDescriptor> services);
// For the owner of the selection: it has held its selection against every acceptance up to `count`.
void follow_grants(const VisitorSession& session, std::uint64_t count);
// Makes the caller the one task that answers refusals, for the rest of the run; its receiver of them.
util::WatchReceiver<CredentialRefusals> own_refusals(const VisitorSession& session);
// Waits until the refusal `count` has been answered, at most `limit`; false at once when no task answers
// refusals, or when the time ran out.
boost::asio::awaitable<bool> wait_refusal_answered(const VisitorSession& session, std::uint64_t count,
                                                   std::chrono::steady_clock::duration limit);
// The same for the acceptance `count`.
boost::asio::awaitable<bool> wait_grant_followed(const VisitorSession& session, std::uint64_t count,
                                                 std::chrono::steady_clock::duration limit);

}  // namespace quillet::connections
