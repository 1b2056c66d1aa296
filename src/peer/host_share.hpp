// Fair shares of the host's pools (visitor connections, UDP sessions, file descriptors) between visitor identities.
//
// Anyone with the share link can make a key, so no per-identity rule stops a crowd of keys; what it stops is one
// key taking a whole pool and locking every other visitor out. The rule: an identity may always take a unit while
// it holds fewer than `guaranteed`; past that, only while the pool keeps at least `reserve` units free after the
// take. One identity on its own thus holds at most `limit - reserve` units (or `guaranteed`, when that is more),
// and whoever comes next still finds `reserve` units, of which it may take `guaranteed` at once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "vesk/identity.hpp"

namespace quillet::peer {

struct ShareRule {
  std::size_t limit = 0;       // units in the pool
  std::size_t guaranteed = 0;  // units any identity may take while any are free
  std::size_t reserve = 0;     // free units an identity past `guaranteed` must leave for the others
};

struct EndpointIdHash;

class IdentityShares {
  struct State;

 public:
  // One unit held by one identity; returned when destroyed.
  class Unit {
   public:
    Unit(Unit&& other) noexcept = default;
    Unit& operator=(Unit&& other) noexcept;
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;
    ~Unit();

   private:
    friend class IdentityShares;
    Unit(std::shared_ptr<State> state, const vesk::EndpointId& id) : state_(std::move(state)), id_(id) {}
    void release();
    std::shared_ptr<State> state_;
    vesk::EndpointId id_;
  };

  explicit IdentityShares(ShareRule rule);

  // Nothing when the pool is full or the identity is past its share while the others' reserve is thin.
  std::optional<Unit> try_take(const vesk::EndpointId& id);

  std::size_t held(const vesk::EndpointId& id) const;
  std::size_t in_use() const;
  const ShareRule& rule() const;

 private:
  std::shared_ptr<State> state_;
};

using SharedIdentityShares = std::shared_ptr<IdentityShares>;

// Whether the rule lets an identity holding `held` take one more unit of a pool with `in_use` units taken.
bool share_allows(const ShareRule& rule, std::size_t in_use, std::size_t held);

}  // namespace quillet::peer
