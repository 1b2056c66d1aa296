// The endpoint's first look at a datagram: the header decoder that routes it and the check that lets a client
// Initial open a connection, on datagrams a stranger can send.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vesk/quic_conn.hpp"

namespace vesk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ids(std::size_t n, std::uint8_t first) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// A long header: first byte, version, then each id behind its length byte.
Bytes long_header(std::uint8_t first, std::uint32_t version, const Bytes& dcid, const Bytes& scid) {
  Bytes p{first, static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
          static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version)};
  p.push_back(static_cast<std::uint8_t>(dcid.size()));
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.push_back(static_cast<std::uint8_t>(scid.size()));
  p.insert(p.end(), scid.begin(), scid.end());
  return p;
}

Bytes short_header(std::size_t id_bytes) {
  Bytes p{0x41};
  const Bytes id = ids(id_bytes, 1);
  p.insert(p.end(), id.begin(), id.end());
  return p;
}

// A v1 client Initial padded to the full datagram size, with an optional token.
Bytes initial(const Bytes& dcid, const Bytes& token = {}) {
  Bytes p = long_header(0xc3, 1, dcid, ids(16, 0x40));
  p.push_back(static_cast<std::uint8_t>(token.size()));
  p.insert(p.end(), token.begin(), token.end());
  const std::size_t rest = detail::QUIC_PACKET_SIZE - p.size() - 2;
  p.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));
  p.push_back(static_cast<std::uint8_t>(rest));
  p.resize(detail::QUIC_PACKET_SIZE, 0);
  return p;
}

TEST(PacketHeader, DecodesWhatItCanRouteAndNothingElse) {
  struct Case {
    const char* what;
    Bytes packet;
    bool decodes;
  };
  const Case cases[] = {
      {"empty datagram", {}, false},
      {"short header with our id length", short_header(16), true},
      {"short header shorter than our ids", short_header(3), false},
      {"v1 Initial", initial(ids(16, 1)), true},
      {"version negotiation with 20-byte ids", long_header(0x80, 0, ids(20, 1), ids(20, 0x30)), true},
      // Such ids fit no Cid: decoding them cut short would route the packet under an id that is not its own.
      {"version negotiation with a 21-byte destination id", long_header(0x80, 0, ids(21, 1), ids(8, 0x30)), false},
      {"version negotiation with a 255-byte source id", long_header(0x80, 0, ids(8, 1), ids(255, 0x30)), false},
  };
  for (const auto& c : cases) {
    const auto h = detail::decode_packet_header(c.packet);
    EXPECT_EQ(h.has_value(), c.decodes) << c.what;
  }
  const auto h = detail::decode_packet_header(initial(ids(16, 1)));
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->long_header);
  EXPECT_EQ(h->version, 1u);
  EXPECT_EQ(h->dcid, detail::Cid(ids(16, 1).data(), 16));
  EXPECT_EQ(h->scid, detail::Cid(ids(16, 0x40).data(), 16));
}

TEST(PacketHeader, OnlyAFullSizedInitialWithAnIdOfEightBytesOrMoreOpensAConnection) {
  struct Case {
    const char* what;
    Bytes packet;
    bool acceptable;
  };
  Bytes small = initial(ids(16, 1));
  small.resize(detail::QUIC_PACKET_SIZE - 1);
  const Case cases[] = {
      {"16-byte id", initial(ids(16, 1)), true},
      {"8-byte id", initial(ids(8, 1)), true},
      {"7-byte id", initial(ids(7, 1)), false},
      // ngtcp2 waives the minimum when a token is present; none of our ids is that short either.
      {"1-byte id with a token", initial(ids(1, 1), ids(5, 0x60)), false},
      {"16-byte id with a token", initial(ids(16, 1), ids(5, 0x60)), true},
      {"one byte short of the full size", small, false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::is_acceptable_initial(c.packet), c.acceptable) << c.what;
}

}  // namespace
}  // namespace vesk::test
