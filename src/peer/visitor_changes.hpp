// How the visitor's selection meets a host whose services changed under it: which selected services the host no
// longer offers as they were selected, the answer to a refusal of the credentials, and how the console's
// attachments follow a refreshed catalogue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connections/session.hpp"
#include "peer/visitor_mappings.hpp"
#include "protocol/protocol.hpp"
#include "vesk/identity.hpp"

namespace quillet::peer {

// The fields a selection rests on: where the host serves it, how, and whether a password goes with it. The
// recommended local port is not one of them: a running mapping keeps the port it has.
bool same_service_fields(const protocol::ServiceDescriptor& a, const protocol::ServiceDescriptor& b);

// Whether the host's refusal `refusal` turned down the password of `name`.
bool password_refused(std::string_view refusal, std::string_view name);

// The selected services, in the order given, that the catalogue no longer holds with the fields they were selected
// with, or whose password the refusal turned down.
std::vector<std::string> stale_services(std::span<const protocol::ServiceDescriptor> selected,
                                        std::span<const protocol::ServiceDescriptor> catalogue,
                                        std::string_view refusal);

// What owns a selection lends to the answer of a refusal.
struct SelectionOwner {
  std::function<std::vector<protocol::ServiceDescriptor>()> selected;
  std::function<std::vector<protocol::ServiceCredential>()> credentials;
  // Takes the named services out of the selection; `refusal` is the refusal that led to it.
  std::function<void(const std::vector<std::string>& names, std::string_view refusal)> drop;
  // Brings the listeners in line with what is left.
  std::function<boost::asio::awaitable<void>()> sync;
  // The selection as attachments, and the change of one of them to follow the host (same local port).
  std::function<Attachments()> attachments;
  std::function<void(const Attachment& followed)> follow;
};

// The answer to a refusal of the selection's credentials: fetches the catalogue, drops the stale services (one WARN
// naming them), authorises the rest and syncs the listeners; a refusal of that authorisation drops again, at most
// once per service. The fetched catalogue, or nothing when the fetch failed (and nothing changed).
boost::asio::awaitable<std::optional<std::vector<protocol::ServiceDescriptor>>> answer_refusal(
    const connections::VisitorSession& session, const SelectionOwner& owner, std::string refusal);

// The console's attachments against a refreshed catalogue.
struct CatalogueFollow {
  Attachments attachments;                // what stays attached, following the catalogue
  std::vector<std::string> removed;       // no longer offered
  std::vector<std::string> followed;      // offered with other fields, which the attachment now follows
  std::vector<std::string> unfollowable;  // changed so that the attachment cannot follow: a password is now needed
                                          // and none is known, or its local port now clashes
  bool changed() const { return !removed.empty() || !followed.empty() || !unfollowable.empty(); }
};
// An attachment keeps its local port when it follows; its password is the one it had or, when the service now
// needs one, the password map's.
CatalogueFollow follow_catalogue(const Attachments& attachments,
                                 std::span<const protocol::ServiceDescriptor> catalogue, const PasswordMap& passwords,
                                 const vesk::EndpointId& host);

// The attachments against the services that a host's acceptance of their credentials listed: what changed follows
// as in follow_catalogue; an attachment the acceptance does not list stays as it is (nothing is removed).
CatalogueFollow follow_granted(const Attachments& attachments, std::span<const protocol::ServiceDescriptor> granted,
                               const PasswordMap& passwords, const vesk::EndpointId& host);

// The answer to an acceptance whose services differ from what the selection holds: each changed service follows
// on its local port (one INFO line naming them), one that cannot is dropped as a refused one is (one WARN line);
// changed credentials are authorised again, and the listeners are synced. Nothing happens when nothing differs.
boost::asio::awaitable<void> answer_grant(const connections::VisitorSession& session, const SelectionOwner& owner,
                                          std::span<const protocol::ServiceDescriptor> granted,
                                          const PasswordMap& passwords);

}  // namespace quillet::peer
