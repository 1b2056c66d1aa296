// Local addresses an endpoint can offer its peers as direct-path candidates.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace vesk::detail {

// Addresses of the interfaces that are up (loopback included; the path layer decides whether to offer it).
std::vector<boost::asio::ip::address> interface_addresses();

// Each address with the port of the socket of its family; a family without a socket is left out. Duplicates go.
std::vector<boost::asio::ip::udp::endpoint> candidate_addrs(const std::vector<boost::asio::ip::address>& addrs,
                                                            std::optional<std::uint16_t> port4,
                                                            std::optional<std::uint16_t> port6);

}  // namespace vesk::detail
