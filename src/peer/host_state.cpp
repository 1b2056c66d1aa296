/*
 * Builds the host's shared state from a config and gives tasks short, locked access to it.
 * build_host_state validates the config before it creates the services, access lists and pools.
 * Readers then copy what they need or run a small function under the read lock, while the service
 * list is changed by editing a copy and swapping it in with replace_services. The pools take their
 * rules from the process-wide limits when the state is built, so a later change of those limits
 * doesn't reach them.
 */
#include "peer/host_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "config/service_rules.hpp"
#include "peer/host_descriptors.hpp"
#include "peer/host_registry.hpp"

namespace quillet::peer {

using util::Error;
using util::Result;

std::size_t EndpointIdHash::operator()(const vesk::EndpointId& id) const noexcept {
  // The identity is a public key: its first bytes are as good as any hash of it.
  std::uint64_t h = 0;
  // memcpy reads the bytes without any alignment demand. The result depends on the machine's byte
  // order, so it is fit for tables in memory only. Identities that share these first bytes merely
  // collide; the container still tells them apart by equality.
  std::memcpy(&h, id.bytes().data(), sizeof h);
  return static_cast<std::size_t>(h);
}

std::vector<vesk::EndpointId> sorted_ids(const EndpointIdSet& set) {
  std::vector<vesk::EndpointId> out(set.begin(), set.end());
  // Lower-case hex text compares like the bytes it spells.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
// Constructed on first use, which the language makes thread-safe; later reads and writes through
// the reference have no lock.
HostTimings& timings_storage() {
  static HostTimings timings;
  return timings;
}

HostLimits& limits_storage() {
  static HostLimits limits;
  return limits;
}
}  // namespace

const HostLimits& host_limits() { return limits_storage(); }
void set_host_limits_for_tests(const HostLimits& limits) { limits_storage() = limits; }

// A limit of 1024 keeps 128 back and gives a budget of 896, with 64 guaranteed and 224 in reserve.
// When the limit is at most twice the amount kept, half of it is used instead: 200 gives a budget
// of 100, with 25 guaranteed and 25 in reserve. The branch also keeps limit - kept from wrapping
// on small limits.
ShareRule descriptor_share_rule(std::size_t limit) {
  const std::size_t kept = std::max<std::size_t>(128, limit / 8);
  const std::size_t budget = limit > 2 * kept ? limit - kept : limit / 2;
  return ShareRule{budget, std::min(MAX_TCP_STREAMS_PER_CONNECTION, budget / 4), budget / 4};
}

namespace {
ShareRule process_descriptor_rule() {
  // Without a known limit (a platform that has none for sockets), a budget no host reaches.
  return descriptor_share_rule(descriptor_limit().value_or(std::size_t{1} << 20));
}
}  // namespace

const HostTimings& host_timings() { return timings_storage(); }
void set_host_timings_for_tests(const HostTimings& timings) { timings_storage() = timings; }

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point since) {
  const auto now = std::chrono::steady_clock::now();
  // Without this check a start in the future would give a negative count, which the cast would
  // turn into a huge unsigned value.
  if (now <= since) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms);  // a steady_clock duration in ms always fits
}

// Blocking wins when an identity is on both lists. An empty allow list admits everyone who isn't
// blocked; adding the first identity to it shuts out all others.
AccessDecision access_decision(const AccessLists& lists, const vesk::EndpointId& visitor) {
  if (lists.blocked.contains(visitor)) return AccessDecision::Blocked;
  if (!lists.allowed.empty() && !lists.allowed.contains(visitor)) return AccessDecision::NotAllowed;
  return AccessDecision::Allowed;
}

