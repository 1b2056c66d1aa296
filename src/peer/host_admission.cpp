#include "peer/host_admission.hpp"
#include "peer/log_target.hpp"

namespace quillet::peer::detail {

Admission admit_visitor(const HostState& state, const vesk::EndpointId& visitor,
                        std::shared_ptr<PeerConnection> connection, const vesk::EndpointId& host,
                        bool allow_relay_fallback) {
  Admission out;
  // Access before registry, as everywhere else.
  util::SharedLock access_lock(state.access->mutex);
  out.decision = access_decision(state.access->value, visitor);
  if (out.decision != AccessDecision::Allowed) return out;
  if (state.connection_shares) {
    out.share = state.connection_shares->try_take(visitor);
    if (!out.share) {
      out.over_share = true;
      return out;
    }
  }
  QLOG_DEBUG(log::target::peer, "Relay 会合完成，等待 P2P 直连", log::field("host", host),
             log::field("visitor", visitor), log::Field{"allow_relay_fallback", allow_relay_fallback ? "true" : "false"});
  out.registration.emplace(register_connection(state.connections, visitor, std::move(connection)));
  return out;
}

}  // namespace quillet::peer::detail
