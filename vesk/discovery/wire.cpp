/*
 * Turns discovery messages into sealed datagrams and back, and sorts incoming datagrams by their
 * first bytes. Sealer::seal encodes a plaintext, draws a nonce and encrypts behind a clear header;
 * Sealer::open splits that header off, decrypts the box and parses what comes out. Both go through
 * one least-recently-used cache of per-peer keys, so opening changes state just as sealing does,
 * and calls on one Sealer must not overlap. Malformed input gives an empty optional.
 */
#include "vesk/discovery/wire.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace vesk::discovery {
namespace {

constexpr std::size_t SHARED_KEY_CACHE = 1024;
constexpr std::array<std::uint8_t, 4> STUN_COOKIE{0x21, 0x12, 0xa4, 0x42};

// A cursor over borrowed bytes, which must outlive it. A failed take, byte or be leaves the
// position where it was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool take(std::span<std::uint8_t> out) {
    if (data_.size() < out.size()) return false;
    std::copy_n(data_.begin(), out.size(), out.begin());
    data_ = data_.subspan(out.size());
    return true;
  }
  std::optional<std::uint8_t> byte() {
    if (data_.empty()) return std::nullopt;
    std::uint8_t b = data_[0];
    data_ = data_.subspan(1);
    return b;
  }
  // n may be at most 8, since larger counts shift the leading bytes out of v. The bytes 0x01 0xbb
  // give 443.
  std::optional<std::uint64_t> be(std::size_t n) {
    if (data_.size() < n) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[i];
    data_ = data_.subspan(n);
    return v;
  }
  std::optional<UdpAddr> address() {
    auto family = byte();
    if (!family) return std::nullopt;
    IpAddr ip;
    if (*family == 4) {
      boost::asio::ip::address_v4::bytes_type b;
      if (!take(b)) return std::nullopt;
      ip = boost::asio::ip::address_v4(b);
    } else if (*family == 6) {
      boost::asio::ip::address_v6::bytes_type b;
      if (!take(b)) return std::nullopt;
      ip = boost::asio::ip::address_v6(b);
    } else {
      return std::nullopt;
    }
    auto port = be(2);
    if (!port) return std::nullopt;
    return UdpAddr(ip, static_cast<std::uint16_t>(*port));
  }
  std::span<const std::uint8_t> rest() const { return data_; }
  bool empty() const { return data_.empty(); }

 private:
  std::span<const std::uint8_t> data_;
};

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t n) {
  // Testing before decrementing lets the unsigned i run from n - 1 down to 0 without wrapping.
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_address(std::vector<std::uint8_t>& out, const UdpAddr& addr) {
  const IpAddr ip = addr.address();
  if (ip.is_v4()) {
    out.push_back(4);
    auto b = ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(6);
    auto b = ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  put_be(out, addr.port(), 2);
}

}  // namespace

std::optional<SealedMessage> decode_discovery_message(std::span<const std::uint8_t> datagram) {
  // 62 clear bytes, a 16-byte MAC and a 45-byte plaintext header make 123 bytes the least a
  // datagram can have. The unchecked copies below rely on this test.
  if (datagram.size() < ENVELOPE_HEADER_SIZE + MAC_SIZE + PLAINTEXT_HEADER_SIZE) return std::nullopt;
  if (!std::equal(MAGIC.begin(), MAGIC.end(), datagram.begin())) return std::nullopt;
  if (datagram[MAGIC.size()] != WIRE_VERSION) return std::nullopt;
  SealedMessage m;
  auto p = datagram.subspan(MAGIC.size() + 1);
  std::copy_n(p.begin(), m.sender.size(), m.sender.begin());
  p = p.subspan(m.sender.size());
  std::copy_n(p.begin(), m.nonce.size(), m.nonce.begin());
  m.box = p.subspan(m.nonce.size());
  return m;
}

std::vector<std::uint8_t> encode_discovery_plaintext(const EndpointId& receiver, const Message& message) {
  std::vector<std::uint8_t> out;
  out.reserve(PLAINTEXT_HEADER_SIZE + 1 + MAX_CANDIDATES * ADDRESS_MAX_SIZE);
  out.insert(out.end(), receiver.bytes().begin(), receiver.bytes().end());
  out.push_back(static_cast<std::uint8_t>(message.type()));
  out.insert(out.end(), message.tx.begin(), message.tx.end());
  if (const auto* ping = std::get_if<Ping>(&message.body)) {
    const std::size_t start = out.size();
    out.push_back(ping->nominate ? 1 : 0);
    put_be(out, ping->sent_ms, 8);
    out.resize(start + PING_BODY_SIZE, 0);
  } else if (const auto* pong = std::get_if<Pong>(&message.body)) {
    put_address(out, pong->observed);
  } else {
    const auto& c = std::get<Candidates>(message.body);
    // Candidates past the sixteenth are left out, because the decoder rejects a larger count.
    const std::size_t n = std::min(c.addrs.size(), MAX_CANDIDATES);
    out.push_back(static_cast<std::uint8_t>(n));
    for (std::size_t i = 0; i < n; ++i) put_address(out, c.addrs[i]);
  }
  return out;
}

std::optional<Plaintext> decode_discovery_plaintext(std::span<const std::uint8_t> plaintext) {
  Reader r(plaintext);
  Plaintext p;
  if (!r.take(p.receiver)) return std::nullopt;
  auto type = r.byte();
  if (!type) return std::nullopt;
  if (!r.take(p.message.tx)) return std::nullopt;
  switch (*type) {
    case static_cast<std::uint8_t>(MessageType::Ping): {
      // Longer Pings are accepted (the padding may grow); shorter ones could draw a larger Pong.
      if (r.rest().size() < PING_BODY_SIZE) return std::nullopt;
      Ping ping;
      // The size test above covers these 9 bytes, so both optionals can be dereferenced. Flag bits
      // other than the lowest, and the bytes after the clock, are ignored.
      ping.nominate = (*r.byte() & 1) != 0;
      ping.sent_ms = *r.be(8);
      p.message.body = ping;
      return p;
    }
    case static_cast<std::uint8_t>(MessageType::Pong): {
      auto addr = r.address();
      if (!addr || !r.empty()) return std::nullopt;
      p.message.body = Pong{*addr};
      return p;
    }
    case static_cast<std::uint8_t>(MessageType::Candidates): {
      auto n = r.byte();
      if (!n || *n > MAX_CANDIDATES) return std::nullopt;
      Candidates c;
      for (std::uint8_t i = 0; i < *n; ++i) {
        auto addr = r.address();
        if (!addr) return std::nullopt;
        c.addrs.push_back(*addr);
      }
      // The count has to account for all the bytes: a count of 1 followed by two addresses is
      // refused.
      if (!r.empty()) return std::nullopt;
      p.message.body = std::move(c);
      return p;
    }
    default:
      return std::nullopt;
  }
}

DatagramKind classify_datagram(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return DatagramKind::Unknown;
  if (datagram[0] & 0x40) return DatagramKind::Quic;
  // A STUN header has 20 bytes, starts with two zero bits and holds the cookie at offset 4; the
  // length test also keeps the comparison inside the datagram.
  if (datagram.size() >= 20 && (datagram[0] & 0xc0) == 0 &&
      std::equal(STUN_COOKIE.begin(), STUN_COOKIE.end(), datagram.begin() + 4))
    return DatagramKind::Stun;
  if (datagram.size() >= MAGIC.size() && std::equal(MAGIC.begin(), MAGIC.end(), datagram.begin()))
    return DatagramKind::Discovery;
  return DatagramKind::Unknown;
}

std::uint64_t Random::below(std::uint64_t bound) {
  if (bound == 0) return 0;
  // Rejection sampling keeps the result uniform.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  // limit is a multiple of bound, so v % bound favours no value: for bound 10 the top six values
  // of v are redrawn. A uniform draw fails at most half the time, and the cap of 64 stops a source
  // that keeps returning high values from looping forever; the result is then 0.
  for (int i = 0; i < 64; ++i) {
    std::array<std::uint8_t, 8> b{};
    fill(b);
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    if (v < limit) return v % bound;
  }
  return 0;
}

void SystemRandom::fill(std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); }

