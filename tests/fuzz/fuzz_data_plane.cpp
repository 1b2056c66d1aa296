// The data-plane headers a peer sends: the TCP stream's target port, a datagram's route header and a fallback
// stream's header and payload length, read as each receiver reads them. The input is
//   chunk(1) | flags(1) | max datagram size(2) | body
// `chunk` bounds every read of the stream by its low three bits plus one, or not at all when its high bit is set
// (a peer decides how its bytes arrive); the flags and size shape the sending side. The body is read as a TCP
// stream's start, as a datagram and as a fallback stream, each held against the layout it decodes; then its first
// six bytes name a slot and port and the rest is sent as one UDP payload, which must arrive as sent whichever path
// it takes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "forwarding/framing.hpp"

namespace {

namespace asio = boost::asio;
using namespace quillet::forwarding;
using quillet::util::Result;
using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Stream {
  std::span<const std::uint8_t> data;
  std::size_t chunk;
  std::size_t pos = 0;
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) {
    const std::size_t n = std::min({out.size(), chunk, data.size() - pos});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
    pos += n;
    co_return n;
  }
};

struct SendStream {
  Bytes* sink;
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> d) {
    sink->insert(sink->end(), d.begin(), d.end());
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> finish() { co_return Result<void>{}; }
};

struct Connection {
  std::optional<std::size_t> max_datagram;
  bool refuse = false;
  std::vector<Bytes> datagrams, streams;
  std::optional<std::size_t> max_datagram_size() const { return max_datagram; }
  Result<void> send_datagram(std::span<const std::uint8_t> d, bool) {
    if (refuse) return quillet::util::Error("refused");
    datagrams.emplace_back(d.begin(), d.end());
    return {};
  }
  asio::awaitable<Result<SendStream>> open_uni() {
    streams.emplace_back();
    co_return SendStream{&streams.back()};
  }
};

template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  io.run();
  check(out.has_value());
  return std::move(*out);
}

std::uint32_t be(std::span<const std::uint8_t> b) {
  std::uint32_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

void check_tcp_header(std::span<const std::uint8_t> body, std::size_t chunk) {
  Stream s{body, chunk};
  std::array<std::uint8_t, TcpStreamHeader::SIZE> head{};
  const auto got = run(read_exact(s, std::span<std::uint8_t>(head)));
  check(got.ok() == (body.size() >= TcpStreamHeader::SIZE));
  check(s.pos == std::min(body.size(), TcpStreamHeader::SIZE));  // the TCP data after the port is not touched
  if (!got) return;
  const auto h = TcpStreamHeader::decode(head);
  check(h.target_port == be(body.first(2)) && h.encode() == head);
}

void check_route_header(std::span<const std::uint8_t> body) {
  const auto h = UdpRouteHeader::decode(body);
  check(h.has_value() == (body.size() >= UdpRouteHeader::SIZE));
  if (!h) return;
  check(h->slot_id == be(body.first(4)) && h->target_port == be(body.subspan(4, 2)));
  std::array<std::uint8_t, UdpRouteHeader::SIZE> again{};
  h->encode_into(again.data());
  check(std::equal(again.begin(), again.end(), body.begin()));
}

// What the fallback reader must make of a stream: the first failing step's text, else the packet.
std::string expected_fallback_error(std::span<const std::uint8_t> body) {
  if (body.size() < UdpFallbackHeader::SIZE) return "UDP 单向流兜底头被截断";
  const std::uint32_t len = be(body.subspan(6, 2));
  if (len > MAX_UDP_PAYLOAD) return fmt::format("UDP 兜底载荷 {} 超过上限", len);
  if (be(body.subspan(4, 2)) == 0) return "UDP 目标端口不能为 0";
  if (body.size() < UdpFallbackHeader::SIZE + len) return "UDP 单向流兜底载荷被截断";
  return {};
}

void check_fallback(std::span<const std::uint8_t> body, std::size_t chunk) {
  Stream s{body, chunk};
  const auto packet = run(read_udp_fallback_packet(s));
  const std::string want_error = expected_fallback_error(body);
  check(packet.ok() == want_error.empty());
  if (!packet) {
    check(packet.error().message() == want_error);
    return;
  }
  const std::size_t len = packet->payload.size();
  check(packet->slot_id == be(body.first(4)) && packet->target_port == be(body.subspan(4, 2)));
  check(len == be(body.subspan(6, 2)) && std::equal(packet->payload.begin(), packet->payload.end(), body.begin() + 8));
  // Nothing after the payload is read, and the end check sees exactly whether more follows.
  check(s.pos == UdpFallbackHeader::SIZE + len);
  const bool ended = run(read_stream_end(s));
  check(ended == (body.size() == UdpFallbackHeader::SIZE + len));
}

void check_send(std::span<const std::uint8_t> body, std::uint8_t flags, std::size_t max_datagram, std::size_t chunk) {
  if (body.size() < UdpRouteHeader::SIZE) return;
  const std::uint32_t slot = be(body.first(4));
  const auto port = static_cast<std::uint16_t>(be(body.subspan(4, 2)));
  const auto payload = body.subspan(UdpRouteHeader::SIZE);
  Connection conn;
  if (flags & 1) conn.max_datagram = max_datagram;
  conn.refuse = (flags & 2) != 0;
  const auto sent = run(send_udp_packet(conn, slot, port, payload));
  check(sent.ok() == (payload.size() <= MAX_UDP_PAYLOAD));
  if (!sent) {
    check(conn.datagrams.empty() && conn.streams.empty());
    return;
  }
  check(conn.datagrams.size() + conn.streams.size() == 1);
  const bool fits = conn.max_datagram && UdpRouteHeader::SIZE + payload.size() <= *conn.max_datagram;
  check(conn.datagrams.size() == (fits && !conn.refuse ? 1u : 0u));
  if (!conn.datagrams.empty()) {
    const Bytes& d = conn.datagrams.front();
    const auto h = UdpRouteHeader::decode(d);
    check(h && h->slot_id == slot && h->target_port == port);
    check(std::equal(d.begin() + UdpRouteHeader::SIZE, d.end(), payload.begin(), payload.end()));
    return;
  }
  Stream back{conn.streams.front(), chunk};
  const auto packet = run(read_udp_fallback_packet(back));
  if (port == 0) {
    // The reader refuses port 0 whatever the sender did.
    check(!packet.ok());
    return;
  }
  check(packet.ok() && packet->slot_id == slot && packet->target_port == port);
  check(std::equal(packet->payload.begin(), packet->payload.end(), payload.begin(), payload.end()));
  check(run(read_stream_end(back)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t chunk = (data[0] & 0x80) ? SIZE_MAX : data[0] % 8 + 1;
  const std::uint8_t flags = data[1];
  const std::size_t max_datagram = (std::size_t{data[2]} << 8) | data[3];
  const std::span<const std::uint8_t> body(data + 4, size - 4);
  check_tcp_header(body, chunk);
  check_route_header(body);
  check_fallback(body, chunk);
  check_send(body, flags, max_datagram, chunk);
  return 0;
}
