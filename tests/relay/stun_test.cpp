#include <gtest/gtest.h>

#include "relay/stun_responder.hpp"
#include "vesk/relay/stun.hpp"

namespace {

using namespace vesk::stun;
namespace ip = boost::asio::ip;
using udp = ip::udp;

// RFC 5769 2.2 and 2.3: sample Binding Success responses (with SOFTWARE, MESSAGE-INTEGRITY and FINGERPRINT, which
// the parser must step over).
const std::vector<std::uint8_t> RFC5769_IPV4 = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
const std::vector<std::uint8_t> RFC5769_IPV6 = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa,
    0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75,
    0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};
const TransactionId RFC5769_TX = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

std::vector<std::uint8_t> xor_mapped_attribute(const std::vector<std::uint8_t>& msg) {
  for (std::size_t at = HEADER_SIZE; at + 4 <= msg.size();) {
    const std::size_t len = (msg[at + 2] << 8) | msg[at + 3];
    if (msg[at] == 0x00 && msg[at + 1] == 0x20) return {msg.begin() + at, msg.begin() + at + 4 + len};
    at += 4 + ((len + 3) & ~std::size_t{3});
  }
  return {};
}

TEST(Stun, ParsesTheRfc5769Responses) {
  auto v4 = parse_binding_success(RFC5769_IPV4);
  ASSERT_TRUE(v4.ok()) << v4.error().message();
  EXPECT_EQ(v4->transaction, RFC5769_TX);
  EXPECT_EQ(v4->mapped, udp::endpoint(ip::make_address("192.0.2.1"), 32853));

  auto v6 = parse_binding_success(RFC5769_IPV6);
  ASSERT_TRUE(v6.ok()) << v6.error().message();
  EXPECT_EQ(v6->mapped, udp::endpoint(ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853));
}

TEST(Stun, EncodesTheSameXorMappedAddressAsTheRfc) {
  auto v4 = encode_binding_success(RFC5769_TX, udp::endpoint(ip::make_address("192.0.2.1"), 32853));
  EXPECT_EQ(v4.size(), 32u);
  EXPECT_TRUE(is_stun(v4));
  EXPECT_EQ(xor_mapped_attribute(v4), xor_mapped_attribute(RFC5769_IPV4));

  auto v6 = encode_binding_success(
      RFC5769_TX, udp::endpoint(ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853));
  EXPECT_EQ(v6.size(), MAX_SUCCESS_SIZE);
  EXPECT_EQ(xor_mapped_attribute(v6), xor_mapped_attribute(RFC5769_IPV6));

  // A dual-stack socket reports IPv4 peers as mapped IPv6; they are answered as what they are.
  auto mapped = encode_binding_success(RFC5769_TX, udp::endpoint(ip::make_address("::ffff:192.0.2.1"), 32853));
  EXPECT_EQ(mapped, v4);
  auto back = parse_binding_success(mapped);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->mapped, udp::endpoint(ip::make_address("192.0.2.1"), 32853));
}

TEST(Stun, RequestsArePaddedAndRandom) {
  auto a = make_binding_request();
  auto b = make_binding_request();
  EXPECT_NE(a.transaction, b.transaction);
  ASSERT_EQ(a.bytes.size(), REQUEST_SIZE);
  EXPECT_GE(a.bytes.size(), MAX_SUCCESS_SIZE);
  EXPECT_TRUE(is_stun(a.bytes));
  auto tx = parse_binding_request(a.bytes);
  ASSERT_TRUE(tx);
  EXPECT_EQ(*tx, a.transaction);
  EXPECT_FALSE(parse_binding_request(RFC5769_IPV4));  // a response is not a request
}

TEST(Stun, RejectsWhatIsNotStun) {
  auto req = make_binding_request().bytes;
  auto bad_cookie = req;
  bad_cookie[4] ^= 1;
  auto long_header = req;
  long_header[3] += 4;  // length beyond the datagram
  auto quic_like = req;
  quic_like[0] |= 0xc0;
  auto truncated_attribute = RFC5769_IPV4;
  truncated_attribute[HEADER_SIZE + 3] = 0x40;  // SOFTWARE claims more bytes than the message holds
  auto unaligned = std::vector<std::uint8_t>(req.begin(), req.end() - 2);
  unaligned[3] -= 2;
  for (const auto* bytes : {&bad_cookie, &long_header, &quic_like, &unaligned}) {
    EXPECT_FALSE(is_stun(*bytes));
    EXPECT_FALSE(parse_binding_request(*bytes));
    EXPECT_FALSE(parse_binding_success(*bytes).ok());
  }
  EXPECT_FALSE(parse_binding_success(truncated_attribute).ok());
  EXPECT_FALSE(is_stun(std::vector<std::uint8_t>(19, 0)));

  // A success without any mapped address tells nothing.
  auto empty_success = encode_binding_success(RFC5769_TX, udp::endpoint(ip::make_address("192.0.2.1"), 1));
  empty_success.resize(HEADER_SIZE);
  empty_success[2] = empty_success[3] = 0;
  EXPECT_TRUE(is_stun(empty_success));
  EXPECT_FALSE(parse_binding_success(empty_success).ok());
}

