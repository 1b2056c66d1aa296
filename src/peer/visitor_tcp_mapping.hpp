// TCP mappings: a listener on 127.0.0.1 per mapping, and per accepted local connection a forwarder that carries it
// to the host on one bidirectional stream behind the service's port header.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "connections/session.hpp"
#include "util/task.hpp"
#include "util/watch.hpp"
#include "vesk/identity.hpp"

namespace quillet::peer {

inline constexpr std::chrono::seconds LOCAL_BIND_RETRY{2};
inline constexpr std::chrono::milliseconds LOCAL_REBIND_PAUSE{200};

// "127.0.0.1:<port>".
std::string loopback_bind_text(std::uint16_t port);

// Completes once the stop watch holds true or its sender is gone.
boost::asio::awaitable<void> wait_mapping_stop(util::WatchReceiver<bool>& stop);

util::AbortableTask spawn_tcp_mapping(vesk::EndpointId host, std::uint16_t target_port, std::uint16_t local_port,
                                      connections::VisitorSession session, util::WatchReceiver<bool> stop);

// Never gives up on its own: a failed bind is retried every 2 s, an accept error rebinds after 200 ms.
boost::asio::awaitable<void> run_tcp_mapping(vesk::EndpointId host, std::uint16_t target_port,
                                             std::uint16_t local_port, connections::VisitorSession session,
                                             util::WatchReceiver<bool> stop);

boost::asio::awaitable<void> forward_local_tcp_connection(boost::asio::ip::tcp::socket local,
                                                          connections::VisitorSession session, vesk::EndpointId host,
                                                          std::uint16_t target_port, std::uint16_t local_port,
                                                          util::WatchReceiver<bool> stop);

}  // namespace quillet::peer
