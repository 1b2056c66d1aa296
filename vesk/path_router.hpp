// The layer below QUIC for one connection: QUIC hands over finished packets and the router puts them on the
// route the path layer chose for the connection (a direct UDP address on one of the endpoint's sockets, or the
// relay). QUIC itself sees one fixed path and never migrates. Strand-confined (the connection's strand).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vesk/endpoint.hpp"
#include "vesk/path_driver.hpp"
#include "vesk/udp_socket.hpp"

namespace vesk::detail {

class PathRouter {
 public:
  static constexpr std::uint32_t RELAY_PATH_ID = 0;

  // `block_direct` drops direct traffic while set (tests modelling a network without direct UDP).
  explicit PathRouter(const std::atomic<bool>* block_direct) : block_direct_(block_direct) {}

  // Connects the router to the endpoint's path layer and sockets; from then on the link's route decides.
  void attach(std::shared_ptr<ConnLink> link, std::shared_ptr<PathDriver> driver, std::shared_ptr<UdpSocket> sock4,
              std::shared_ptr<UdpSocket> sock6);
  const std::shared_ptr<ConnLink>& link() const { return link_; }

  // Without an attached path layer: one direct path, the handshake's.
  std::uint32_t add_direct(const UdpAddr& addr, std::shared_ptr<UdpSocket> sock);
  bool select(std::uint32_t id);
  std::optional<std::uint32_t> selected() const { return selected_; }
  std::vector<PathInfo> paths() const;

  // Sends a GSO batch on the current route. With no route the packets are dropped (QUIC retransmits).
  SendStatus send(const std::uint8_t* data, std::size_t len, std::size_t seg);
  // While the route is direct, sends a copy of the connection's close through the relay as well.
  void copy_close_to_relay(const std::uint8_t* data, std::size_t len);
  // The largest packet the current route carries.
  std::size_t packet_size() const;
  // Calls `fn` once the current route can take more.
  void notify_writable(std::function<void()> fn);

 private:
  struct Direct {
    std::uint32_t id;
    UdpAddr addr;
    std::shared_ptr<UdpSocket> sock;
  };
  const Direct* selected_direct() const;
  std::shared_ptr<UdpSocket> socket_for(const UdpAddr& a) const;
  bool copy_handshake_to_relay(const UdpAddr& to);
  void send_relay(const EndpointId& peer, const std::uint8_t* data, std::size_t len, std::size_t seg);

  const std::atomic<bool>* block_direct_;
  std::vector<Direct> direct_;
  std::uint32_t next_id_ = RELAY_PATH_ID + 1;
  std::optional<std::uint32_t> selected_;
  std::shared_ptr<ConnLink> link_;
  std::shared_ptr<PathDriver> driver_;
  std::shared_ptr<UdpSocket> sock4_, sock6_;
  // When the client's handshake first went to its remembered direct address.
  std::optional<std::chrono::steady_clock::time_point> direct_handshake_since_;
  bool handshake_over_ = false;
};

}  // namespace vesk::detail
