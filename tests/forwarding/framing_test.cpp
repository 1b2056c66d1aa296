/*
 * Checks how UDP packets are framed for a connection and read back from a stream, against the
 * scripted connection and streams in fakes.hpp. The send tests drive send_udp_packet and then look
 * at what the fake recorded: a datagram with a 6-byte header, or a one-way stream with an 8-byte
 * header that also holds the payload length. The read tests feed hand-built frames, whole and
 * damaged, to read_udp_fallback_packet. Error and log texts are compared literally, so rewording
 * one in the framing code means changing it here too.
 */
#include "forwarding/framing.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace asio = boost::asio;
using fakes::FakeConnection;
using namespace quillet::forwarding;

namespace {

// Drives one coroutine to its end on a context of its own. io.run() must come before f.get(): this
// thread does the work, so waiting on the future first would block forever. get() also rethrows
// what the coroutine threw.
template <class T>
T run(asio::awaitable<T> op) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return f.get();
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t fill = 0xab) { return std::vector<std::uint8_t>(n, fill); }

TEST(SendUdpPacket, ChoosesDatagramOrStreamBySize) {
  struct Case {
    std::optional<std::size_t> max_datagram;
    std::size_t payload;
    bool want_datagram;
  };
  // With a limit of 1163, 1157 payload bytes and the 6-byte header fill the datagram exactly,
  // while 1158 would need 1164. No limit means datagrams are unavailable, so even an empty payload
  // takes a stream.
  const Case cases[] = {
      {1163, 1157, true},    // exactly fits: M - 6
      {1163, 1158, false},   // one too many: M - 5
      {1163, 0, true},       // empty payload: a 6-byte datagram
      {std::nullopt, 0, false},
      {std::nullopt, 100, false},
      {1163, MAX_UDP_PAYLOAD, false},
  };
  for (const auto& c : cases) {
    fakes::LogCapture logs;
    FakeConnection conn;
    conn.max_datagram = c.max_datagram;
    auto r = run(send_udp_packet(conn, 7, 8080, bytes(c.payload)));
    ASSERT_TRUE(r.ok()) << r.error().full();
    if (c.want_datagram) {
      ASSERT_EQ(conn.datagrams.size(), 1u);
      ASSERT_EQ(conn.datagrams[0].size(), 6 + c.payload);
      // Numbers go out with the high byte first: the slot fills bytes 0 to 3, so 7 lands in byte
      // 3, and port 8080 (0x1f90) gives 0x1f and 0x90.
      EXPECT_EQ(conn.datagrams[0][3], 7);
      EXPECT_EQ(conn.datagrams[0][4], 8080 >> 8);
      EXPECT_EQ(conn.datagrams[0][5], 8080 & 0xff);
      EXPECT_TRUE(conn.uni_streams.empty());
    } else {
      EXPECT_TRUE(conn.datagrams.empty());
      ASSERT_EQ(conn.uni_streams.size(), 1u);
      const auto& s = conn.uni_streams[0];
      ASSERT_EQ(s.size(), 8 + c.payload);
      // The largest payload, 65507, is 0xffe3 and still fits the two length bytes.
      EXPECT_EQ((s[6] << 8) | s[7], static_cast<int>(c.payload));
    }
    EXPECT_TRUE(logs.lines.empty()) << "a packet that does not fit is no failure";
  }
}

