/*
 * Counts the units each visitor identity holds in a pool and decides whether it may have one more.
 * try_take checks share_allows and raises the counts under one lock, so two callers can't both get
 * the last unit. The returned Unit owns the shared state and lowers the counts when it is
 * destroyed or overwritten, even after the IdentityShares object is gone.
 */
#include "peer/host_share.hpp"

#include "peer/host_state.hpp"

namespace quillet::peer {

struct IdentityShares::State {
  explicit State(ShareRule r) : rule(r) {}
  const ShareRule rule;
  mutable util::Mutex mutex;
  std::unordered_map<vesk::EndpointId, std::size_t, EndpointIdHash> held GUARDED_BY(mutex);  // no zero counts
  std::size_t in_use GUARDED_BY(mutex) = 0;
};

bool share_allows(const ShareRule& rule, std::size_t in_use, std::size_t held) {
  if (in_use >= rule.limit) return false;
  if (held < rule.guaranteed) return true;
  // The first check keeps this subtraction from wrapping. With limit 1024, guaranteed 8 and
  // reserve 256, an identity alone in the pool stops at 768.
  return rule.limit - in_use - 1 >= rule.reserve;
}

IdentityShares::Unit& IdentityShares::Unit::operator=(Unit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    id_ = other.id_;
  }
  return *this;
}

IdentityShares::Unit::~Unit() { release(); }

void IdentityShares::Unit::release() {
  // Declared before the lock, so the mutex outlives the unlock; the emptied state_ makes a second
  // release do nothing.
  auto state = std::move(state_);
  if (!state) return;
  util::Lock lock(state->mutex);
  auto it = state->held.find(id_);
  if (it != state->held.end() && --it->second == 0) state->held.erase(it);
  --state->in_use;
}

IdentityShares::IdentityShares(ShareRule rule) : state_(std::make_shared<State>(rule)) {}

std::optional<IdentityShares::Unit> IdentityShares::try_take(const vesk::EndpointId& id) {
  util::Lock lock(state_->mutex);
  auto it = state_->held.find(id);
  const std::size_t held = it == state_->held.end() ? 0 : it->second;
  if (!share_allows(state_->rule, state_->in_use, held)) return std::nullopt;
  if (it == state_->held.end()) {
    state_->held.emplace(id, 1);
  } else {
    ++it->second;
  }
  ++state_->in_use;
  return Unit(state_, id);
}

std::size_t IdentityShares::held(const vesk::EndpointId& id) const {
  util::Lock lock(state_->mutex);
  auto it = state_->held.find(id);
  return it == state_->held.end() ? 0 : it->second;
}

std::size_t IdentityShares::in_use() const {
  util::Lock lock(state_->mutex);
  return state_->in_use;
}

const ShareRule& IdentityShares::rule() const { return state_->rule; }

}  // namespace quillet::peer
