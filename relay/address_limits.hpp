// How many connections each source address holds at the relay, logged in or still logging in, so that one address
// cannot take the room every other client needs.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <unordered_map>

#include "vesk/source_limiter.hpp"

namespace quillet::relay {

// Addresses are grouped as the STUN limits group them: an IPv4 address (an IPv4-mapped IPv6 address counts as its
// IPv4 one), or an IPv6 /64, which one host commonly owns whole. An address is tracked only while it has a
// connection open, so the table is never larger than the relay's connections.
class AddressTable {
 public:
  struct Caps {
    std::size_t connections;  // logged in or not
    std::size_t pending;      // not logged in yet
  };
  enum class Verdict { admitted, too_many_connections, too_many_pending };

  explicit AddressTable(Caps caps) : caps_(caps) {}

  // Whether one more connection from `from` fits; counts nothing, so the caller can still turn it away for other
  // reasons.
  Verdict check(const boost::asio::ip::address& from) const;
  // Counts a new connection from `from` that has not logged in yet.
  void add(const boost::asio::ip::address& from);
  // A connection from `from` logged in: it stops counting as pending.
  void logged_in(const boost::asio::ip::address& from);
  // A connection from `from` closed; `pending`: it had not logged in.
  void remove(const boost::asio::ip::address& from, bool pending);

  std::size_t connections(const boost::asio::ip::address& from) const;
  std::size_t pending(const boost::asio::ip::address& from) const;
  // Address groups with a connection open.
  std::size_t tracked() const { return counts_.size(); }

 private:
  struct Counts {
    std::size_t connections = 0, pending = 0;
  };
  struct KeyHash {
    std::size_t operator()(const vesk::SourceKey& k) const {
      std::size_t h = 1469598103934665603ull;
      for (auto b : k) h = (h ^ b) * 1099511628211ull;
      return h;
    }
  };

  Counts counts_of(const boost::asio::ip::address& from) const;

  Caps caps_;
  std::unordered_map<vesk::SourceKey, Counts, KeyHash> counts_;
};

}  // namespace quillet::relay
