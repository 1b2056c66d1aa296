// The two receive loops of every host connection: UDP packets that the host sends back, as datagrams or one per
// unidirectional stream. Their end is also how the visitor notices a lost connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "connections/session.hpp"
#include "connections/udp_sessions.hpp"
#include "connections/tunnel_link.hpp"

namespace quillet::connections {

// Starts both loops as detached tasks, each with its own copy of the session and the connection handle.
void spawn_connection_loops(const VisitorSession& session, const HostConnectionPtr& connection);

// Both end at their first failed receive, invalidating the connection.
boost::asio::awaitable<void> visitor_datagram_loop(VisitorSession session, HostConnectionPtr connection);
boost::asio::awaitable<void> visitor_uni_stream_loop(VisitorSession session, HostConnectionPtr connection);

// Reads one packet from one stream and delivers it; no time limit. A malformed packet's line is written within
// `log_budgets` (null: every one).
boost::asio::awaitable<void> visitor_udp_fallback_stream(LinkRecvStream stream, UdpSessionTable table,
                                                         vesk::EndpointId owner,
                                                         std::shared_ptr<util::LogBudgets> log_budgets);

}  // namespace quillet::connections
