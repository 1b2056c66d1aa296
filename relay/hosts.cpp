/*
 * Builds the set of host names the relay accepts at login. Configured and signed names go through
 * normalise_host, so different spellings of one host compare equal as plain strings.
 */
#include "hosts.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quillet::relay {

namespace ip = boost::asio::ip;

// Brackets and trailing dots go before the address parse, which would reject them.
// "[0:0:0:0:0:0:0:1]" becomes "::1", and "Relay.Example." becomes "relay.example".
std::string normalise_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!h.empty() && h.back() == '.') h.pop_back();
  boost::system::error_code ec;
  auto addr = ip::make_address(h, ec);
  if (!ec) return addr.to_string();
  return h;
}

namespace {

void add_interface_addresses(std::set<std::string>& out) {
  ifaddrs* list = nullptr;
  // On failure the set simply keeps the entries it already has.
  if (getifaddrs(&list) != 0) return;
  for (auto* i = list; i; i = i->ifa_next) {
    // getifaddrs reports a null address for an interface that has none.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // address_v4 takes its integer in host byte order, while sin_addr is in network order.
      out.insert(ip::address_v4(ntohl(a->sin_addr.s_addr)).to_string());
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), a->sin6_addr.s6_addr, b.size());
      // Link-local addresses need a zone to be dialled, and a URL cannot carry one usefully.
      ip::address_v6 v6(b);
      if (!v6.is_link_local()) out.insert(v6.to_string());
    }
  }
  freeifaddrs(list);
}

}  // namespace

std::set<std::string> served_hosts(const std::vector<std::string>& configured,
                                   const std::vector<ip::tcp::endpoint>& listen) {
  std::set<std::string> out;
  for (const auto& h : configured) out.insert(normalise_host(h));
  // Configured names replace the defaults entirely: with one name given, "localhost" is accepted
  // only if it is listed too.
  if (!out.empty()) return out;
  out.insert("localhost");
  out.insert("127.0.0.1");
  out.insert("::1");
  add_interface_addresses(out);
  for (const auto& ep : listen)
    if (!ep.address().is_unspecified()) out.insert(ep.address().to_string());
  return out;
}

}  // namespace quillet::relay
