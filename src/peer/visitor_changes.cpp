// GCC 12 flags Asio's coroutine-frame allocation (aligned_alloc, given back through Asio's own recycling delete) as
// a mismatched pair once both are inlined into a large coroutine; the pairing is Asio's and is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "peer/visitor_changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "connections/control.hpp"
#include "peer/log_target.hpp"
#include "util/log.hpp"

namespace quillet::peer {

namespace asio = boost::asio;
namespace target = log::target;
using protocol::ServiceDescriptor;

namespace {

const ServiceDescriptor* find_service(std::span<const ServiceDescriptor> catalogue, std::string_view name) {
  auto it = std::find_if(catalogue.begin(), catalogue.end(), [&](const auto& d) { return d.name == name; });
  return it == catalogue.end() ? nullptr : &*it;
}

}  // namespace

bool same_service_fields(const ServiceDescriptor& a, const ServiceDescriptor& b) {
  return a.name == b.name && a.protocol == b.protocol && a.source_port == b.source_port &&
         a.requires_password == b.requires_password;
}

bool password_refused(std::string_view refusal, std::string_view name) {
  // The host's own texts for a password it does not accept.
  return refusal == fmt::format("服务 {} 密码无效", name) || refusal == fmt::format("服务 {} 的密码格式非法", name);
}

std::vector<std::string> stale_services(std::span<const ServiceDescriptor> selected,
                                        std::span<const ServiceDescriptor> catalogue, std::string_view refusal) {
  std::vector<std::string> stale;
  for (const ServiceDescriptor& d : selected) {
    const ServiceDescriptor* offered = find_service(catalogue, d.name);
    if (!offered || !same_service_fields(*offered, d) || password_refused(refusal, d.name)) stale.push_back(d.name);
  }
  return stale;
}

asio::awaitable<std::optional<std::vector<ServiceDescriptor>>> answer_refusal(
    const connections::VisitorSession& session, const SelectionOwner& owner, std::string refusal) {
  auto catalogue = co_await connections::fetch_service_catalog(session, session.host_id);
  if (!catalogue) {
    QLOG_DEBUG(target::peer, "房主拒绝授权后重新获取服务目录失败", log::field("error", catalogue.error()));
    co_return std::nullopt;
  }
  bool dropped = false;
  // Each round drops at least one service, so the selection's size bounds the rounds.
  for (std::size_t round = owner.selected().size(); round > 0; --round) {
    const std::vector<std::string> stale = stale_services(owner.selected(), *catalogue, refusal);
    if (stale.empty()) break;
    QLOG_WARN(target::peer, "房主已移除或更改服务，已自动脱离",
              log::Field{"services", fmt::format("{}", fmt::join(stale, ", "))});
    owner.drop(stale, refusal);
    dropped = true;
    const std::uint64_t refused_before = connections::credential_refusals(session).refused;
    if (auto authorized = co_await connections::authorize_selected_services(session, owner.credentials());
        authorized) {
      break;
    }
    const connections::CredentialRefusals after = connections::credential_refusals(session);
    // Only another refusal says more about the selection; a failed exchange is left to the reconnect.
    if (after.refused == refused_before) break;
    refusal = after.message;
  }
  if (dropped) co_await owner.sync();
  co_return std::move(*catalogue);
}

CatalogueFollow follow_catalogue(const Attachments& attachments, std::span<const ServiceDescriptor> catalogue,
                                 const PasswordMap& passwords, const vesk::EndpointId& host) {
  CatalogueFollow out;
  std::vector<std::pair<std::string, const ServiceDescriptor*>> changed;
  for (const auto& [name, attachment] : attachments) {
    const ServiceDescriptor* offered = find_service(catalogue, name);
    if (!offered) {
      out.removed.push_back(name);
    } else if (!same_service_fields(*offered, attachment.descriptor)) {
      changed.emplace_back(name, offered);
    } else {
      Attachment kept = attachment;
      kept.descriptor = *offered;
      out.attachments.emplace(name, std::move(kept));
    }
  }
  // What did not change keeps its ports; each changed one joins only if it fits beside them.
  for (const auto& [name, offered] : changed) {
    const Attachment& old = attachments.at(name);
    std::string password = old.password;
    if (password.empty()) {
      if (auto p = passwords.find(name); p != passwords.end()) password = p->second;
    }
    auto followed = check_attach(*offered, old.local_port, std::move(password));
    if (!followed) {
      out.unfollowable.push_back(name);
      continue;
    }
    Attachments candidate = out.attachments;
    candidate.emplace(name, std::move(*followed));
    if (!check_local_port_conflicts(mapping_requests(candidate, host))) {
      out.unfollowable.push_back(name);
      continue;
    }
    out.attachments = std::move(candidate);
    out.followed.push_back(name);
  }
  return out;
}

CatalogueFollow follow_granted(const Attachments& attachments, std::span<const ServiceDescriptor> granted,
                               const PasswordMap& passwords, const vesk::EndpointId& host) {
  // An acceptance lists only what its credentials named, which may be an older list than the selection's: what it
  // does not name is compared with itself.
  std::vector<ServiceDescriptor> catalogue(granted.begin(), granted.end());
  for (const auto& [name, attachment] : attachments) {
    if (!find_service(granted, name)) catalogue.push_back(attachment.descriptor);
  }
  return follow_catalogue(attachments, catalogue, passwords, host);
}

asio::awaitable<void> answer_grant(const connections::VisitorSession& session, const SelectionOwner& owner,
                                   std::span<const ServiceDescriptor> granted, const PasswordMap& passwords) {
  const CatalogueFollow follow = follow_granted(owner.attachments(), granted, passwords, session.host_id);
  if (!follow.changed()) co_return;
  const std::vector<protocol::ServiceCredential> before = owner.credentials();
  if (!follow.followed.empty()) {
    for (const std::string& name : follow.followed) owner.follow(follow.attachments.at(name));
    QLOG_INFO(target::peer, "房主已更改服务，已在原本地端口随之更新映射",
              log::Field{"services", fmt::format("{}", fmt::join(follow.followed, ", "))});
  }
  if (!follow.unfollowable.empty()) {
    QLOG_WARN(target::peer, "房主已移除或更改服务，已自动脱离",
              log::Field{"services", fmt::format("{}", fmt::join(follow.unfollowable, ", "))});
    owner.drop(follow.unfollowable, "");
  }
  // The host holds an authorisation by name, so the fields alone need none; a password now sent, or one left out,
  // does. A refusal of it is reported and answered as any other.
  if (owner.credentials() != before) {
    if (auto authorized = co_await connections::authorize_selected_services(session, owner.credentials());
        !authorized) {
      QLOG_DEBUG(target::peer, "随房主更改重新授权失败", log::field("error", authorized.error()));
    }
  }
  co_await owner.sync();
}

}  // namespace quillet::peer
