// UDP mappings: a socket on 127.0.0.1 per mapping; each datagram a local program sends there gets its session's
// slot id and goes to the host. Replies come back through the connection's receive loops and leave through the
// same socket.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "connections/session.hpp"
#include "connections/udp_sessions.hpp"
#include "util/task.hpp"
#include "util/watch.hpp"
#include "vesk/identity.hpp"

namespace quillet::peer {

util::AbortableTask spawn_udp_mapping(vesk::EndpointId host, std::uint16_t target_port, std::uint16_t local_port,
                                      connections::VisitorSession session, connections::UdpSessionTable udp_sessions,
                                      util::WatchReceiver<bool> stop);

// Never gives up on its own: a failed bind is retried every 2 s, a receive error rebinds after 200 ms. Datagrams
// are handled one at a time.
boost::asio::awaitable<void> run_udp_mapping(vesk::EndpointId host, std::uint16_t target_port,
                                             std::uint16_t local_port, connections::VisitorSession session,
                                             connections::UdpSessionTable udp_sessions,
                                             util::WatchReceiver<bool> stop);

}  // namespace quillet::peer
