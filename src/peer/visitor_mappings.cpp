#include "peer/visitor_mappings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "config/service_rules.hpp"
#include "peer/log_target.hpp"
#include "peer/visitor_tcp_mapping.hpp"
#include "peer/visitor_udp_mapping.hpp"
#include "util/log.hpp"

namespace quillet::peer {

namespace asio = boost::asio;
namespace target = log::target;
using protocol::ServiceCredential;
using protocol::ServiceDescriptor;
using protocol::ServiceProtocol;

namespace {

util::Error zero_port_error(std::string_view name) {
  return util::Error(fmt::format("服务 {} 的本地映射端口不能为 0", name));
}

util::Error missing_password_error(std::string_view name) {
  return util::Error(fmt::format("服务 {} 需要密码，请使用 --password {}=<密码> 或 --password-file {}=<路径>", name,
                                 name, name));
}

util::Result<void> check_password(std::string_view name, std::string_view password) {
  if (password.empty()) return missing_password_error(name);
  if (auto ok = config::validate_service_password(password); !ok) {
    return std::move(ok).context(fmt::format("服务 {} 的密码格式非法", name));
  }
  return {};
}

const ServiceDescriptor* find_service(const std::vector<ServiceDescriptor>& catalogue, std::string_view name) {
  auto it = std::find_if(catalogue.begin(), catalogue.end(), [&](const auto& d) { return d.name == name; });
  return it == catalogue.end() ? nullptr : &*it;
}

}  // namespace

util::Result<Attachment> check_attach(const ServiceDescriptor& descriptor, std::optional<std::uint16_t> local_port,
                                      std::string password) {
  const std::uint16_t effective = local_port.value_or(descriptor.local_port);
  if (effective == 0) return zero_port_error(descriptor.name);
  if (!descriptor.requires_password) return Attachment{descriptor, std::string(), effective};
  if (auto ok = check_password(descriptor.name, password); !ok) return std::move(ok).error();
  return Attachment{descriptor, std::move(password), effective};
}

util::Result<void> check_local_port_conflicts(const std::vector<MappingRequest>& requests) {
  std::unordered_map<std::uint16_t, const std::string*> tcp;
  std::unordered_map<std::uint16_t, const std::string*> udp;
  for (const MappingRequest& r : requests) {
    if (protocol::carries_tcp(r.protocol)) {
      auto [it, fresh] = tcp.emplace(r.local_port, &r.name);
      if (!fresh) {
        return util::Error(fmt::format("服务 {} 与 {} 的本地 TCP 端口 {} 冲突，请使用 remap 或 --map 指定不同端口",
                                       *it->second, r.name, r.local_port));
      }
    }
    if (protocol::carries_udp(r.protocol)) {
      auto [it, fresh] = udp.emplace(r.local_port, &r.name);
      if (!fresh) {
        return util::Error(fmt::format("服务 {} 与 {} 的本地 UDP 端口 {} 冲突，请使用 remap 或 --map 指定不同端口",
                                       *it->second, r.name, r.local_port));
      }
    }
  }
  return {};
}

util::Result<Attachments> attach_with_overrides(const std::vector<std::string>& names, const PortOverrides& overrides,
                                                const std::vector<ServiceDescriptor>& catalogue,
                                                const PasswordMap& passwords, const vesk::EndpointId& host) {
  Attachments attachments;
  for (const std::string& name : names) {
    if (attachments.contains(name)) continue;
    const ServiceDescriptor* descriptor = find_service(catalogue, name);
    if (descriptor == nullptr) return util::Error(fmt::format("房主没有提供所选服务: {}", name));
    std::string password;
    if (auto p = passwords.find(name); p != passwords.end()) password = p->second;
    std::optional<std::uint16_t> port;
    if (auto o = overrides.find(name); o != overrides.end()) port = o->second;
    auto attachment = check_attach(*descriptor, port, std::move(password));
    if (!attachment) return std::move(attachment).error();
    attachments.emplace(name, std::move(*attachment));
  }
  for (const auto& [name, port] : overrides) {
    if (!attachments.contains(name)) return util::Error(fmt::format("端口覆盖引用了未附加的服务: {}", name));
  }
  if (auto ok = check_local_port_conflicts(mapping_requests(attachments, host)); !ok) return std::move(ok).error();
  return attachments;
}

util::Result<Selection> select_services(const std::vector<std::string>& names, const PortOverrides& overrides,
                                        const vesk::EndpointId& host, const std::vector<ServiceDescriptor>& catalogue,
                                        const PasswordMap& passwords) {
  if (auto valid = config::validate_service_list(catalogue); !valid) return std::move(valid).error();
  if (catalogue.empty()) return util::Error("房主当前没有可用服务");
  const std::set<std::string> wanted(names.begin(), names.end());
  for (const std::string& name : wanted) {
    if (find_service(catalogue, name) == nullptr) return util::Error(fmt::format("房主没有提供所选服务: {}", name));
  }
  for (const auto& [name, port] : overrides) {
    if (port == 0) return zero_port_error(name);
  }
  std::vector<const ServiceDescriptor*> selected;
  for (const ServiceDescriptor& d : catalogue) {
    if (wanted.empty() || wanted.contains(d.name)) selected.push_back(&d);
  }
  for (const auto& [name, port] : overrides) {
    const bool chosen = std::any_of(selected.begin(), selected.end(), [&name = name](const auto* d) { return d->name == name; });
    if (!chosen) return util::Error(fmt::format("端口覆盖引用了未选择的服务: {}", name));
  }
  Selection selection;
  for (const ServiceDescriptor* d : selected) {
    std::uint16_t port = d->local_port;
    if (auto o = overrides.find(d->name); o != overrides.end()) port = o->second;
    if (port == 0) return zero_port_error(d->name);
    std::string password;
    if (d->requires_password) {
      if (auto p = passwords.find(d->name); p != passwords.end()) password = p->second;
      if (auto ok = check_password(d->name, password); !ok) return std::move(ok).error();
    }
    selection.credentials.push_back(ServiceCredential{d->name, std::move(password)});
    selection.requests.push_back(MappingRequest{d->name, host, d->source_port, port, d->protocol});
  }
  if (auto ok = check_local_port_conflicts(selection.requests); !ok) return std::move(ok).error();
  return selection;
}

std::vector<MappingRequest> mapping_requests(const Attachments& attachments, const vesk::EndpointId& host) {
  std::vector<MappingRequest> out;
  out.reserve(attachments.size());
  for (const auto& [name, a] : attachments) {
    out.push_back(MappingRequest{name, host, a.descriptor.source_port, a.local_port, a.descriptor.protocol});
  }
  return out;
}

std::vector<ServiceCredential> attachment_credentials(const Attachments& attachments) {
  std::vector<ServiceCredential> out;
  out.reserve(attachments.size());
  for (const auto& [name, a] : attachments) out.push_back(ServiceCredential{name, a.password});
  return out;
}

bool compare_port_name_endpoint(const MappingRequest& a, const MappingRequest& b) {
  if (a.local_port != b.local_port) return a.local_port < b.local_port;
  if (a.name != b.name) return a.name < b.name;  // std::string compares bytes as unsigned char
  return a.host_id.to_string() < b.host_id.to_string();
}

MappingPlan plan_local_mappings(const std::vector<MappingRequest>& requests, const vesk::EndpointId& own_id) {
  std::vector<const MappingRequest*> usable;
  for (const MappingRequest& r : requests) {
    if (r.host_id == own_id || r.target_port == 0 || r.local_port == 0) continue;
    usable.push_back(&r);
  }
  std::stable_sort(usable.begin(), usable.end(),
                   [](const auto* a, const auto* b) { return compare_port_name_endpoint(*a, *b); });
  MappingPlan plan;
  auto add = [&](const MappingRequest& r, MappingKind kind, std::string_view conflict_message) {
    MappingKey key{r.local_port, kind};
    if (auto it = plan.find(key); it != plan.end()) {
      QLOG_WARN(target::peer, conflict_message, log::field("local_port", r.local_port),
                log::Field{"selected", it->second.host_id.to_string()},
                log::Field{"rejected", r.host_id.to_string()});
      return;
    }
    plan.emplace(key, LocalMapping{kind, r.local_port, r.host_id, r.target_port});
  };
  for (const MappingRequest* r : usable) {
    if (protocol::carries_tcp(r->protocol)) add(*r, MappingKind::Tcp, "本地 TCP 映射端口冲突");
    if (protocol::carries_udp(r->protocol)) add(*r, MappingKind::Udp, "本地 UDP 映射端口冲突");
  }
  return plan;
}

MappingSpawner default_mapping_spawner() {
  return [](const LocalMapping& m, const connections::VisitorSession& session,
            const connections::UdpSessionTable& udp_sessions, util::WatchReceiver<bool> stop) {
    if (m.kind == MappingKind::Tcp) {
      return spawn_tcp_mapping(m.host_id, m.target_port, m.local_port, session, std::move(stop));
    }
    return spawn_udp_mapping(m.host_id, m.target_port, m.local_port, session, udp_sessions, std::move(stop));
  };
}

namespace {

// Stops one removed mapping completely: nothing of it runs, and none of its UDP sessions is left, on return.
asio::awaitable<void> stop_mapping(MappingRegistry& registry, RunningMapping running) {
  const bool udp = running.mapping.kind == MappingKind::Udp;
  if (udp) co_await connections::drop_mapping_udp_sessions(registry.udp_sessions, running.mapping.host_id,
                                                          running.mapping.local_port);
  running.stop.send(true);
  running.task.abort();
  try {
    co_await running.task.join();
  } catch (const boost::system::system_error& e) {
    // Cancelling this wait is the one failure that must reach the caller; the task's own outcome is discarded.
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
  // A datagram handled between the first purge and the end of the task may have opened a session.
  if (udp) co_await connections::drop_mapping_udp_sessions(registry.udp_sessions, running.mapping.host_id,
                                                          running.mapping.local_port);
}

}  // namespace

asio::awaitable<void> sync_local_mappings(const std::vector<MappingRequest>& requests, MappingRegistry& registry) {
  MappingPlan plan = plan_local_mappings(requests, registry.own_id);
  std::vector<RunningMapping> stale;
  for (auto it = registry.mappings.begin(); it != registry.mappings.end();) {
    auto planned = plan.find(it->first);
    if (planned == plan.end() || !(planned->second == it->second.mapping)) {
      stale.push_back(std::move(it->second));
      it = registry.mappings.erase(it);
    } else {
      ++it;
    }
  }
  for (RunningMapping& running : stale) co_await stop_mapping(registry, std::move(running));
  for (const auto& [key, mapping] : plan) {
    if (registry.mappings.contains(key)) continue;
    auto [stop_tx, stop_rx] = util::Watch<bool>::channel(false);
    util::AbortableTask task = registry.spawn(mapping, registry.session, registry.udp_sessions, std::move(stop_rx));
    registry.mappings.emplace(key, RunningMapping{std::move(task), std::move(stop_tx), mapping});
  }
  QLOG_DEBUG(target::peer, "本地服务映射已同步", log::field("active_mappings", registry.mappings.size()),
             log::field("services", requests.size()));
}

}  // namespace quillet::peer