class Responder : public ::testing::Test {
 protected:
  using Clock = quillet::relay::StunResponder::Clock;
  Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
  std::vector<std::uint8_t> request = make_binding_request().bytes;
  udp::endpoint v4{ip::make_address("198.51.100.7"), 40000};
};

TEST_F(Responder, AnswersWithTheSourceAddressAndNeverMoreBytesThanAsked) {
  quillet::relay::StunResponder r(10, 20);
  auto answer = r.answer(request, v4, t0);
  ASSERT_TRUE(answer);
  EXPECT_LE(answer->size(), request.size());
  auto parsed = parse_binding_success(*answer);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->mapped, v4);
  EXPECT_EQ(parsed->transaction, *parse_binding_request(request));

  udp::endpoint v6{ip::make_address("2001:db8::5"), 40001};
  answer = r.answer(request, v6, t0);
  ASSERT_TRUE(answer);
  EXPECT_LE(answer->size(), request.size());
  EXPECT_EQ(parse_binding_success(*answer)->mapped, v6);

  // A bare 20-byte request would get a bigger answer than itself: not answered.
  const auto bare = std::vector<std::uint8_t>(request.begin(), request.begin() + HEADER_SIZE);
  std::vector<std::uint8_t> header_only = bare;
  header_only[2] = header_only[3] = 0;
  EXPECT_TRUE(parse_binding_request(header_only));
  EXPECT_FALSE(r.answer(header_only, v4, t0));
  // Nor is an IPv6 source whose answer (44 bytes) would outgrow a 40-byte request.
  auto short_padded = encode_binding_request(RFC5769_TX);
  short_padded.resize(40);
  short_padded[3] = 20;
  short_padded[HEADER_SIZE + 3] = 16;
  ASSERT_TRUE(parse_binding_request(short_padded));
  EXPECT_TRUE(r.answer(short_padded, v4, t0));
  EXPECT_FALSE(r.answer(short_padded, v6, t0));
}

TEST_F(Responder, IgnoresGarbage) {
  quillet::relay::StunResponder r(10, 20);
  std::vector<std::vector<std::uint8_t>> garbage = {
      {}, {0x40, 1, 2, 3}, std::vector<std::uint8_t>(1200, 0xc3), RFC5769_IPV4, std::vector<std::uint8_t>(48, 0)};
  for (const auto& g : garbage) EXPECT_FALSE(r.answer(g, v4, t0));
  EXPECT_EQ(r.tracked(), 0u);  // nothing that is not a request costs a table entry
}

TEST_F(Responder, RateLimitsPerSourceAndPerIpv6Prefix) {
  quillet::relay::StunResponder r(1, 3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.answer(request, v4, t0));
  EXPECT_FALSE(r.answer(request, v4, t0));
  // Another port of the same address shares the limit; another address does not.
  EXPECT_FALSE(r.answer(request, udp::endpoint(v4.address(), 1), t0));
  EXPECT_TRUE(r.answer(request, udp::endpoint(ip::make_address("198.51.100.8"), 1), t0));
  EXPECT_TRUE(r.answer(request, v4, t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(r.answer(request, v4, t0 + std::chrono::seconds(1)));

  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(r.answer(request, udp::endpoint(ip::make_address("2001:db8:0:1::" + std::to_string(i + 1)), 9), t0));
  EXPECT_FALSE(r.answer(request, udp::endpoint(ip::make_address("2001:db8:0:1:ffff::1"), 9), t0));
  EXPECT_TRUE(r.answer(request, udp::endpoint(ip::make_address("2001:db8:0:2::1"), 9), t0));
}

TEST_F(Responder, ManySourcesCannotGrowTheTableWithoutBound) {
  quillet::relay::StunResponder r(1, 1, 4);
  int answered = 0;
  for (int i = 0; i < 100; ++i) {
    udp::endpoint from(ip::address_v4(0x0a000000u + static_cast<unsigned>(i)), 5);
    if (r.answer(request, from, t0)) ++answered;
  }
  EXPECT_LE(r.tracked(), 4u);
  // Four sources got their own bucket; the rest shared one overflow bucket (rate and burst four times).
  EXPECT_EQ(answered, 4 + 4);
  // Once the tracked sources are idle again their entries can be reused.
  EXPECT_TRUE(r.answer(request, udp::endpoint(ip::make_address("10.1.0.1"), 5), t0 + std::chrono::seconds(5)));
  EXPECT_LE(r.tracked(), 4u);
}

}  // namespace
