// The host's running state: services, access lists, the registry of visitor connections, the host-wide UDP session
// limit, and the small per-connection records the connection task hands to its loops.
//
// Copies of a HostState share everything behind their locks; only the idle time and the target address are plain
// values. The read/write locks are of the blocking kind and are held only for short synchronous sections, never
// across an await.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config/host_config.hpp"
#include "forwarding/path_policy.hpp"
#include "peer/host_password_guard.hpp"
#include "peer/host_share.hpp"
#include "protocol/protocol.hpp"
#include "util/async_mutex.hpp"
#include "util/thread_annotations.hpp"
#include "util/error.hpp"
#include "util/log_budget.hpp"
#include "util/semaphore.hpp"
#include "util/watch.hpp"
#include "vesk/identity.hpp"

namespace quillet::peer {

// A value behind a blocking read/write lock, shared through a shared_ptr.
template <class T>
struct RwLocked {
  RwLocked() = default;
  explicit RwLocked(T v) : value(std::move(v)) {}
  mutable util::SharedMutex mutex;
  T value GUARDED_BY(mutex);

  template <class F>
  auto read(F&& f) const {
    util::SharedLock lock(mutex);
    return std::forward<F>(f)(static_cast<const T&>(value));
  }
  template <class F>
  auto write(F&& f) {
    util::WriteLock lock(mutex);
    return std::forward<F>(f)(value);
  }
};

struct EndpointIdHash {
  std::size_t operator()(const vesk::EndpointId& id) const noexcept;
};
using EndpointIdSet = std::unordered_set<vesk::EndpointId, EndpointIdHash>;

// Sorted bytewise by text form (which for lower-case hex is the byte order).
std::vector<vesk::EndpointId> sorted_ids(const EndpointIdSet& set);

// ---- Fixed limits ---------------------------------------------------------------------------------------------

inline constexpr std::size_t MAX_HOST_CONNECTIONS = 1024;
inline constexpr std::size_t MAX_TCP_STREAMS_PER_CONNECTION = 64;
inline constexpr std::size_t MAX_HOST_UDP_SESSIONS = 1024;
inline constexpr std::size_t MAX_UDP_SESSIONS_PER_CONNECTION = 128;
inline constexpr std::size_t MAX_AUTHORIZED_SERVICES = 64;

// The host's time limits. They are constants of the program; the struct exists so that tests can shorten them
// (set_host_timings_for_tests) instead of waiting out 15 or 30 real seconds.
struct HostTimings {
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(15);
  std::chrono::steady_clock::duration control_stream = std::chrono::seconds(15);
  std::chrono::steady_clock::duration first_request = std::chrono::seconds(15);
  std::chrono::steady_clock::duration relay_fallback_wait = forwarding::RELAY_FALLBACK_WAIT;
  std::chrono::steady_clock::duration tcp_header = std::chrono::seconds(10);
  std::chrono::steady_clock::duration tcp_connect = std::chrono::seconds(10);
  std::chrono::steady_clock::duration udp_fallback_read = std::chrono::seconds(30);
  std::chrono::steady_clock::duration udp_recv_error_pause = std::chrono::milliseconds(50);
};
const HostTimings& host_timings();
// Only before any host task runs (tests).
void set_host_timings_for_tests(const HostTimings& timings);

// The fair-share rules of the host's pools (host_share.hpp). A legitimate visitor keeps one connection, and one
// connection's full UDP table is always within a share; one key alone can hold three quarters of a pool. Constants
// of the program; tests may set small pools (set_host_limits_for_tests) instead of opening a thousand connections.
struct HostLimits {
  ShareRule connections{MAX_HOST_CONNECTIONS, 8, MAX_HOST_CONNECTIONS / 4};
  ShareRule udp_sessions{MAX_HOST_UDP_SESSIONS, MAX_UDP_SESSIONS_PER_CONNECTION, MAX_HOST_UDP_SESSIONS / 4};
  std::optional<ShareRule> descriptors;  // nothing: from the process's descriptor limit
  PasswordGuardRule passwords;
  util::LogBudgetRule log_lines;  // of each line a stranger can set off, such as a refused connection
};
const HostLimits& host_limits();
// Only before any host state is built (tests).
void set_host_limits_for_tests(const HostLimits& limits);

// The descriptors visitors' local sockets may use under a process limit of `limit`: the rest stays for the
// endpoint, the event loops, the console and its file edits. One connection's streams are always within a share.
ShareRule descriptor_share_rule(std::size_t limit);

// A local socket refused because the host's descriptors, or the visitor identity's share of them, are used up.
inline constexpr std::string_view DESCRIPTORS_EXHAUSTED = "房主可用的文件描述符不足";
// A new UDP session refused because the visitor identity holds its share of the host's sessions.
inline constexpr std::string_view UDP_SESSION_SHARE_EXHAUSTED = "访客身份的 UDP 会话已达其份额";

// Whole milliseconds since `since` on the monotonic clock; 0 when `since` lies in the future, saturating.
std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point since);

