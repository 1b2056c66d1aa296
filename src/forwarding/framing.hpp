// The data-plane headers of a tunnel connection and the UDP send/receive helpers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "forwarding/log_target.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace quillet::forwarding {

using util::Error;
using util::Result;

inline constexpr std::size_t MAX_UDP_PAYLOAD = 65507;

namespace detail {
inline void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
}  // namespace detail

// The first bytes of every bidirectional stream after the control stream: the service's source port.
struct TcpStreamHeader {
  static constexpr std::size_t SIZE = 2;
  std::uint16_t target_port = 0;

  std::array<std::uint8_t, SIZE> encode() const {
    std::array<std::uint8_t, SIZE> out{};
    detail::put_u16(out.data(), target_port);
    return out;
  }
  static TcpStreamHeader decode(std::span<const std::uint8_t, SIZE> bytes) {
    return TcpStreamHeader{detail::get_u16(bytes.data())};
  }
};

// The start of every tunnel datagram; the payload follows to the end of the datagram.
struct UdpRouteHeader {
  static constexpr std::size_t SIZE = 6;
  std::uint32_t slot_id = 0;
  std::uint16_t target_port = 0;

  void encode_into(std::uint8_t* out) const {
    detail::put_u32(out, slot_id);
    detail::put_u16(out + 4, target_port);
  }
  // None for a datagram too short to hold a packet (receivers drop it silently).
  static std::optional<UdpRouteHeader> decode(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < SIZE) return std::nullopt;
    return UdpRouteHeader{detail::get_u32(datagram.data()), detail::get_u16(datagram.data() + 4)};
  }
};

// The head of a unidirectional stream that carries exactly one UDP packet.
struct UdpFallbackHeader {
  static constexpr std::size_t SIZE = 8;
  std::uint32_t slot_id = 0;
  std::uint16_t target_port = 0;
  std::uint16_t payload_len = 0;

  void encode_into(std::uint8_t* out) const {
    detail::put_u32(out, slot_id);
    detail::put_u16(out + 4, target_port);
    detail::put_u16(out + 6, payload_len);
  }
  static UdpFallbackHeader decode(std::span<const std::uint8_t, SIZE> b) {
    return UdpFallbackHeader{detail::get_u32(b.data()), detail::get_u16(b.data() + 4), detail::get_u16(b.data() + 6)};
  }
};

struct UdpPacket {
  std::uint32_t slot_id = 0;
  std::uint16_t target_port = 0;
  std::vector<std::uint8_t> payload;
};

// Reads exactly buffer.size() bytes; an end of stream before that is an error.
template <class Recv>
boost::asio::awaitable<Result<void>> read_exact(Recv& recv, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    Result<std::size_t> n = co_await recv.read_some(buffer.subspan(done));
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return Error("stream ended early");
    done += *n;
  }
  co_return Result<void>{};
}

// Sends one UDP payload as a datagram when the connection takes one that large, else on its own
// unidirectional stream. Never waits for datagram buffer room and never retries. `more`: the caller has the next
// payload for this connection at hand, so the datagram may wait for it (see vesk::Connection::send_datagram).
template <class Conn>
boost::asio::awaitable<Result<void>> send_udp_packet(Conn& conn, std::uint32_t slot_id, std::uint16_t target_port,
                                                     std::span<const std::uint8_t> payload, bool more = false) {
  if (payload.size() > MAX_UDP_PAYLOAD) {
    co_return Error(fmt::format("UDP 载荷 {} 超过上限 {}", payload.size(), MAX_UDP_PAYLOAD));
  }
  std::optional<std::size_t> max_datagram = conn.max_datagram_size();
  if (max_datagram && UdpRouteHeader::SIZE + payload.size() <= *max_datagram) {
    // send_datagram copies it before returning and nothing here waits in between, so one buffer per thread
    // serves every datagram without an allocation each.
    thread_local std::vector<std::uint8_t> datagram;
    datagram.resize(UdpRouteHeader::SIZE + payload.size());
    UdpRouteHeader{slot_id, target_port}.encode_into(datagram.data());
    if (!payload.empty()) std::memcpy(datagram.data() + UdpRouteHeader::SIZE, payload.data(), payload.size());
    Result<void> sent = conn.send_datagram(datagram, more);
    if (sent) co_return Result<void>{};
    QLOG_DEBUG(log::target::forwarding, "Datagram 发送失败，降级为单向流", log::Field{"error", sent.error().full()},
               log::field("slot", slot_id), log::field("port", target_port));
  }
  std::vector<std::uint8_t> frame(UdpFallbackHeader::SIZE + payload.size());
  UdpFallbackHeader{slot_id, target_port, static_cast<std::uint16_t>(payload.size())}.encode_into(frame.data());
  if (!payload.empty()) std::memcpy(frame.data() + UdpFallbackHeader::SIZE, payload.data(), payload.size());
  auto stream = co_await conn.open_uni();
  if (!stream) co_return std::move(stream).error().context("打开 UDP 大包兜底单向流失败");
  Result<void> written = co_await stream->write_all(frame);
  if (!written) co_return std::move(written).error().context("写入 UDP 大包兜底帧失败");
  Result<void> finished = co_await stream->finish();
  if (!finished) co_return std::move(finished).error().context("关闭 UDP 大包兜底流失败");
  co_return Result<void>{};
}

// Reads the one packet of a fallback stream. Sets no time limit; reads nothing after the packet.
template <class Recv>
boost::asio::awaitable<Result<UdpPacket>> read_udp_fallback_packet(Recv& recv) {
  std::array<std::uint8_t, UdpFallbackHeader::SIZE> head{};
  Result<void> got = co_await read_exact(recv, std::span<std::uint8_t>(head));
  if (!got) co_return std::move(got).error().context("UDP 单向流兜底头被截断");
  UdpFallbackHeader h = UdpFallbackHeader::decode(head);
  if (h.payload_len > MAX_UDP_PAYLOAD) co_return Error(fmt::format("UDP 兜底载荷 {} 超过上限", h.payload_len));
  if (h.target_port == 0) co_return Error("UDP 目标端口不能为 0");
  UdpPacket packet{h.slot_id, h.target_port, std::vector<std::uint8_t>(h.payload_len)};
  if (h.payload_len > 0) {
    got = co_await read_exact(recv, std::span<std::uint8_t>(packet.payload));
    if (!got) co_return std::move(got).error().context("UDP 单向流兜底载荷被截断");
  }
  co_return packet;
}

// Waits for the end of a stream whose expected bytes have all been read: true at a clean end, false when more data
// or an error came instead. Reads at most one byte. A receiver that drops a stream before its end asks the sender
// to stop, which costs both sides a frame and leaves the sender to reset a stream it had already finished.
template <class Recv>
boost::asio::awaitable<bool> read_stream_end(Recv& recv) {
  std::array<std::uint8_t, 1> probe{};
  Result<std::size_t> n = co_await recv.read_some(std::span<std::uint8_t>(probe));
  co_return n && *n == 0;
}

}  // namespace quillet::forwarding