Result<HostState> build_host_state(const config::HostConfig& config) {
  // Failures return before any shared object is made, so a caller gets either a complete state or
  // an error.
  if (auto r = config::validate_host_config(config); !r) return std::move(r).error();
  auto target = config::parse_local_target_host(config);
  if (!target) return std::move(target).error();
  auto descriptors = config::config_service_descriptors(config);
  if (auto r = config::validate_service_list(descriptors); !r) return std::move(r).error();

  HostServiceList services;
  services.reserve(descriptors.size());
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    // The index pairs each descriptor with its config entry, so the descriptors must keep the
    // order and number of config.services.
    const auto& password = config.services[i].password;
    services.push_back(HostService{descriptors[i], password ? std::make_shared<const std::string>(*password) : nullptr});
  }
  AccessLists lists;
  lists.allowed.insert(config.allowed_visitors.begin(), config.allowed_visitors.end());
  lists.blocked.insert(config.blocked_visitors.begin(), config.blocked_visitors.end());

  HostState state;
  state.udp_session_timeout = std::chrono::seconds(config.udp_session_timeout_secs);
  state.services = std::make_shared<RwLocked<HostServiceList>>(std::move(services));
  state.connections = std::make_shared<RwLocked<ConnectionRegistry>>();
  state.access = std::make_shared<RwLocked<AccessLists>>(std::move(lists));
  // This permit count covers the whole host and stays at MAX_HOST_UDP_SESSIONS even when tests set
  // a smaller pool for udp_session_shares.
  state.udp_session_permits = util::TrySemaphore(MAX_HOST_UDP_SESSIONS);
  state.local_target_host = *target;
  const HostLimits& limits = host_limits();
  state.connection_shares = std::make_shared<IdentityShares>(limits.connections);
  state.udp_session_shares = std::make_shared<IdentityShares>(limits.udp_sessions);
  // A rule set in the limits takes precedence over the one derived from the process limit.
  state.descriptors = std::make_shared<IdentityShares>(limits.descriptors.value_or(process_descriptor_rule()));
  state.password_guard = std::make_shared<PasswordGuard>(limits.passwords);
  state.log_budgets = std::make_shared<util::LogBudgets>(limits.log_lines);
  return state;
}

std::size_t service_count(const HostState& state) {
  return state.services->read([](const HostServiceList& s) { return s.size(); });
}

// The copy doesn't follow later edits. Its entries share the password strings with the live list,
// which works because those strings are const.
HostServiceList services_snapshot(const HostState& state) {
  return state.services->read([](const HostServiceList& s) { return s; });
}

std::vector<protocol::ServiceDescriptor> service_descriptors(const HostState& state) {
  return state.services->read([](const HostServiceList& s) {
    std::vector<protocol::ServiceDescriptor> out;
    out.reserve(s.size());
    for (const auto& svc : s) out.push_back(svc.descriptor);
    return out;
  });
}

// The whole list is replaced, so readers see either the old list or the new one, never a mix.
// Callers that edit a snapshot must take turns, since the later swap overwrites the earlier one.
void replace_services(const HostState& state, HostServiceList services) {
  HostServiceList old = state.services->write([&](HostServiceList& s) { return std::exchange(s, std::move(services)); });
  // `old` is dropped here, outside the lock.
}

// The lists are read anew on each call, so an edit counts from the next check on; a decision
// already returned doesn't change.
AccessDecision check_visitor_access(const SharedAccessLists& access, const vesk::EndpointId& visitor) {
  return access->read([&](const AccessLists& lists) { return access_decision(lists, visitor); });
}

AccessListsSnapshot access_lists_snapshot(const HostState& state) {
  // Both sets are copied in one read section, so they belong to the same moment; the sorting
  // happens after the lock is released.
  AccessLists copy = state.access->read([](const AccessLists& lists) { return lists; });
  return AccessListsSnapshot{sorted_ids(copy.allowed), sorted_ids(copy.blocked)};
}

std::size_t udp_sessions_in_use(const HostState& state) {
  const std::size_t free = state.udp_session_permits.available();
  // With 1000 permits free the answer is 24. The comparison keeps the subtraction from wrapping
  // should more permits be free than the constant.
  return free >= MAX_HOST_UDP_SESSIONS ? 0 : MAX_HOST_UDP_SESSIONS - free;
}

// The port map starts empty, so lookups find nothing until ports are authorised. The null
// descriptor budget is for the caller to fill in if it wants one.
ConnectionTargets new_connection_targets(const boost::asio::ip::address& local_target_host) {
  return ConnectionTargets{std::make_shared<RwLocked<AuthorizedPortMap>>(), local_target_host, nullptr};
}

