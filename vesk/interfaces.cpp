#include "vesk/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vesk::detail {

namespace ip = boost::asio::ip;

std::vector<ip::address> interface_addresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(ip::address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(ip::address_v6(b));
    }
  }
  freeifaddrs(list);
  return out;
}

std::vector<ip::udp::endpoint> candidate_addrs(const std::vector<ip::address>& addrs,
                                               std::optional<std::uint16_t> port4,
                                               std::optional<std::uint16_t> port6) {
  std::vector<ip::udp::endpoint> out;
  for (const auto& a : addrs) {
    const auto port = a.is_v4() ? port4 : port6;
    if (!port || *port == 0) continue;
    ip::udp::endpoint e(a, *port);
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  return out;
}

}  // namespace vesk::detail
