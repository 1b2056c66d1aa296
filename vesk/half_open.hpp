// The budget of half-open handshakes of one kind (direct or through the relay). Anyone can open a handshake
// before authenticating, so a full budget must not lock out the next visitor: a newcomer takes the place of an
// attempt that has shown no sign of a live peer, and the source holding the most pays first, so a flood displaces
// itself rather than the one visitor it competes with. Not thread-safe: the endpoint guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace vesk::detail {

// An attempt's place: which budget, and its ticket there.
struct HalfOpenTicket {
  bool relayed = false;
  std::uint64_t ticket = 0;
};

// `Handle` names an attempt to the caller (the endpoint keeps its connection there).
template <class Source, class Handle>
class HalfOpenBudget {
 public:
  // Attempts are numbered in the order they came: a lower ticket is an older attempt.
  using Ticket = std::uint64_t;
  struct Admission {
    Ticket ticket;
    // An attempt that gave up its place for this one: the caller ends it.
    std::optional<Handle> evicted;
  };

  HalfOpenBudget(std::size_t capacity, std::size_t per_source) : capacity_(capacity), per_source_(per_source) {}

  // A place for a new attempt from `source`, or none when every attempt that could give one up has progressed.
  // A source at its share gives up its own oldest attempt without progress; a full budget, the oldest attempt
  // without progress of the source holding the most.
  std::optional<Admission> admit(const Source& source) {
    std::optional<Ticket> victim;
    if (count(source) >= per_source_) {
      victim = oldest_idle_of(source);
      if (!victim) return std::nullopt;
    } else if (entries_.size() >= capacity_) {
      victim = idle_of_largest_source();
      if (!victim) return std::nullopt;
    }
    std::optional<Handle> evicted;
    if (victim) {
      evicted = std::move(entries_.at(*victim).handle);
      release(*victim);
    }
    const Ticket t = next_++;
    entries_.emplace(t, Entry{source, Handle{}, false});
    ++counts_[source];
    return Admission{t, std::move(evicted)};
  }

  // Names the attempt behind `t` once the caller has it; false when `t` was evicted meanwhile.
  bool attach(Ticket t, Handle h) {
    auto it = entries_.find(t);
    if (it == entries_.end()) return false;
    it->second.handle = std::move(h);
    return true;
  }

  // The peer behind `t` has shown it is live: its attempt keeps its place until it ends.
  void progressed(Ticket t) {
    auto it = entries_.find(t);
    if (it != entries_.end()) it->second.progressed = true;
  }

  // False when `t` has no place (it was evicted or released already).
  bool release(Ticket t) {
    auto it = entries_.find(t);
    if (it == entries_.end()) return false;
    auto c = counts_.find(it->second.source);
    if (--c->second == 0) counts_.erase(c);
    entries_.erase(it);
    return true;
  }

  bool holds(Ticket t) const { return entries_.contains(t); }
  std::size_t size() const { return entries_.size(); }
  std::size_t count(const Source& source) const {
    auto it = counts_.find(source);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  struct Entry {
    Source source;
    Handle handle;
    bool progressed;
  };

  std::optional<Ticket> oldest_idle_of(const Source& source) const {
    for (const auto& [t, e] : entries_)
      if (!e.progressed && e.source == source) return t;
    return std::nullopt;
  }

  // One pass over the budget (a few hundred entries), only when it is full.
  std::optional<Ticket> idle_of_largest_source() const {
    std::optional<Ticket> best;
    std::size_t best_count = 0;
    for (const auto& [t, e] : entries_) {
      if (e.progressed) continue;
      const std::size_t n = count(e.source);
      if (n > best_count) {  // strictly more: among equals the oldest, met first, stays
        best = t;
        best_count = n;
      }
    }
    return best;
  }

  std::size_t capacity_, per_source_;
  Ticket next_ = 1;
  std::map<Ticket, Entry> entries_;
  std::map<Source, std::size_t> counts_;
};

}  // namespace vesk::detail
