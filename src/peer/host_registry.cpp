#include "peer/host_registry.hpp"

#include <limits>

#include "peer/log_target.hpp"
#include "util/log.hpp"

namespace quillet::peer {

namespace {

struct Collected {
  std::uint64_t id = 0;
  vesk::EndpointId visitor;
  std::shared_ptr<PeerConnection> connection;
};

// Phase one of an eviction: under the read lock, in ascending ID order.
template <class Pred>
std::vector<Collected> collect(const SharedRegistry& registry, Pred&& pred) {
  return registry->read([&](const ConnectionRegistry& reg) {
    std::vector<Collected> out;
    for (const auto& [id, entry] : reg.entries) {
      if (pred(entry)) out.push_back(Collected{id, entry.visitor, entry.connection});
    }
    return out;
  });
}

// Phase two: remove what is still there. The removed entries are dropped after the lock is released.
void remove_collected(const SharedRegistry& registry, const std::vector<Collected>& collected) {
  std::vector<ConnectionEntry> removed;
  registry->write([&](ConnectionRegistry& reg) {
    for (const auto& c : collected) {
      auto it = reg.entries.find(c.id);
      if (it == reg.entries.end()) continue;
      removed.push_back(std::move(it->second));
      reg.entries.erase(it);
    }
  });
}

std::size_t evict_by_endpoint(const SharedRegistry& registry, std::vector<Collected> collected) {
  if (collected.empty()) return 0;
  remove_collected(registry, collected);
  for (const auto& c : collected) {
    QLOG_WARN(log::target::peer, "房主按访客 EndpointId 清退连接", log::field("connection_id", c.id),
              log::field("visitor", c.visitor));
    c.connection->close(0, REASON_KICKED);
  }
  return collected.size();
}

}  // namespace

ConnectionRegistration::~ConnectionRegistration() { unregister_connection(*this); }

ConnectionRegistration register_connection(const SharedRegistry& registry, const vesk::EndpointId& visitor,
                                           std::shared_ptr<PeerConnection> connection) {
  auto names = std::make_shared<RwLocked<std::set<std::string>>>();
  auto direct_ready = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t id = registry->write([&](ConnectionRegistry& reg) {
    if (reg.next_id != std::numeric_limits<std::uint64_t>::max()) ++reg.next_id;
    reg.entries[reg.next_id] = ConnectionEntry{std::move(connection), names, direct_ready, visitor};
    return reg.next_id;
  });
  return ConnectionRegistration(registry, id, std::move(names), std::move(direct_ready));
}

void unregister_connection(ConnectionRegistration& registration) {
  SharedRegistry registry = std::move(registration.registry);
  if (!registry) return;
  std::optional<ConnectionEntry> removed;
  registry->write([&](ConnectionRegistry& reg) {
    auto it = reg.entries.find(registration.id);
    if (it == reg.entries.end()) return;
    removed.emplace(std::move(it->second));
    reg.entries.erase(it);
  });
}

std::vector<ConnectionSummary> snapshot_users(const SharedRegistry& registry) {
  return registry->read([](const ConnectionRegistry& reg) {
    std::vector<ConnectionSummary> out;
    out.reserve(reg.entries.size());
    for (const auto& [id, entry] : reg.entries) {
      ConnectionSummary row;
      row.id = id;
      row.visitor = entry.visitor;
      row.mode = entry.direct_ready->load() ? entry.connection->mode() : forwarding::ConnectionMode::Undetermined;
      row.services = entry.authorized_services->read(
          [](const std::set<std::string>& names) { return std::vector<std::string>(names.begin(), names.end()); });
      out.push_back(std::move(row));
    }
    return out;
  });
}

std::size_t kick_by_service(const SharedRegistry& registry, std::string_view service) {
  // connections_using_service: the entry's name set is read under the registry lock, never the other way round.
  auto collected = collect(registry, [&](const ConnectionEntry& entry) {
    return entry.authorized_services->read(
        [&](const std::set<std::string>& names) { return names.find(std::string(service)) != names.end(); });
  });
  if (collected.empty()) return 0;
  remove_collected(registry, collected);
  for (const auto& c : collected) {
    QLOG_WARN(log::target::peer, "房主清退使用该服务的访客连接", log::field("connection_id", c.id),
              log::field("visitor", c.visitor), log::Field{"service", std::string(service)});
    c.connection->close(0, REASON_SERVICE_REVOKED);
  }
  return collected.size();
}

std::size_t kick_by_endpoint(const SharedRegistry& registry, const vesk::EndpointId& visitor) {
  return evict_by_endpoint(registry,
                           collect(registry, [&](const ConnectionEntry& entry) { return entry.visitor == visitor; }));
}

std::optional<vesk::EndpointId> kick_by_connection_id(const SharedRegistry& registry, std::uint64_t id) {
  std::optional<ConnectionEntry> removed = registry->write([&](ConnectionRegistry& reg) {
    std::optional<ConnectionEntry> out;
    auto it = reg.entries.find(id);
    if (it == reg.entries.end()) return out;
    out.emplace(std::move(it->second));
    reg.entries.erase(it);
    return out;
  });
  if (!removed) return std::nullopt;
  QLOG_WARN(log::target::peer, "房主按连接 ID 清退访客连接", log::field("connection_id", id),
            log::field("visitor", removed->visitor));
  removed->connection->close(0, REASON_KICKED);
  return removed->visitor;
}

std::size_t kick_not_admitted(const SharedRegistry& registry, const AccessLists& lists) {
  return evict_by_endpoint(registry, collect(registry, [&](const ConnectionEntry& entry) {
                             return access_decision(lists, entry.visitor) != AccessDecision::Allowed;
                           }));
}

}  // namespace quillet::peer
