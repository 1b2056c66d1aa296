/*
 * Keeps two counts, open connections and those not yet logged in, for each source key. The caller
 * asks check first, calls add once it takes the connection, logged_in when the login succeeds, and
 * remove when it closes. Nothing here locks, so calls must not overlap.
 */
#include "address_limits.hpp"

namespace quillet::relay {

namespace ip = boost::asio::ip;

AddressTable::Counts AddressTable::counts_of(const ip::address& from) const {
  auto it = counts_.find(vesk::source_key(from));
  return it == counts_.end() ? Counts{} : it->second;
}

AddressTable::Verdict AddressTable::check(const ip::address& from) const {
  const auto c = counts_of(from);
  // With a cap of 2, counts of 0 and 1 pass and 2 is refused, so an add after this reaches the cap
  // but does not pass it.
  if (c.connections >= caps_.connections) return Verdict::too_many_connections;
  if (c.pending >= caps_.pending) return Verdict::too_many_pending;
  return Verdict::admitted;
}

void AddressTable::add(const ip::address& from) {
  auto& c = counts_[vesk::source_key(from)];
  ++c.connections;
  ++c.pending;
}

void AddressTable::logged_in(const ip::address& from) {
  auto it = counts_.find(vesk::source_key(from));
  if (it != counts_.end() && it->second.pending > 0) --it->second.pending;
}

void AddressTable::remove(const ip::address& from, bool pending) {
  auto it = counts_.find(vesk::source_key(from));
  if (it == counts_.end()) return;
  auto& c = it->second;
  if (c.connections > 0) --c.connections;
  if (pending && c.pending > 0) --c.pending;
  if (c.connections == 0) counts_.erase(it);
}

std::size_t AddressTable::connections(const ip::address& from) const { return counts_of(from).connections; }
std::size_t AddressTable::pending(const ip::address& from) const { return counts_of(from).pending; }

}  // namespace quillet::relay
