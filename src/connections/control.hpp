// The visitor's side of the control protocol: one request and its answer at a time on a connection's control
// stream, the catalogue fetch, the authorisation of a complete list of services, and the re-authorisation of a new
// connection with the stored credentials.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <vector>

#include "connections/session.hpp"
#include "protocol/protocol.hpp"
#include "util/error.hpp"

namespace quillet::connections {

inline constexpr std::chrono::seconds CONTROL_REQUEST_TIMEOUT{15};

// One exchange: writes the request, reads one answer, within CONTROL_REQUEST_TIMEOUT. The caller holds the
// connection's control lock. An exchange that does not complete leaves the stream unusable, and every later
// exchange on it fails at once, so no request can mistake a late answer for its own.
boost::asio::awaitable<util::Result<protocol::TunnelControlResponse>> send_control_request(
    ControlStream& stream, const protocol::TunnelControlRequest& request);

// Connects if needed and asks for the catalogue. A failed exchange retires the connection.
boost::asio::awaitable<util::Result<std::vector<protocol::ServiceDescriptor>>> fetch_service_catalog(
    const VisitorSession& session, const vesk::EndpointId& host);

// Connects if needed and authorises exactly `credentials` (which replaces what the host held for the connection);
// on success they become the stored credentials. A failed exchange retires the connection.
boost::asio::awaitable<util::Result<void>> authorize_selected_services(const VisitorSession& session,
                                                                       std::vector<protocol::ServiceCredential> credentials);

// Sends the stored credentials on a connection that has not accepted them yet (once, however many tasks ask).
// Never retires the connection; its callers do. A refusal by the host, here or in authorize_selected_services, is
// reported to the session (report_refusal), and so are the services an acceptance lists (report_granted).
boost::asio::awaitable<util::Result<void>> ensure_authorized(const VisitorSession& session,
                                                             const HostConnectionPtr& connection);

// How long a forwarder waits for the owner of the selection to answer a refusal: one catalogue fetch and one
// authorisation.
inline constexpr std::chrono::seconds REFUSAL_ANSWER_LIMIT = 2 * CONTROL_REQUEST_TIMEOUT;

struct ConnectionAuthorization {
  util::Result<void> result;
  bool retire = false;  // the connection failed, not the credentials: the caller retires it
};

// What a forwarder runs before it uses a connection: ensure_authorized, and when the host turned the stored
// credentials down (a service gone or changed since they were accepted), a wait for the owner of the selection to
// answer the refusal, then one more try with the credentials it left. A refusal leaves the connection sound, so
// retiring it would only reconnect to the same answer. An acceptance that lists other services than the one before
// (a service changed while its name still passes) waits likewise for the owner to follow it.
boost::asio::awaitable<ConnectionAuthorization> authorize_for_use(const VisitorSession& session,
                                                                  const HostConnectionPtr& connection);

}  // namespace quillet::connections
