// The visitor's view of the real endpoint: connections dialled through a bound vesk endpoint.
#pragma once

#include "connections/tunnel_link.hpp"
#include "vesk/endpoint.hpp"

namespace quillet::connections {

// Wraps one established connection.
TunnelLinkPtr wrap_vesk_connection(vesk::ConnectionPtr connection);

// Dials the host through `endpoint`; a peer address without a relay uses the endpoint's own relay.
HostDialerPtr make_vesk_dialer(vesk::EndpointPtr endpoint);

}  // namespace quillet::connections