// random is kept by reference and must outlive the Sealer.
Sealer::Sealer(const SecretKey& secret, Random& random) : random_(random), id_(secret.public_id()) {
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  // The identity is an Ed25519 seed while crypto_box needs X25519: the seed is expanded to a
  // signing pair, whose secret half is converted and then wiped.
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret.bytes().data());
  crypto_sign_ed25519_sk_to_curve25519(x_secret_.data(), sk.data());
  sodium_memzero(sk.data(), sk.size());
}

Sealer::~Sealer() {
  sodium_memzero(x_secret_.data(), x_secret_.size());
  for (auto& [_, k] : keys_) sodium_memzero(k.key.data(), k.key.size());
}

// Returns null when peer is not a usable public key. The pointer goes into a map node, so it stays
// good until that entry is evicted, which a later call for another peer can do.
const Sealer::SharedKey* Sealer::shared_key(const KeyBytes& peer) {
  if (auto it = keys_.find(peer); it != keys_.end()) {
    it->second.last_used = ++use_counter_;
    return &it->second;
  }
  std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> x_pk{};
  if (crypto_sign_ed25519_pk_to_curve25519(x_pk.data(), peer.data()) != 0) return nullptr;
  SharedKey k;
  if (crypto_box_beforenm(k.key.data(), x_pk.data(), x_secret_.data()) != 0) return nullptr;
  // Eviction waits until the new key exists, so an unusable peer costs no cached entry.
  if (keys_.size() >= SHARED_KEY_CACHE) {
    auto oldest = std::min_element(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) {
      return a.second.last_used < b.second.last_used;
    });
    sodium_memzero(oldest->second.key.data(), oldest->second.key.size());
    keys_.erase(oldest);
  }
  k.last_used = ++use_counter_;
  auto [it, _] = keys_.emplace(peer, k);
  // emplace copied the key, so the local copy has to be wiped too.
  sodium_memzero(k.key.data(), k.key.size());
  return &it->second;
}

