#include "peer/host_control.hpp"

#include <fmt/format.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>
#include <unordered_set>

#include "config/service_rules.hpp"
#include "peer/log_target.hpp"

namespace quillet::peer {

using protocol::ServiceDescriptor;
using util::Error;
using util::Result;

namespace detail {

bool passwords_equal(std::string_view stored, std::string_view supplied) {
  if (stored.size() != supplied.size()) return false;
  // Every byte pair is looked at, so the time taken does not tell how long a matching prefix was.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(stored[i]) ^
                                              static_cast<unsigned char>(supplied[i])));
  }
  return diff == 0;
}

std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

void log_authorization(const vesk::EndpointId& visitor, const std::vector<ServiceDescriptor>& services) {
  if (!log::enabled(log::Level::Info, log::target::peer)) return;
  std::vector<std::string> names;
  names.reserve(services.size());
  for (const auto& s : services) names.push_back(s.name);
  QLOG_INFO(log::target::peer, "访客服务授权已更新", log::field("visitor", visitor),
            log::Field{"services", debug_list(names)});
}

namespace {

Error bad_password_format(std::string_view name, Error rule) {
  return std::move(rule).context(fmt::format("服务 {} 的密码格式非法", name));
}

Result<void> check_password(const HostService& service, std::string_view supplied, std::string* wrong_password_for) {
  const std::string& name = service.descriptor.name;
  if (service.password) {
    if (!passwords_equal(*service.password, supplied)) {
      if (wrong_password_for != nullptr) *wrong_password_for = name;
      return Error(fmt::format("服务 {} 密码无效", name));
    }
    if (auto r = config::validate_service_password(supplied); !r) return bad_password_format(name, std::move(r).error());
    return {};
  }
  if (supplied.empty()) return {};
  if (auto r = config::validate_service_password(supplied); !r) return bad_password_format(name, std::move(r).error());
  return {};
}

}  // namespace

boost::asio::awaitable<void> delay_wrong_password(const HostState& state, const vesk::EndpointId& visitor,
                                                  std::string_view service) {
  if (!state.password_guard) co_return;
  const auto wait = note_wrong_password(*state.password_guard, visitor, service);
  if (wait <= std::chrono::steady_clock::duration::zero()) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  boost::system::error_code ec;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

Result<std::vector<ServiceDescriptor>> authorize_visitor_services_with(
    const HostState& state, const std::vector<protocol::ServiceCredential>& credentials,
    const AuthorizedPorts& authorized_ports, const AuthorizedServices& authorized_services,
    const std::function<void()>& before_install, std::string* wrong_password_for) {
  if (credentials.size() > MAX_AUTHORIZED_SERVICES) {
    return Error(fmt::format("授权服务数量不能超过 {}", MAX_AUTHORIZED_SERVICES));
  }
  util::SharedLock services_lock(state.services->mutex);

  std::unordered_set<std::string> seen;
  AuthorizedPortMap ports;
  std::vector<ServiceDescriptor> granted;
  granted.reserve(credentials.size());
  for (const auto& cred : credentials) {
    if (!seen.insert(cred.name).second) return Error(fmt::format("授权请求包含重复服务: {}", cred.name));
    const HostService* service = nullptr;
    for (const HostService& s : state.services->value) {
      if (s.descriptor.name == cred.name) {
        service = &s;
        break;
      }
    }
    if (service == nullptr) return Error(fmt::format("房主没有提供所选服务: {}", cred.name));
    if (auto r = check_password(*service, cred.password, wrong_password_for); !r) return std::move(r).error();
    AuthorizedPort& port = ports[service->descriptor.source_port];
    port.tcp = port.tcp || protocol::carries_tcp(service->descriptor.protocol);
    port.udp = port.udp || protocol::carries_udp(service->descriptor.protocol);
    port.service_names.insert(service->descriptor.name);
    granted.push_back(service->descriptor);
  }
  std::set<std::string> names;
  for (const auto& d : granted) names.insert(d.name);

  if (before_install) before_install();
  // Each replacement under its own write lock, never both at once; the old values die outside the locks.
  std::set<std::string> old_names =
      authorized_services->write([&](std::set<std::string>& v) { return std::exchange(v, std::move(names)); });
  AuthorizedPortMap old_ports =
      authorized_ports->write([&](AuthorizedPortMap& v) { return std::exchange(v, std::move(ports)); });
  services_lock.unlock();
  return granted;
}

}  // namespace detail

Result<std::vector<ServiceDescriptor>> authorize_visitor_services(
    const HostState& state, const std::vector<protocol::ServiceCredential>& credentials,
    const AuthorizedPorts& authorized_ports, const AuthorizedServices& authorized_services) {
  return detail::authorize_visitor_services_with(state, credentials, authorized_ports, authorized_services, {});
}

}  // namespace quillet::peer