// ---- Services -------------------------------------------------------------------------------------------------

struct HostService {
  protocol::ServiceDescriptor descriptor;
  std::shared_ptr<const std::string> password;  // null: the service needs none; shared by copies of the list
};
using HostServiceList = std::vector<HostService>;

// ---- Access lists ---------------------------------------------------------------------------------------------

struct AccessLists {
  EndpointIdSet allowed;
  EndpointIdSet blocked;
};
enum class AccessDecision { Allowed, Blocked, NotAllowed };
using SharedAccessLists = std::shared_ptr<RwLocked<AccessLists>>;

// The rule itself, on lists the caller has already locked or copied.
AccessDecision access_decision(const AccessLists& lists, const vesk::EndpointId& visitor);

// ---- Per-connection authorisation -----------------------------------------------------------------------------

struct AuthorizedPort {
  std::set<std::string> service_names;  // bytewise order
  bool tcp = false;
  bool udp = false;
  friend bool operator==(const AuthorizedPort&, const AuthorizedPort&) = default;
};
using AuthorizedPortMap = std::unordered_map<std::uint16_t, AuthorizedPort>;
using AuthorizedPorts = std::shared_ptr<RwLocked<AuthorizedPortMap>>;

// The names of the services a connection is authorised for; shared by the registry entry and the connection task.
using AuthorizedServices = std::shared_ptr<RwLocked<std::set<std::string>>>;

struct ConnectionTargets {
  AuthorizedPorts authorized_ports;
  boost::asio::ip::address local_target_host;
  SharedIdentityShares descriptors;  // each stream's local socket holds one; none: no budget
};

// ---- Host UDP sessions ----------------------------------------------------------------------------------------

struct HostUdpSession {
  HostUdpSession(boost::asio::ip::udp::socket s, util::TrySemaphore::Permit p, std::uint64_t now_ms)
      : socket(std::move(s)), fd(socket.native_handle()), permit(std::move(p)), last_activity_ms(now_ms) {}
  HostUdpSession(const HostUdpSession&) = delete;
  HostUdpSession& operator=(const HostUdpSession&) = delete;

  // Only ever raised, so concurrent refreshes by the dispatcher and the reply task never move it back.
  void touch(std::uint64_t now_ms) {
    std::uint64_t cur = last_activity_ms.load(std::memory_order_relaxed);
    while (cur < now_ms && !last_activity_ms.compare_exchange_weak(cur, now_ms, std::memory_order_relaxed)) {
    }
  }

  // The visitor identity's share of the host's sessions and of its descriptors, when the context keeps them.
  // Declared before the socket, so they are returned only once it is closed.
  std::optional<IdentityShares::Unit> share;
  std::optional<IdentityShares::Unit> descriptor;
  // Bound to (local_target_host, 0) and connected to the service. The reply task is the only one that receives on
  // it; senders write through the descriptor directly (send_on_session), which is safe beside a pending receive.
  boost::asio::ip::udp::socket socket;
  const boost::asio::ip::udp::socket::native_handle_type fd;
  util::TrySemaphore::Permit permit;
  std::atomic<std::uint64_t> last_activity_ms;
};
using HostUdpSessionPtr = std::shared_ptr<HostUdpSession>;

