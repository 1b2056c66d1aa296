// The visitor's UDP sessions of one run: every local client of every UDP mapping gets its own non-zero slot id,
// which the host knows it by. Sessions belong to the run, not to a host connection, so they survive reconnects.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>

#include "util/async_mutex.hpp"
#include "util/error.hpp"
#include "vesk/identity.hpp"

namespace quillet::connections {

using LocalUdpSocket = boost::asio::ip::udp::socket;
// Shared between a UDP mapping and the sessions opened through it; replies to a client leave through it.
using LocalUdpSocketPtr = std::shared_ptr<LocalUdpSocket>;

// For the whole table, all mappings together.
inline constexpr std::size_t MAX_VISITOR_UDP_SESSIONS = 2048;

struct VisitorUdpSession {
  LocalUdpSocketPtr socket;
  boost::asio::ip::udp::endpoint client_addr;
  std::uint16_t local_port = 0;
  std::uint16_t target_port = 0;
  std::chrono::steady_clock::time_point last_activity;
};

struct UdpSlotKey {
  vesk::EndpointId owner;
  std::uint32_t slot_id = 0;
  friend bool operator==(const UdpSlotKey&, const UdpSlotKey&) = default;
};

struct UdpClientKey {
  vesk::EndpointId owner;
  std::uint16_t local_port = 0;
  std::uint16_t target_port = 0;
  boost::asio::ip::udp::endpoint client_addr;
  friend bool operator==(const UdpClientKey&, const UdpClientKey&) = default;
};

struct UdpSlotKeyHash {
  std::size_t operator()(const UdpSlotKey& k) const;
};
struct UdpClientKeyHash {
  std::size_t operator()(const UdpClientKey& k) const;
};

// A cheap handle; copies share the maps, the slot counter and the clock.
class UdpSessionTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Maps {
    std::unordered_map<UdpSlotKey, VisitorUdpSession, UdpSlotKeyHash> by_slot;
    std::unordered_map<UdpClientKey, std::uint32_t, UdpClientKeyHash> by_client;
  };

  // `clock` is the monotonic clock of the activity stamps; tests pass their own.
  explicit UdpSessionTable(std::chrono::steady_clock::duration idle_timeout, Clock clock = {});

  std::chrono::steady_clock::duration idle_timeout() const { return shared_->idle_timeout; }
  std::chrono::steady_clock::time_point now() const { return shared_->clock(); }

  // The maps under the table's lock, for the operations below and for inspection in tests.
  struct Locked {
    util::AsyncMutex::Guard guard;
    Maps* maps;
  };
  boost::asio::awaitable<Locked> lock() const;

  // Draws the next slot id from the run's counter (0 included; callers skip it).
  std::uint32_t draw_slot() const { return shared_->next_slot.fetch_add(1, std::memory_order_relaxed); }
  // Moves the counter, so tests can reach its wrap without four billion sessions.
  void set_next_slot(std::uint32_t value) const { shared_->next_slot.store(value, std::memory_order_relaxed); }

 private:
  struct Shared {
    util::AsyncMutex mutex;
    Maps maps;  // guarded by mutex
    std::atomic<std::uint32_t> next_slot{1};
    std::chrono::steady_clock::duration idle_timeout;
    Clock clock;
  };
  std::shared_ptr<Shared> shared_;
};

UdpSessionTable new_udp_session_table(std::chrono::steady_clock::duration idle_timeout);

// The slot of the client's session, existing or new; fails when a new one would exceed the table's limit.
boost::asio::awaitable<util::Result<std::uint32_t>> open_udp_session(const UdpSessionTable& table,
                                                                     const vesk::EndpointId& owner,
                                                                     std::uint16_t local_port,
                                                                     std::uint16_t target_port,
                                                                     const boost::asio::ip::udp::endpoint& client_addr,
                                                                     const LocalUdpSocketPtr& socket);

// Hands a packet from the host to the local client of its session; the lock is released before sending.
boost::asio::awaitable<util::Result<void>> deliver_udp_to_local_client(const UdpSessionTable& table,
                                                                       const vesk::EndpointId& owner,
                                                                       std::uint32_t slot_id,
                                                                       std::uint16_t target_port,
                                                                       std::span<const std::uint8_t> payload);

// One pass of the sweeper: removes sessions idle for at least the idle time, then client entries without a session.
boost::asio::awaitable<void> sweep_idle_udp_sessions(const UdpSessionTable& table);

// The sweeper task body: a pass at once, then one per max(idle time / 2, 2 s); never ends by itself.
boost::asio::awaitable<void> sweep_udp_sessions(UdpSessionTable table);
std::chrono::steady_clock::duration sweep_period(std::chrono::steady_clock::duration idle_timeout);

// Starts sweep_udp_sessions as a detached task.
void spawn_udp_session_sweeper(const boost::asio::any_io_executor& executor, const UdpSessionTable& table);

// Removes every session of one stopped mapping (owner and local port) and the client entries that lost theirs.
boost::asio::awaitable<void> drop_mapping_udp_sessions(const UdpSessionTable& table, const vesk::EndpointId& host,
                                                       std::uint16_t local_port);

}  // namespace quillet::connections
