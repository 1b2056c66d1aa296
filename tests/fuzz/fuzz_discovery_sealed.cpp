// The opening of sealed path-discovery datagrams, where a stranger's bytes first meet the key agreement and the
// plaintext decoder. Random bytes never open, so the input's first byte chooses:
//   0: the rest is a whole datagram, opened as it is;
//   1: the rest is a plaintext, sealed by a fixed sender to the fixed receiver exactly as a peer would seal it
//      (libsodium's box, written out here rather than through Sealer, so the plaintext can be anything).
// What opens must be what the plaintext decoder makes of it, from the sender named on the outside; it must seal and
// open again to the same message and encode back to the same bytes; no byte of it may be changed without the
// datagram then failing to open, and neither its sender nor a third party may open it.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "vesk/discovery/wire.hpp"

namespace {

using namespace vesk::discovery;
using vesk::EndpointId;
using vesk::SecretKey;
using Bytes = std::vector<std::uint8_t>;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Nonces from a counter: the same input seals the same way every run.
class CountingRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(++n_);
  }

 private:
  std::uint64_t n_ = 0;
};

SecretKey key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return SecretKey::from_bytes(seed);
}

struct Party {
  SecretKey secret;
  CountingRandom random;
  Sealer sealer{secret, random};
  explicit Party(std::uint8_t fill) : secret(key(fill)) {}
};

Party& sender() {
  static Party p(0x11);
  return p;
}
Party& receiver() {
  static Party p(0x22);
  return p;
}
Party& stranger() {
  static Party p(0x33);
  return p;
}

// Seals `plain` from `from` to `to` the way every peer does: its Ed25519 keys as X25519 keys, one box.
Bytes seal_raw(const SecretKey& from, const EndpointId& to, std::span<const std::uint8_t> plain,
               const std::array<std::uint8_t, NONCE_SIZE>& nonce) {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), from.bytes().data());
  std::array<std::uint8_t, 32> x_sk{}, x_pk{};
  check(crypto_sign_ed25519_sk_to_curve25519(x_sk.data(), sk.data()) == 0);
  check(crypto_sign_ed25519_pk_to_curve25519(x_pk.data(), to.bytes().data()) == 0);
  Bytes out(MAGIC.begin(), MAGIC.end());
  out.push_back(WIRE_VERSION);
  const EndpointId id = from.public_id();
  out.insert(out.end(), id.bytes().begin(), id.bytes().end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  const std::size_t head = out.size();
  out.resize(head + MAC_SIZE + plain.size());
  check(crypto_box_easy(out.data() + head, plain.data(), plain.size(), nonce.data(), x_pk.data(), x_sk.data()) == 0);
  return out;
}

// The message must survive its own encoder and the Sealer both ways.
void check_round_trip(const Message& m, std::span<const std::uint8_t> plain) {
  const EndpointId& to = receiver().sealer.id();
  const Bytes encoded = encode_discovery_plaintext(to, m);
  auto again = decode_discovery_plaintext(encoded);
  check(again && again->receiver == to.bytes() && again->message == m);
  if (std::holds_alternative<Ping>(m.body)) {
    // A Ping keeps its flag's low bit and its clock; the rest of its body is padding.
    check(encoded.size() <= plain.size() && std::equal(encoded.begin(), encoded.begin() + PLAINTEXT_HEADER_SIZE,
                                                       plain.begin()));
  } else {
    check(std::equal(encoded.begin(), encoded.end(), plain.begin(), plain.end()));
  }
  const Bytes sealed = sender().sealer.seal(to, m, plain.size() + ENVELOPE_HEADER_SIZE + MAC_SIZE);
  check(classify_datagram(sealed) == DatagramKind::Discovery);
  auto opened = receiver().sealer.open(sealed);
  check(opened && opened->sender == sender().sealer.id() && opened->message == m);
}

void check_tamper_proof(Bytes datagram, std::span<const std::uint8_t> choice) {
  std::size_t at = 0;
  for (auto b : choice) at = at * 31 + b;
  at %= datagram.size();
  datagram[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
  check(!receiver().sealer.open(datagram));
}

void open_sealed(std::span<const std::uint8_t> plain) {
  std::array<std::uint8_t, NONCE_SIZE> nonce{};
  for (std::size_t i = 0; i < plain.size(); ++i) nonce[i % NONCE_SIZE] ^= plain[i];
  const Bytes datagram = seal_raw(sender().secret, receiver().sealer.id(), plain, nonce);
  check(classify_datagram(datagram) == DatagramKind::Discovery);

  const auto opened = receiver().sealer.open(datagram);
  const auto want = decode_discovery_plaintext(plain);
  const bool for_us = want && want->receiver == receiver().sealer.id().bytes();
  check(opened.has_value() == for_us);
  // Neither the one who sealed it (a reflection) nor anyone it was not sealed for opens it.
  check(!sender().sealer.open(datagram));
  check(!stranger().sealer.open(datagram));
  if (!opened) return;
  check(opened->sender == sender().sealer.id() && opened->message == want->message);
  check_round_trip(opened->message, plain);
  check_tamper_proof(datagram, plain);
}

void open_datagram(std::span<const std::uint8_t> datagram) {
  const auto sealed = decode_discovery_message(datagram);
  const auto opened = receiver().sealer.open(datagram);
  check(!opened || sealed);
  if (!opened) return;
  check(opened->sender.bytes() == sealed->sender && opened->sender != receiver().sealer.id());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return sodium_init() < 0 ? 1 : 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    open_datagram(rest);
  } else {
    open_sealed(rest);
  }
  return 0;
}
