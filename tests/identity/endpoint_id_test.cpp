/*
 * Checks secret keys, signatures and endpoint identifiers against the Ed25519 test vector of RFC
 * 8032 and against freshly generated keys. A seed becomes a secret key, which yields a public
 * identifier and signatures, and verification needs only the identifier, the message and the
 * signature. The fixed vector proves agreement with the standard, while generated keys prove that
 * two keys do not stand in for each other. The remaining tests take identifiers through text and
 * bytes and back, and require malformed input to come back as an error result.
 */
#include "vesk/identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::array<std::uint8_t, 32> seed_from_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    // Two digits make one byte, high half first, so "9d" at index 0 becomes 0x9d. Fewer than 64
    // digits makes substr or stoi throw instead of leaving zero bytes in the seed.
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// RFC 8032, section 7.1, TEST 1.
constexpr std::string_view kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
    "5141438e7a100b";

}  // namespace

TEST(SecretKey, Rfc8032Test1SeedGivesPublicKeyAndSignature) {
  auto key = vesk::SecretKey::from_bytes(seed_from_hex(kRfcSeed));
  EXPECT_EQ(key.public_id().to_string(), kRfcPublic);

  // TEST 1 signs the empty message, so the empty argument here is the vector's own input.
  auto sig = key.sign({});
  std::string sig_hex;
  for (auto b : sig) sig_hex += fmt::format("{:02x}", b);
  EXPECT_EQ(sig_hex, kRfcSignature);
  EXPECT_TRUE(vesk::verify_signature(key.public_id(), {}, sig));

  std::vector<std::uint8_t> other{1};
  EXPECT_FALSE(vesk::verify_signature(key.public_id(), other, sig));
  // Flipping one bit turns the first byte from 0xe5 into 0xe4, which must be enough to break the
  // signature.
  sig[0] ^= 1;
  EXPECT_FALSE(vesk::verify_signature(key.public_id(), {}, sig));
  EXPECT_FALSE(vesk::verify_signature(key.public_id(), {}, std::span(sig).first(63)));
}

TEST(SecretKey, GeneratedKeysDifferAndSignVerifiably) {
  auto a = vesk::SecretKey::generate();
  auto b = vesk::SecretKey::generate();
  EXPECT_NE(a.bytes(), b.bytes());
  EXPECT_NE(a.public_id(), b.public_id());
  std::vector<std::uint8_t> msg{'h', 'i'};
  EXPECT_TRUE(vesk::verify_signature(a.public_id(), msg, a.sign(msg)));
  EXPECT_FALSE(vesk::verify_signature(b.public_id(), msg, a.sign(msg)));
}

TEST(EndpointId, ParsesEitherCasePrintsLowerCase) {
  std::string upper(kRfcPublic);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto lower_id = vesk::EndpointId::parse(kRfcPublic);
  auto upper_id = vesk::EndpointId::parse(upper);
  ASSERT_TRUE(lower_id.ok()) << lower_id.error().full();
  ASSERT_TRUE(upper_id.ok()) << upper_id.error().full();
  EXPECT_EQ(*lower_id, *upper_id);
  EXPECT_EQ(upper_id->to_string(), kRfcPublic);
  EXPECT_EQ(fmt::format("{}", *upper_id), kRfcPublic);
  auto again = vesk::EndpointId::from_bytes(upper_id->bytes());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *upper_id);
}

TEST(EndpointId, RefusesMalformedText) {
  std::string good(kRfcPublic);
  struct Case {
    std::string text;
    const char* why;
  };
  // The last four texts hold 64 valid hex digits, so a length and digit check alone would accept
  // them; their refusal has to come from decoding the bytes as a curve point. For example, 64
  // times 'f' encodes a coordinate of 2^255 - 1, above the field prime 2^255 - 19.
  const std::vector<Case> cases = {
      {good.substr(0, 63), "63 digits"},
      {good + "0", "65 digits"},
      {"", "empty"},
      {"g" + good.substr(1), "bad digit first"},
      {good.substr(0, 63) + "z", "bad digit last"},
      {" " + good.substr(1), "blank"},
      {good.substr(0, 62) + "\n", "newline inside"},
      {std::string(64, '0'), "all zero: small-order point"},
      {"01" + std::string(62, '0'), "identity point"},
      {"02" + std::string(62, '0'), "not on the curve"},
      {std::string(64, 'f'), "non-canonical encoding"},
  };
  for (const auto& c : cases) {
    auto r = vesk::EndpointId::parse(c.text);
    EXPECT_FALSE(r.ok()) << c.why;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

TEST(EndpointId, FromBytesRefusesWrongLength) {
  std::vector<std::uint8_t> shorter(31, 0x11);
  EXPECT_FALSE(vesk::EndpointId::from_bytes(shorter).ok());
}

TEST(EndpointId, OrdersBytewiseLikeItsText) {
  auto a = vesk::SecretKey::generate().public_id();
  auto b = vesk::SecretKey::generate().public_id();
  // The keys are random, so either order may occur and the two comparisons only have to agree.
  // They do when bytes compare as unsigned, because '0' to '9' sort before 'a' to 'f': 0x9f < 0xa0
  // just as "9f" < "a0".
  EXPECT_EQ(a < b, a.to_string() < b.to_string());
}
