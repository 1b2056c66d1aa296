// Which services the visitor maps to which local ports, and the running listeners that serve them.
//
// Selection turns the host's catalogue and the user's choices into checked records (attachments for the console,
// mapping requests and credentials for the normal mode). Reconciliation brings the running listeners in line with a
// list of requests, stopping every stale listener completely before any new one starts.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connections/session.hpp"
#include "connections/udp_sessions.hpp"
#include "protocol/protocol.hpp"
#include "util/error.hpp"
#include "util/task.hpp"
#include "util/watch.hpp"
#include "vesk/identity.hpp"

namespace quillet::peer {

using PortOverrides = std::unordered_map<std::string, std::uint16_t>;
using PasswordMap = std::unordered_map<std::string, std::string>;

struct Attachment {
  protocol::ServiceDescriptor descriptor;
  std::string password;         // empty when the service needs none
  std::uint16_t local_port = 0;  // the effective port, never 0
  friend bool operator==(const Attachment&, const Attachment&) = default;
};
// Ordered by the names' bytes.
using Attachments = std::map<std::string, Attachment>;

struct MappingRequest {
  std::string name;
  vesk::EndpointId host_id;
  std::uint16_t target_port = 0;
  std::uint16_t local_port = 0;
  protocol::ServiceProtocol protocol = protocol::ServiceProtocol::Tcp;
  friend bool operator==(const MappingRequest&, const MappingRequest&) = default;
};

enum class MappingKind { Tcp, Udp };

struct LocalMapping {
  MappingKind kind = MappingKind::Tcp;
  std::uint16_t local_port = 0;
  vesk::EndpointId host_id;
  std::uint16_t target_port = 0;
  friend bool operator==(const LocalMapping&, const LocalMapping&) = default;
};

struct MappingKey {
  std::uint16_t local_port = 0;
  MappingKind kind = MappingKind::Tcp;
  friend auto operator<=>(const MappingKey&, const MappingKey&) = default;
};
struct MappingKeyHash {
  std::size_t operator()(const MappingKey& k) const {
    return (std::size_t{k.local_port} << 1) | (k.kind == MappingKind::Udp ? 1U : 0U);
  }
};
using MappingPlan = std::map<MappingKey, LocalMapping>;

struct RunningMapping {
  util::AbortableTask task;
  util::WatchSender<bool> stop;
  LocalMapping mapping;
};

// Starts the listener of one mapping and returns its task; the default starts the real TCP and UDP listeners.
using MappingSpawner = std::function<util::AbortableTask(const LocalMapping& mapping,
                                                         const connections::VisitorSession& session,
                                                         const connections::UdpSessionTable& udp_sessions,
                                                         util::WatchReceiver<bool> stop)>;
MappingSpawner default_mapping_spawner();

// The running mappings of one run. Owned by one task (the run's or the console's), never locked.
struct MappingRegistry {
  vesk::EndpointId own_id;
  std::unordered_map<MappingKey, RunningMapping, MappingKeyHash> mappings;
  connections::VisitorSession session;
  connections::UdpSessionTable udp_sessions;
  MappingSpawner spawn = default_mapping_spawner();

  MappingRegistry(vesk::EndpointId own, connections::VisitorSession s, connections::UdpSessionTable table)
      : own_id(own), session(std::move(s)), udp_sessions(std::move(table)) {}
};

util::Result<Attachment> check_attach(const protocol::ServiceDescriptor& descriptor,
                                      std::optional<std::uint16_t> local_port, std::string password);
util::Result<void> check_local_port_conflicts(const std::vector<MappingRequest>& requests);
util::Result<Attachments> attach_with_overrides(const std::vector<std::string>& names, const PortOverrides& overrides,
                                                const std::vector<protocol::ServiceDescriptor>& catalogue,
                                                const PasswordMap& passwords, const vesk::EndpointId& host);

struct Selection {
  std::vector<MappingRequest> requests;
  std::vector<protocol::ServiceCredential> credentials;
};
util::Result<Selection> select_services(const std::vector<std::string>& names, const PortOverrides& overrides,
                                        const vesk::EndpointId& host,
                                        const std::vector<protocol::ServiceDescriptor>& catalogue,
                                        const PasswordMap& passwords);

std::vector<MappingRequest> mapping_requests(const Attachments& attachments, const vesk::EndpointId& host);
std::vector<protocol::ServiceCredential> attachment_credentials(const Attachments& attachments);

// Port, then name bytes, then the host's identity text.
bool compare_port_name_endpoint(const MappingRequest& a, const MappingRequest& b);
MappingPlan plan_local_mappings(const std::vector<MappingRequest>& requests, const vesk::EndpointId& own_id);

boost::asio::awaitable<void> sync_local_mappings(const std::vector<MappingRequest>& requests,
                                                 MappingRegistry& registry);

}  // namespace quillet::peer
