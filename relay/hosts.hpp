// Which hosts this relay answers for. A client signs the host it dialled; accepting only our own names keeps a
// signature made for another relay from logging in here.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace quillet::relay {

// Lower case, no brackets around IPv6, no trailing dot; IP literals in their canonical text.
std::string normalise_host(std::string_view host);

// The configured names, or when there are none: localhost, the loopback addresses, every address of this
// machine's interfaces and the specific listen addresses.
std::set<std::string> served_hosts(const std::vector<std::string>& configured,
                                   const std::vector<boost::asio::ip::tcp::endpoint>& listen);

}  // namespace quillet::relay
