#include "connections/udp_sessions.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "util/task.hpp"

namespace quillet::connections {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

std::size_t mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hash_id(const vesk::EndpointId& id) {
  std::size_t h = 0;
  for (std::uint8_t b : id.bytes()) h = mix(h, b);
  return h;
}

std::size_t hash_addr(const asio::ip::udp::endpoint& addr) {
  std::size_t h = addr.port();
  const asio::ip::address a = addr.address();
  if (a.is_v4()) {
    h = mix(h, a.to_v4().to_uint());
  } else {
    for (std::uint8_t b : a.to_v6().to_bytes()) h = mix(h, b);
    h = mix(h, a.to_v6().scope_id());
  }
  return h;
}

// Client entries whose slot no longer names a session.
void drop_orphaned_clients(UdpSessionTable::Maps& maps) {
  if (maps.by_slot.empty()) {
    maps.by_client.clear();
    return;
  }
  std::erase_if(maps.by_client, [&](const auto& entry) {
    return !maps.by_slot.contains(UdpSlotKey{entry.first.owner, entry.second});
  });
}

}  // namespace

std::size_t UdpSlotKeyHash::operator()(const UdpSlotKey& k) const { return mix(hash_id(k.owner), k.slot_id); }

std::size_t UdpClientKeyHash::operator()(const UdpClientKey& k) const {
  std::size_t h = hash_id(k.owner);
  h = mix(h, k.local_port);
  h = mix(h, k.target_port);
  return mix(h, hash_addr(k.client_addr));
}

UdpSessionTable::UdpSessionTable(steady_clock::duration idle_timeout, Clock clock) : shared_(std::make_shared<Shared>()) {
  shared_->idle_timeout = idle_timeout;
  shared_->clock = clock ? std::move(clock) : Clock([] { return steady_clock::now(); });
}

asio::awaitable<UdpSessionTable::Locked> UdpSessionTable::lock() const {
  std::shared_ptr<Shared> shared = shared_;
  util::AsyncMutex::Guard guard = co_await shared->mutex.lock();
  co_return Locked{std::move(guard), &shared->maps};
}

UdpSessionTable new_udp_session_table(steady_clock::duration idle_timeout) { return UdpSessionTable(idle_timeout); }

asio::awaitable<util::Result<std::uint32_t>> open_udp_session(const UdpSessionTable& table,
                                                              const vesk::EndpointId& owner, std::uint16_t local_port,
                                                              std::uint16_t target_port,
                                                              const asio::ip::udp::endpoint& client_addr,
                                                              const LocalUdpSocketPtr& socket) {
  auto locked = co_await table.lock();
  UdpSessionTable::Maps& maps = *locked.maps;
  UdpClientKey key{owner, local_port, target_port, client_addr};
  if (auto it = maps.by_client.find(key); it != maps.by_client.end()) {
    if (auto s = maps.by_slot.find(UdpSlotKey{owner, it->second}); s != maps.by_slot.end()) {
      s->second.last_activity = table.now();
      co_return it->second;
    }
  }
  if (maps.by_slot.size() >= MAX_VISITOR_UDP_SESSIONS) {
    co_return util::Error(fmt::format("访客 UDP 会话数量已达到上限 {}", MAX_VISITOR_UDP_SESSIONS));
  }
  // Fewer than 2048 sessions exist, so this ends within 2049 draws.
  std::uint32_t slot = table.draw_slot();
  while (slot == 0 || maps.by_slot.contains(UdpSlotKey{owner, slot})) slot = table.draw_slot();
  maps.by_client[key] = slot;
  maps.by_slot.insert_or_assign(UdpSlotKey{owner, slot},
                                VisitorUdpSession{socket, client_addr, local_port, target_port, table.now()});
  co_return slot;
}

asio::awaitable<util::Result<void>> deliver_udp_to_local_client(const UdpSessionTable& table,
                                                                const vesk::EndpointId& owner, std::uint32_t slot_id,
                                                                std::uint16_t target_port,
                                                                std::span<const std::uint8_t> payload) {
  LocalUdpSocketPtr socket;
  asio::ip::udp::endpoint client;
  {
    auto locked = co_await table.lock();
    auto it = locked.maps->by_slot.find(UdpSlotKey{owner, slot_id});
    if (it == locked.maps->by_slot.end()) {
      co_return util::Error(fmt::format("未知 UDP 会话 owner={}, slot={}", owner.to_string(), slot_id));
    }
    if (it->second.target_port != target_port) {
      co_return util::Error(
          fmt::format("UDP 会话端口不匹配：期望 {}，收到 {}", it->second.target_port, target_port));
    }
    it->second.last_activity = table.now();
    socket = it->second.socket;
    client = it->second.client_addr;
  }
  // The socket is non-blocking and shared with the mapping's receive: a synchronous send never waits, and a full
  // local buffer drops the packet as UDP would.
  boost::system::error_code ec;
  socket->send_to(asio::buffer(payload.data(), payload.size()), client, 0, ec);
  if (ec) co_return util::Error(ec.message());
  co_return util::Result<void>{};
}

asio::awaitable<void> sweep_idle_udp_sessions(const UdpSessionTable& table) {
  auto locked = co_await table.lock();
  UdpSessionTable::Maps& maps = *locked.maps;
  const auto idle = table.idle_timeout();
  std::erase_if(maps.by_slot, [&](const auto& entry) {
    const auto now = table.now();
    const auto last = entry.second.last_activity;
    const auto age = now > last ? now - last : steady_clock::duration::zero();
    return age >= idle;
  });
  drop_orphaned_clients(maps);
}

steady_clock::duration sweep_period(steady_clock::duration idle_timeout) {
  return std::max<steady_clock::duration>(idle_timeout / 2, std::chrono::seconds(2));
}

asio::awaitable<void> sweep_udp_sessions(UdpSessionTable table) {
  const auto period = sweep_period(table.idle_timeout());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    co_await sweep_idle_udp_sessions(table);
    // Ticks missed while a pass ran late are skipped rather than run back to back.
    const auto now = steady_clock::now();
    next += period;
    while (next <= now) next += period;
  }
}

void spawn_udp_session_sweeper(const asio::any_io_executor& executor, const UdpSessionTable& table) {
  util::AbortableTask::spawn(executor, sweep_udp_sessions(table)).detach();
}

asio::awaitable<void> drop_mapping_udp_sessions(const UdpSessionTable& table, const vesk::EndpointId& host,
                                                std::uint16_t local_port) {
  auto locked = co_await table.lock();
  UdpSessionTable::Maps& maps = *locked.maps;
  std::erase_if(maps.by_slot, [&](const auto& entry) {
    return entry.first.owner == host && entry.second.local_port == local_port;
  });
  drop_orphaned_clients(maps);
  std::erase_if(maps.by_client,
                [&](const auto& entry) { return entry.first.owner == host && entry.first.local_port == local_port; });
}

}  // namespace quillet::connections
