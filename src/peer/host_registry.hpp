// The registry of admitted visitor connections: connection IDs for the console, and the evictions.
//
// Lock order: the access lists before the registry (admission holds the access read lock while it registers), and
// the registry before an entry's name set. Evictions collect under the read lock, remove under a later write lock,
// and log and close only after the lock is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forwarding/path_policy.hpp"
#include "peer/host_state.hpp"
#include "vesk/identity.hpp"

namespace quillet::peer {

// What the registry needs of a visitor connection: closing it and reading its path mode. The connection types
// themselves stay concrete everywhere else; this small seam keeps the registry and the console free of them.
class PeerConnection {
 public:
  virtual ~PeerConnection() = default;
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  virtual forwarding::ConnectionMode mode() const = 0;
};

template <class Conn>
class PeerConnectionOf final : public PeerConnection {
 public:
  explicit PeerConnectionOf(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  void close(std::uint64_t code, std::string_view reason) override { conn_->close(code, reason); }
  forwarding::ConnectionMode mode() const override { return forwarding::connection_mode(*conn_); }

 private:
  std::shared_ptr<Conn> conn_;
};

template <class Conn>
std::shared_ptr<PeerConnection> peer_connection_handle(std::shared_ptr<Conn> conn) {
  return std::make_shared<PeerConnectionOf<Conn>>(std::move(conn));
}

struct ConnectionEntry {
  std::shared_ptr<PeerConnection> connection;
  AuthorizedServices authorized_services;
  std::shared_ptr<std::atomic<bool>> direct_ready;
  vesk::EndpointId visitor;
};

struct ConnectionRegistry {
  std::uint64_t next_id = 0;  // the last ID handed out
  std::map<std::uint64_t, ConnectionEntry> entries;
};

// The connection task's hold on its entry; dropping it unregisters the entry.
class ConnectionRegistration {
 public:
  ConnectionRegistration(SharedRegistry registry, std::uint64_t id, AuthorizedServices authorized_services,
                         std::shared_ptr<std::atomic<bool>> direct_ready)
      : registry(std::move(registry)), id(id), authorized_services(std::move(authorized_services)),
        direct_ready(std::move(direct_ready)) {}
  ConnectionRegistration(ConnectionRegistration&& other) noexcept
      : registry(std::move(other.registry)), id(other.id),
        authorized_services(std::move(other.authorized_services)), direct_ready(std::move(other.direct_ready)) {}
  ConnectionRegistration& operator=(ConnectionRegistration&&) = delete;
  ConnectionRegistration(const ConnectionRegistration&) = delete;
  ConnectionRegistration& operator=(const ConnectionRegistration&) = delete;
  ~ConnectionRegistration();

  SharedRegistry registry;  // null once unregistered
  std::uint64_t id = 0;
  AuthorizedServices authorized_services;
  std::shared_ptr<std::atomic<bool>> direct_ready;
};

struct ConnectionSummary {
  std::uint64_t id = 0;
  vesk::EndpointId visitor;
  forwarding::ConnectionMode mode = forwarding::ConnectionMode::Undetermined;
  std::vector<std::string> services;  // bytewise order
};

ConnectionRegistration register_connection(const SharedRegistry& registry, const vesk::EndpointId& visitor,
                                           std::shared_ptr<PeerConnection> connection);
// Removes the entry unless an eviction removed it already; later calls (and the destructor) do nothing.
void unregister_connection(ConnectionRegistration& registration);

std::vector<ConnectionSummary> snapshot_users(const SharedRegistry& registry);

inline constexpr std::string_view REASON_SERVICE_REVOKED = "service access revoked by host";
inline constexpr std::string_view REASON_KICKED = "kicked by host";

std::size_t kick_by_service(const SharedRegistry& registry, std::string_view service);
std::size_t kick_by_endpoint(const SharedRegistry& registry, const vesk::EndpointId& visitor);
std::optional<vesk::EndpointId> kick_by_connection_id(const SharedRegistry& registry, std::uint64_t id);

// Evicts every connection whose visitor the given lists no longer admit (reason "kicked by host", logged as an
// eviction by EndpointId). Run after new lists were installed, with a snapshot of them.
std::size_t kick_not_admitted(const SharedRegistry& registry, const AccessLists& lists);

}  // namespace quillet::peer
