/*
 * Tests the discovery wire format at three levels: the plaintext encoding, the sealed datagram,
 * and the classifier that sorts raw datagrams by kind. The shared sample messages go through
 * encode and decode directly, then through one Sealer's seal and another's open. Further tests
 * alter, cut or redirect those bytes and expect nothing back, and the last ones feed arbitrary
 * input and check the bounded random source used to make it.
 */
#include "vesk/discovery/wire.hpp"

#include <gtest/gtest.h>

#include "sim.hpp"

namespace vesk::discovery {
namespace {

UdpAddr addr(const char* ip, std::uint16_t port) { return UdpAddr(boost::asio::ip::make_address(ip), port); }

TxId tx(std::uint8_t seed) {
  TxId t{};
  // Consecutive bytes from the seed, so tx(1) is 1, 2, 3 and so on; neighbouring seeds give ids
  // that differ in each position.
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed + i);
  return t;
}

// Covers both address families, port 65535, an empty candidate list and a full one. Sixteen is the
// longest list that survives encoding, so a seventeenth entry here would be dropped and the
// equality checks on the decoded message would fail.
std::vector<Message> sample_messages() {
  std::vector<UdpAddr> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(addr("2001:db8::1", static_cast<std::uint16_t>(1000 + i)));
  return {
      Message{tx(1), Ping{false, 0}},
      Message{tx(2), Ping{true, 0x0102030405060708ull}},
      Message{tx(3), Pong{addr("198.51.100.7", 4242)}},
      Message{tx(4), Pong{addr("2001:db8::42", 65535)}},
      Message{tx(5), Candidates{}},
      Message{tx(6), Candidates{{addr("10.0.0.1", 1), addr("::1", 2), addr("203.0.113.9", 41641)}}},
      Message{tx(7), Candidates{sixteen}},
  };
}

// Members initialise in declaration order, so random and the secret keys must stay above the
// sealers built from them.
struct Keys {
  sim::SeededRandom random{7};
  SecretKey a = sim::key_from_seed(1), b = sim::key_from_seed(2), c = sim::key_from_seed(3);
  Sealer sa{a, random}, sb{b, random}, sc{c, random};
};

TEST(DiscoveryWire, PlaintextRoundTrips) {
  const EndpointId receiver = sim::key_from_seed(9).public_id();
  for (const auto& m : sample_messages()) {
    auto bytes = encode_discovery_plaintext(receiver, m);
    auto back = decode_discovery_plaintext(bytes);
    ASSERT_TRUE(back.has_value()) << static_cast<int>(m.type());
    // The decoder gets only the bytes, so it cannot judge whether the receiver is the right one;
    // it hands the id back, and that check is left to the opening side.
    EXPECT_EQ(back->receiver, receiver.bytes());
    EXPECT_EQ(back->message, m);
  }
}

TEST(DiscoveryWire, EncodingKeepsAtMostSixteenCandidates) {
  Candidates many;
  for (int i = 0; i < 20; ++i) many.addrs.push_back(addr("192.0.2.1", static_cast<std::uint16_t>(i + 1)));
  auto back = decode_discovery_plaintext(encode_discovery_plaintext(EndpointId{}, Message{tx(0), many}));
  ASSERT_TRUE(back.has_value());
  const auto& got = std::get<Candidates>(back->message.body).addrs;
  ASSERT_EQ(got.size(), MAX_CANDIDATES);
  // Ports run from 1 to 20, so a last port of 16 shows that the first sixteen are kept; keeping
  // the last sixteen would give 20.
  EXPECT_EQ(got.back().port(), 16);
}

TEST(DiscoveryWire, PlaintextRejectsMalformedBodies) {
  const EndpointId receiver;
  // Builds the part that precedes a body: receiver id, type byte, then a filler transaction id.
  // The cases below can then break one body at a time.
  auto header = [&](std::uint8_t type) {
    std::vector<std::uint8_t> b(receiver.bytes().begin(), receiver.bytes().end());
    b.push_back(type);
    b.insert(b.end(), TX_ID_SIZE, 0xaa);
    return b;
  };
  auto with = [](std::vector<std::uint8_t> b, std::initializer_list<std::uint8_t> body) {
    b.insert(b.end(), body);
    return b;
  };
  auto ping = encode_discovery_plaintext(receiver, Message{tx(1), Ping{true, 5}});
  auto pong = encode_discovery_plaintext(receiver, Message{tx(1), Pong{addr("192.0.2.1", 80)}});
  std::vector<std::uint8_t> short_ping(ping.begin(), ping.end() - 1);
  std::vector<std::uint8_t> long_pong = pong;
  long_pong.push_back(0);
  // A well-formed IPv4 entry here is seven bytes: family 4, four address bytes, two port bytes.
  // "count above the entries" announces 2 but carries one such entry, and "candidate with trailing
  // byte" announces 1 and leaves a 9 over.
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"header only, type 0", header(0)},
      {"unknown type", with(header(4), {0, 0, 0})},
      {"type 255", with(header(255), {0})},
      {"Ping shorter than a Pong", short_ping},
      {"Pong with a trailing byte", long_pong},
      {"Pong with family 5", with(header(2), {5, 1, 2, 3, 4, 0, 80})},
      {"Pong cut short", with(header(2), {4, 1, 2, 3})},
      {"Pong with no body", header(2)},
      {"17 candidates", with(header(3), {17})},
      {"count above the entries", with(header(3), {2, 4, 1, 2, 3, 4, 0, 80})},
      {"candidate with trailing byte", with(header(3), {1, 4, 1, 2, 3, 4, 0, 80, 9})},
      {"no count", header(3)},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_discovery_plaintext(c.bytes).has_value()) << c.what;
  // Padding may grow in a later version; a longer Ping is still a Ping.
  auto longer = ping;
  longer.push_back(0);
  EXPECT_TRUE(decode_discovery_plaintext(longer).has_value());
}

