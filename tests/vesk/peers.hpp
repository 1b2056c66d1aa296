// What the vesk tests look at inside a connection or an endpoint, kept out of the public classes.
#pragma once

#include <memory>

#include "vesk/endpoint.hpp"

namespace vesk::test {

class ConnectionPeer {
 public:
  static const std::shared_ptr<detail::ConnState>& state(const Connection& connection) { return connection.s_; }
};

class EndpointPeer {
 public:
  static const std::shared_ptr<detail::EndpointState>& state(const Endpoint& endpoint) { return endpoint.s_; }
};

}  // namespace vesk::test