struct UdpSessionKey {
  std::uint32_t slot_id = 0;
  std::uint16_t target_port = 0;
  friend bool operator==(const UdpSessionKey&, const UdpSessionKey&) = default;
};
struct UdpSessionKeyHash {
  std::size_t operator()(const UdpSessionKey& k) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{k.slot_id} << 16) | k.target_port);
  }
};

struct UdpSessionTable {
  util::AsyncMutex mutex;
  std::unordered_map<UdpSessionKey, HostUdpSessionPtr, UdpSessionKeyHash> map;  // guarded by mutex
};

struct HostUdpContext {
  std::shared_ptr<UdpSessionTable> sessions;
  util::TrySemaphore udp_session_permits;  // copies share the host's count
  std::shared_ptr<util::WatchSender<bool>> closed;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::duration idle_timeout{};
  SharedIdentityShares session_shares;  // none: no per-identity share
  SharedIdentityShares descriptors;     // none: no budget

  // The context's millisecond clock.
  std::uint64_t now_ms() const { return elapsed_millis(created); }
};

// ---- The state ------------------------------------------------------------------------------------------------

struct ConnectionRegistry;
using SharedRegistry = std::shared_ptr<RwLocked<ConnectionRegistry>>;

struct HostState {
  std::chrono::seconds udp_session_timeout{config::DEFAULT_UDP_SESSION_TIMEOUT_SECS};
  std::shared_ptr<RwLocked<HostServiceList>> services;
  SharedRegistry connections;
  SharedAccessLists access;
  util::TrySemaphore udp_session_permits{MAX_HOST_UDP_SESSIONS};
  boost::asio::ip::address local_target_host;
  // Shared by every visitor connection, none in a state built by hand (no shares, no guard).
  SharedIdentityShares connection_shares;
  SharedIdentityShares udp_session_shares;
  SharedIdentityShares descriptors;
  std::shared_ptr<PasswordGuard> password_guard;
  std::shared_ptr<util::LogBudgets> log_budgets;  // none: every line is written
};

util::Result<HostState> build_host_state(const config::HostConfig& config);

std::size_t service_count(const HostState& state);
HostServiceList services_snapshot(const HostState& state);
std::vector<protocol::ServiceDescriptor> service_descriptors(const HostState& state);
void replace_services(const HostState& state, HostServiceList services);

AccessDecision check_visitor_access(const SharedAccessLists& access, const vesk::EndpointId& visitor);

struct AccessListsSnapshot {
  std::vector<vesk::EndpointId> allowed;  // sorted
  std::vector<vesk::EndpointId> blocked;  // sorted
};
AccessListsSnapshot access_lists_snapshot(const HostState& state);

// Host UDP sessions in use: the permits missing from the host's semaphore.
std::size_t udp_sessions_in_use(const HostState& state);

// ---- Per-connection records -----------------------------------------------------------------------------------

ConnectionTargets new_connection_targets(const boost::asio::ip::address& local_target_host);
// A copy, so no lock is held while the stream or packet is handled.
std::optional<AuthorizedPort> lookup_authorized_port(const AuthorizedPorts& ports, std::uint16_t port);
// The same answer without the service names, which are not copied: the check made for every UDP packet.
struct PortProtocols {
  bool tcp = false;
  bool udp = false;
};
std::optional<PortProtocols> lookup_port_protocols(const AuthorizedPorts& ports, std::uint16_t port);

HostUdpContext new_host_udp_context(std::chrono::steady_clock::duration idle_timeout,
                                    const util::TrySemaphore& udp_session_permits);
void mark_connection_closed(const HostUdpContext& context);

// ---- The console's service-list edits (on a copy of the list) -------------------------------------------------

util::Result<HostService> build_host_service(std::string name, protocol::ServiceProtocol protocol,
                                             std::uint16_t target_port, std::uint16_t local_port,
                                             std::optional<std::string> password);
util::Result<protocol::ServiceDescriptor> add_service(HostServiceList& services, HostService service);
util::Result<protocol::ServiceDescriptor> remove_service(HostServiceList& services, std::string_view name);
config::ServiceConfig host_service_to_config(const HostService& service);

}  // namespace quillet::peer