// A peer answering a Ping with a Pong thus never sends more bytes than it received. The Pong
// carries an IPv6 address, the longer of the two families, and both sides are sealed so the
// sealing overhead counts too.
TEST(DiscoveryWire, APingIsNeverSmallerThanTheLargestPong) {
  Keys k;
  auto ping = k.sa.seal(k.b.public_id(), Message{tx(1), Ping{}});
  auto pong = k.sb.seal(k.a.public_id(), Message{tx(1), Pong{addr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535)}});
  EXPECT_GE(ping.size(), pong.size());
}

TEST(DiscoveryWire, SealedMessagesOpenOnlyAtTheirReceiver) {
  Keys k;
  for (const auto& m : sample_messages()) {
    auto bytes = k.sa.seal(k.b.public_id(), m);
    ASSERT_EQ(classify_datagram(bytes), DatagramKind::Discovery);
    auto opened = k.sb.open(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->sender, k.a.public_id());
    EXPECT_EQ(opened->message, m);
    EXPECT_FALSE(k.sc.open(std::span<const std::uint8_t>(bytes)).has_value()) << "a third party opened it";
  }
}

TEST(DiscoveryWire, ReflectedAndRedirectedMessagesDoNotOpen) {
  Keys k;
  auto bytes = k.sa.seal(k.b.public_id(), Message{tx(1), Ping{true, 1}});
  // Straight back to its sender.
  EXPECT_FALSE(k.sa.open(std::span<const std::uint8_t>(bytes)).has_value());
  // Back to its sender, claiming to come from the receiver: the box opens (the key is shared) but names B inside.
  auto as_from_b = bytes;
  // A named copy, so that both iterators below come from the same object; two calls to public_id
  // could yield two temporaries.
  const EndpointId b = k.b.public_id();
  // The sender's id sits in the clear after the magic and one version byte.
  std::copy(b.bytes().begin(), b.bytes().end(), as_from_b.begin() + MAGIC.size() + 1);
  EXPECT_FALSE(k.sa.open(std::span<const std::uint8_t>(as_from_b)).has_value());
  // To a third party, claiming to come from A.
  EXPECT_FALSE(k.sc.open(std::span<const std::uint8_t>(bytes)).has_value());
  // Every single changed byte breaks it.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto t = bytes;
    // Flipping a bit guarantees a change, whereas writing a fixed value could match the byte
    // already there.
    t[i] ^= 0x01;
    EXPECT_FALSE(k.sb.open(std::span<const std::uint8_t>(t)).has_value()) << "byte " << i;
  }
}