std::optional<AuthorizedPort> lookup_authorized_port(const AuthorizedPorts& ports, std::uint16_t port) {
  return ports->read([&](const AuthorizedPortMap& map) -> std::optional<AuthorizedPort> {
    auto it = map.find(port);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<PortProtocols> lookup_port_protocols(const AuthorizedPorts& ports, std::uint16_t port) {
  return ports->read([&](const AuthorizedPortMap& map) -> std::optional<PortProtocols> {
    auto it = map.find(port);
    if (it == map.end()) return std::nullopt;
    return PortProtocols{it->second.tcp, it->second.udp};
  });
}

// The context's clock starts here, so now_ms counts from about zero. Both share pointers start
// null and must be set by the caller for the per-identity limits to apply.
HostUdpContext new_host_udp_context(std::chrono::steady_clock::duration idle_timeout,
                                    const util::TrySemaphore& udp_session_permits) {
  auto [sender, first_receiver] = util::Watch<bool>::channel(false);
  // Reply tasks subscribe later; the first receiver is not needed.
  (void)first_receiver;
  return HostUdpContext{std::make_shared<UdpSessionTable>(), udp_session_permits,
                        std::make_shared<util::WatchSender<bool>>(std::move(sender)),
                        std::chrono::steady_clock::now(), idle_timeout, nullptr, nullptr};
}

// Copies of the context share the sender, so marking one marks them all.
void mark_connection_closed(const HostUdpContext& context) {
  // Sent even with no receiver yet: a reply task that subscribes later still reads true.
  context.closed->send(true);
}

namespace {
Error zero_port_error(std::string_view name) { return Error(fmt::format("服务 {} 的端口不能为 0", name)); }
}  // namespace

Result<HostService> build_host_service(std::string name, protocol::ServiceProtocol protocol,
                                       std::uint16_t target_port, std::uint16_t local_port,
                                       std::optional<std::string> password) {
  // The password is checked before the name and the ports, so its error is the one reported when
  // several inputs are bad.
  if (password) {
    if (auto r = config::validate_service_password(*password); !r) return std::move(r).error();
  }
  if (auto r = config::validate_service_name(name); !r) return std::move(r).error();
  if (target_port == 0 || local_port == 0) return zero_port_error(name);
  HostService svc;
  // The name is moved away here, so the checks that quote it must come earlier; the password is
  // moved only after has_value() has been read.
  svc.descriptor = protocol::ServiceDescriptor{std::move(name), protocol, target_port, local_port, password.has_value()};
  if (password) svc.password = std::make_shared<const std::string>(std::move(*password));
  return svc;
}

// Changes only the list it is given, and leaves that list untouched on failure. Names are compared
// exactly, so names that differ in case are distinct.
Result<protocol::ServiceDescriptor> add_service(HostServiceList& services, HostService service) {
  const auto& d = service.descriptor;
  if (auto r = config::validate_service_name(d.name); !r) return std::move(r).error();
  if (d.source_port == 0 || d.local_port == 0) return zero_port_error(d.name);
  // The limit is reported before a repeated name, so a full list says it is full.
  if (services.size() >= config::MAX_SERVICES) {
    return Error(fmt::format("房主服务数量已达到上限 {}", config::MAX_SERVICES));
  }
  for (const auto& existing : services) {
    if (existing.descriptor.name == d.name) return Error(fmt::format("服务已存在: {}", d.name));
  }
  // d refers into service, so the copy must be made before service is moved into the list.
  protocol::ServiceDescriptor out = d;
  services.push_back(std::move(service));
  return out;
}

Result<protocol::ServiceDescriptor> remove_service(HostServiceList& services, std::string_view name) {
  auto it = std::find_if(services.begin(), services.end(),
                         [&](const HostService& s) { return s.descriptor.name == name; });
  if (it == services.end()) return Error(fmt::format("服务不存在: {}", name));
  // Copied first, because erase invalidates the iterator.
  protocol::ServiceDescriptor out = it->descriptor;
  services.erase(it);
  return out;
}

config::ServiceConfig host_service_to_config(const HostService& service) {
  const auto& d = service.descriptor;
  config::ServiceConfig out;
  out.name = d.name;
  out.protocol = d.protocol;
  out.source_port = d.source_port;
  out.local_port = d.local_port;
  // A service without a password leaves the field unset; otherwise the config receives its own
  // copy of the text.
  if (service.password) out.password = *service.password;
  return out;
}

}  // namespace quillet::peer
