// One UDP socket of an endpoint, tuned for bulk QUIC: large buffers, GSO batches on send, GRO and recvmmsg on
// receive. Sending goes straight to the kernel from whichever strand sends (UDP sends on one descriptor are
// safe from several threads); everything that touches the Asio socket object runs on the socket's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "util/error.hpp"
#include "vesk/strand_op.hpp"

namespace vesk::detail {

namespace asio = boost::asio;
using quillet::util::Result;
using UdpAddr = asio::ip::udp::endpoint;

enum class SendStatus { Ok, Blocked, Failed };

// What the first bytes of a datagram say it is.
enum class PacketKind { Quic, Stun, Discovery, Drop };
PacketKind classify_packet(std::span<const std::uint8_t> pkt);

class UdpSocket : public std::enable_shared_from_this<UdpSocket> {
 public:
  static constexpr std::size_t RECV_BATCH = 16;
  static constexpr std::size_t RECV_BUF = 64 * 1024;
  static constexpr std::size_t MAX_GSO_SEGMENTS = 64;

  // Binds `addr` (IPv6 sockets are v6-only).
  static Result<std::shared_ptr<UdpSocket>> open(const asio::any_io_executor& ex, const UdpAddr& addr);
  ~UdpSocket();

  UdpAddr local_addr() const { return local_; }
  bool is_v6() const { return local_.address().is_v6(); }
  bool gso() const { return gso_.load(std::memory_order_relaxed); }
  Strand& strand() { return strand_; }

  // Sends `data` to `to` as segments of `seg_size` bytes (the last may be shorter), from local address `source`
  // when the socket is bound to the wildcard address and `source` is one of its family; an unspecified `source`
  // leaves the choice to the route. A source the host no longer has falls back to the route's choice. Thread-safe.
  SendStatus send(const UdpAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg_size,
                  const asio::ip::address& source = {});
  // One datagram with the IP TTL / hop limit set for it alone (path discovery's low-TTL probes) and, when given,
  // from local address `source` (an answer goes out from the address it answers; a host may have several).
  // Thread-safe.
  SendStatus send_with_ttl(const UdpAddr& to, std::span<const std::uint8_t> data, std::optional<std::uint8_t> ttl,
                           const std::optional<asio::ip::address>& source = std::nullopt);
  // Calls `fn` once the socket may take more data (at once if closed). Thread-safe.
  void notify_writable(std::function<void()> fn);

  // One received datagram (after splitting GRO batches).
  struct Datagram {
    std::span<const std::uint8_t> data;
    const UdpAddr* from;
    const asio::ip::address* local;  // the address it was sent to; unspecified when the kernel did not say
  };
  // Runs `on_batch` on the socket's strand with each batch of datagrams until close().
  void start_receiving(std::function<void(std::span<const Datagram>)> on_batch);
  // Stops receiving. With `release` the descriptor closes too: only once nothing can send on it any more.
  void close(bool release);
  bool closed() const { return closed_.load(); }

 private:
  UdpSocket(const asio::any_io_executor& ex, asio::ip::udp::socket sock);
  void wait_readable();
  void drain_readable();
  // Writes the source's control message into `ctrl` and returns its length: 0 when the route chooses.
  std::size_t source_cmsg(const asio::ip::address& source, char* ctrl) const;
  SendStatus send_gso(const UdpAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg_size,
                      const asio::ip::address& source);
  SendStatus send_segments(const UdpAddr& to, const std::uint8_t* data, std::size_t len, std::size_t seg_size,
                           const asio::ip::address& source);

  Strand strand_;
  asio::ip::udp::socket sock_;
  int fd_ = -1;
  UdpAddr local_;
  bool wildcard_ = false;  // bound to the unspecified address: the kernel picks each packet's source
  std::atomic<bool> gso_{false};
  bool gro_ = false;
  std::atomic<bool> closed_{false};

  // Strand-only.
  std::function<void(std::span<const Datagram>)> on_batch_;
  std::vector<std::function<void()>> writable_waiters_;
  bool waiting_writable_ = false;
  std::vector<std::uint8_t> rx_bufs_;
  std::vector<std::uint8_t> rx_ctrl_;
  std::vector<UdpAddr> rx_from_;
  std::vector<asio::ip::address> rx_local_;
  std::vector<Datagram> rx_out_;
};

}  // namespace vesk::detail