TEST(DiscoveryWire, ClassifiesDatagramsInOrder) {
  Keys k;
  auto discovery = k.sa.seal(k.b.public_id(), Message{tx(1), Ping{}});
  // A STUN header is 20 bytes with the magic cookie at offsets 4 to 7. The 19-byte copy keeps the
  // cookie, so its length alone makes it Unknown.
  std::vector<std::uint8_t> stun{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  stun.resize(20, 0);
  std::vector<std::uint8_t> short_stun(stun.begin(), stun.begin() + 19);
  std::vector<std::uint8_t> wrong_magic = discovery;
  wrong_magic[3] = 'x';
  // The QUIC cases have bit 0x40 set in their first byte (0x40, 0xc3); 0x80 lacks it and is
  // Unknown.
  const struct {
    std::vector<std::uint8_t> bytes;
    DatagramKind kind;
  } cases[] = {
      {{}, DatagramKind::Unknown},
      {{0x40}, DatagramKind::Quic},
      {{0xc3, 0, 0, 0, 1}, DatagramKind::Quic},
      {stun, DatagramKind::Stun},
      {short_stun, DatagramKind::Unknown},
      {discovery, DatagramKind::Discovery},
      {wrong_magic, DatagramKind::Unknown},
      {{0x1d, 'v', 's', 'k'}, DatagramKind::Unknown},
      {{0x80, 0x00}, DatagramKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_datagram(c.bytes), c.kind);
}

// Decoding faces raw network input: whatever arrives, it returns a value or nothing (the sanitizer build checks
// that it reads nothing out of bounds).
TEST(DiscoveryWire, DecodersSurviveArbitraryInput) {
  Keys k;
  sim::SeededRandom rng(99);
  std::vector<std::vector<std::uint8_t>> valid;
  for (const auto& m : sample_messages()) valid.push_back(k.sa.seal(k.b.public_id(), m));
  // Each input goes to all the decoders, whatever its kind, because none may rely on another
  // having filtered it first. Results are ignored.
  auto exercise = [&](std::span<const std::uint8_t> bytes) {
    (void)decode_discovery_message(bytes);
    (void)decode_discovery_plaintext(bytes);
    (void)classify_datagram(bytes);
    (void)k.sb.open(bytes);
  };
  for (const auto& v : valid) {
    // The bound is inclusive, so this runs from the empty span to the whole message.
    for (std::size_t n = 0; n <= v.size(); ++n) exercise(std::span(v).first(n));
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto t = v;
      t[i] = static_cast<std::uint8_t>(rng.below(256));
      exercise(t);
    }
  }
  const EndpointId receiver = k.b.public_id();
  for (const auto& m : sample_messages()) {
    // Altered sealed messages fail to open, so damage to them never gets as far as the body
    // parser. Plaintext is therefore damaged directly.
    auto plain = encode_discovery_plaintext(receiver, m);
    for (std::size_t n = 0; n <= plain.size(); ++n) exercise(std::span(plain).first(n));
    for (std::size_t i = 0; i < plain.size(); ++i) {
      // 0x10 and 0x11 are 16 and 17, the largest candidate count accepted and the first one
      // refused; the others probe the ends of the byte range.
      for (std::uint8_t x : {0x00, 0x01, 0x10, 0x11, 0xff}) {
        auto t = plain;
        t[i] = x;
        exercise(t);
      }
    }
  }
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> b(rng.below(400));
    rng.fill(b);
    // Random bytes hardly ever start with the magic, so even rounds get a valid prefix to carry
    // the noise further into the decoder. The size test keeps these writes inside short buffers.
    if (i % 2 == 0 && b.size() >= MAGIC.size() + 1) {
      std::copy(MAGIC.begin(), MAGIC.end(), b.begin());
      b[MAGIC.size()] = WIRE_VERSION;
    }
    exercise(b);
  }
}

TEST(DiscoveryWire, BoundedRandomStaysInRange) {
  sim::SeededRandom rng(5);
  EXPECT_EQ(rng.below(0), 0u);
  EXPECT_EQ(rng.below(1), 0u);
  std::array<int, 7> seen{};
  for (int i = 0; i < 700; ++i) {
    auto v = rng.below(7);
    // Must stop the test on failure, since v indexes the seven counters next.
    ASSERT_LT(v, 7u);
    ++seen[v];
  }
  // 700 draws over 7 values average 100 each, so a count of 50 or less means a badly skewed
  // spread.
  for (int s : seen) EXPECT_GT(s, 50);
}

}  // namespace
}  // namespace vesk::discovery
