// Getting data to the host: a bidirectional stream for one local TCP connection, one UDP packet. Each makes at most
// two attempts, the second on a fresh connection after the first one's connection was retired.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>

#include "connections/session.hpp"
#include "connections/tunnel_link.hpp"
#include "util/error.hpp"

namespace quillet::connections {

// A new stream on an authorised connection to the host.
boost::asio::awaitable<util::Result<LinkBiStream>> open_stream_to_host(const VisitorSession& session,
                                                                       const vesk::EndpointId& host);

// One UDP packet to the host, as a datagram or on its own unidirectional stream. `more`: the next packet for the
// host is at hand (a datagram may then wait for it).
boost::asio::awaitable<util::Result<void>> send_udp_to_host(const VisitorSession& session,
                                                            const vesk::EndpointId& host, std::uint32_t slot_id,
                                                            std::uint16_t target_port,
                                                            std::span<const std::uint8_t> payload, bool more = false);

}  // namespace quillet::connections