// A plain Ping makes a 69-byte plaintext and a 147-byte datagram. With padded_to = 1200 the
// plaintext grows to 1200 - 62 - 16 = 1122 bytes; a value of 147 or less changes nothing.
std::vector<std::uint8_t> Sealer::seal(const EndpointId& receiver, const Message& message, std::size_t padded_to) {
  const SharedKey* k = shared_key(receiver.bytes());
  if (!k) return {};  // an EndpointId is always a valid point; nothing to send otherwise
  std::vector<std::uint8_t> plain = encode_discovery_plaintext(receiver, message);
  // The padding is the Ping body's zero tail, inside the box: a path that carries it carries a sealed whole.
  if (std::holds_alternative<Ping>(message.body) && padded_to > ENVELOPE_HEADER_SIZE + MAC_SIZE + plain.size())
    plain.resize(padded_to - ENVELOPE_HEADER_SIZE - MAC_SIZE, 0);
  std::vector<std::uint8_t> out(ENVELOPE_HEADER_SIZE + MAC_SIZE + plain.size());
  std::copy(MAGIC.begin(), MAGIC.end(), out.begin());
  out[MAGIC.size()] = WIRE_VERSION;
  std::copy(id_.bytes().begin(), id_.bytes().end(), out.begin() + MAGIC.size() + 1);
  // nonce is a window into out, so filling it also writes the header field. It must be filled
  // before encryption and must not repeat under the same shared key; 24 random bytes make a repeat
  // negligible.
  std::span<std::uint8_t> nonce(out.data() + MAGIC.size() + 1 + EndpointId::SIZE, NONCE_SIZE);
  random_.fill(nonce);
  crypto_box_easy_afternm(out.data() + ENVELOPE_HEADER_SIZE, plain.data(), plain.size(), nonce.data(), k->key.data());
  return out;
}

std::optional<Sealer::Opened> Sealer::open(const SealedMessage& sealed) {
  // A message claiming to come from us is a reflection (or a loop): never ours to open.
  if (sealed.sender == id_.bytes()) return std::nullopt;
  // Repeated from the decoder because a caller may pass a SealedMessage it built itself; without
  // it box.size() - MAC_SIZE could wrap.
  if (sealed.box.size() < MAC_SIZE + PLAINTEXT_HEADER_SIZE) return std::nullopt;
  const SharedKey* k = shared_key(sealed.sender);
  if (!k) return std::nullopt;
  std::vector<std::uint8_t> plain(sealed.box.size() - MAC_SIZE);
  if (crypto_box_open_easy_afternm(plain.data(), sealed.box.data(), sealed.box.size(), sealed.nonce.data(),
                                   k->key.data()) != 0)
    return std::nullopt;
  auto p = decode_discovery_plaintext(plain);
  // The receiver inside the box is what stops a message sent to someone else being replayed to us.
  if (!p || p->receiver != id_.bytes()) return std::nullopt;
  auto sender = EndpointId::from_bytes(sealed.sender);
  if (!sender.ok()) return std::nullopt;
  return Opened{*sender, std::move(p->message)};
}

std::optional<Sealer::Opened> Sealer::open(std::span<const std::uint8_t> datagram) {
  auto sealed = decode_discovery_message(datagram);
  if (!sealed) return std::nullopt;
  return open(*sealed);
}

}  // namespace vesk::discovery
