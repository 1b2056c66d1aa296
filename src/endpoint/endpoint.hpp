// Binding the node's peer-to-peer endpoint with the program's transport settings.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "vesk/endpoint.hpp"

namespace quillet::endpoint {

// The facility's defaults with the six limits this program fixes.
vesk::TransportConfig tunnel_transport_config();

boost::asio::awaitable<util::Result<vesk::EndpointPtr>> bind_endpoint(std::vector<std::string> alpns,
                                                                      std::string_view relay_url,
                                                                      const vesk::SecretKey& secret_key);

}  // namespace quillet::endpoint