TEST(SendUdpPacket, OversizedPayloadIsRefusedAndNothingSent) {
  FakeConnection conn;
  // Larger than the 65514 bytes this packet would need, so only the payload limit can be the cause
  // of the refusal.
  conn.max_datagram = 70000;
  auto r = run(send_udp_packet(conn, 1, 1, bytes(MAX_UDP_PAYLOAD + 1)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "UDP 载荷 65508 超过上限 65507");
  EXPECT_TRUE(conn.datagrams.empty());
  EXPECT_TRUE(conn.uni_streams.empty());
}

TEST(SendUdpPacket, RefusedDatagramLogsAndFallsBack) {
  fakes::LogCapture logs;
  FakeConnection conn;
  conn.max_datagram = 1163;
  // The packet takes 16 bytes of the 1163 allowed, so a datagram is tried first and the stream is
  // used only because of the refusal.
  conn.refuse_datagrams = true;
  auto r = run(send_udp_packet(conn, 42, 53, bytes(10)));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(conn.uni_streams.size(), 1u);
  auto lines = logs.matching("Datagram 发送失败，降级为单向流");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG"), std::string::npos);
  EXPECT_NE(lines[0].find("error=datagram refused slot=42 port=53"), std::string::npos);
}

TEST(SendUdpPacket, FallbackErrorsCarryTheirContext) {
  FakeConnection conn;
  // max_datagram stays unset, which sends the packet straight to the stream that cannot be opened.
  conn.fail_open_uni = true;
  auto r = run(send_udp_packet(conn, 1, 1, bytes(3)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "打开 UDP 大包兜底单向流失败: connection lost");
}

// The declared length and the bytes really present are separate, so a frame can promise more than
// it holds.
std::vector<std::uint8_t> fallback_frame(std::uint32_t slot, std::uint16_t port, std::uint16_t len,
                                         std::size_t actual_payload) {
  std::vector<std::uint8_t> out(8 + actual_payload, 0x5a);
  UdpFallbackHeader{slot, port, len}.encode_into(out.data());
  return out;
}

TEST(ReadUdpFallbackPacket, Cases) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    const char* error;  // null: success
    std::size_t payload;
  };
  auto seven = fallback_frame(1, 2, 0, 0);
  seven.pop_back();
  auto trailing = fallback_frame(9, 80, 4, 4);
  trailing.push_back(0xff);
  // Each bad frame is built to reach one check. The one declaring 65508 bytes carries none, so it
  // gets the limit error only if the length is checked before the payload is read. The one with
  // port zero has its full payload, leaving the port as the only fault.
  const Case cases[] = {
      {"whole packet", fallback_frame(5, 443, 100, 100), nullptr, 100},
      {"empty payload", fallback_frame(5, 443, 0, 0), nullptr, 0},
      {"slot zero passes", fallback_frame(0, 443, 1, 1), nullptr, 1},
      {"bytes after the payload ignored", trailing, nullptr, 4},
      {"seven header bytes", seven, "UDP 单向流兜底头被截断", 0},
      {"length too large", fallback_frame(1, 2, 65508, 0), "UDP 兜底载荷 65508 超过上限", 0},
      {"port zero", fallback_frame(1, 0, 1, 1), "UDP 目标端口不能为 0", 0},
      {"short payload", fallback_frame(1, 2, 10, 9), "UDP 单向流兜底载荷被截断", 0},
  };
  for (const auto& c : cases) {
    // At 3 bytes a read, the 8-byte header takes at least three reads, so every case also tests
    // that partial reads are joined.
    fakes::FakeRecvStream recv{c.data};
    auto r = run(read_udp_fallback_packet(recv));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().full();
      EXPECT_EQ(r->payload.size(), c.payload) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(UdpRouteHeaderTest, ShortDatagramsHoldNoPacket) {
  // Five bytes are one short of the header. The six hold slot 9 and port 0x1f90, which is 8080,
  // with no payload after them.
  std::vector<std::uint8_t> five(5, 1), six{0, 0, 0, 9, 0x1f, 0x90};
  EXPECT_FALSE(UdpRouteHeader::decode(five).has_value());
  auto h = UdpRouteHeader::decode(six);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->slot_id, 9u);
  EXPECT_EQ(h->target_port, 8080);
  std::array<std::uint8_t, 2> tcp = TcpStreamHeader{443}.encode();
  EXPECT_EQ(tcp[0], 1);
  EXPECT_EQ(tcp[1], 0xbb);
  EXPECT_EQ(TcpStreamHeader::decode(tcp).target_port, 443);
}

}  // namespace
