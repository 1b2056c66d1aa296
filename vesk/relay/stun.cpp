#include "vesk/relay/stun.hpp"

#include <sodium.h>

#include <cstring>

namespace vesk::stun {

using quillet::util::Error;
namespace ip = boost::asio::ip;

namespace {

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

std::vector<std::uint8_t> header(std::uint16_t type, std::uint16_t length, const TransactionId& tx) {
  std::vector<std::uint8_t> out;
  out.reserve(HEADER_SIZE + length);
  put16(out, type);
  put16(out, length);
  put32(out, MAGIC_COOKIE);
  out.insert(out.end(), tx.begin(), tx.end());
  return out;
}

TransactionId transaction_of(std::span<const std::uint8_t> b) {
  TransactionId tx{};
  std::memcpy(tx.data(), b.data() + 8, tx.size());
  return tx;
}

// Walks the attributes, checking every length against the message; calls f(type, value) for each.
template <class F>
bool for_each_attribute(std::span<const std::uint8_t> b, F&& f) {
  std::size_t at = HEADER_SIZE;
  while (at < b.size()) {
    if (b.size() - at < 4) return false;
    const auto type = get16(b, at);
    const std::size_t len = get16(b, at + 2);
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    if (b.size() - at - 4 < padded) return false;
    f(type, b.subspan(at + 4, len));
    at += 4 + padded;
  }
  return true;
}

std::optional<ip::udp::endpoint> read_address(std::span<const std::uint8_t> v, bool xored, const TransactionId& tx) {
  if (v.size() < 4) return std::nullopt;
  const auto family = v[1];
  std::uint16_t port = get16(v, 2);
  if (xored) port ^= static_cast<std::uint16_t>(MAGIC_COOKIE >> 16);
  if (family == 0x01 && v.size() == 8) {
    std::uint32_t a = get32(v, 4);
    if (xored) a ^= MAGIC_COOKIE;
    return ip::udp::endpoint(ip::address_v4(a), port);
  }
  if (family == 0x02 && v.size() == 20) {
    ip::address_v6::bytes_type a{};
    std::memcpy(a.data(), v.data() + 4, 16);
    if (xored) {
      std::uint8_t key[16];
      const std::uint32_t c = MAGIC_COOKIE;
      key[0] = static_cast<std::uint8_t>(c >> 24);
      key[1] = static_cast<std::uint8_t>(c >> 16);
      key[2] = static_cast<std::uint8_t>(c >> 8);
      key[3] = static_cast<std::uint8_t>(c);
      std::memcpy(key + 4, tx.data(), tx.size());
      for (int i = 0; i < 16; ++i) a[i] ^= key[i];
    }
    return ip::udp::endpoint(ip::address_v6(a), port);
  }
  return std::nullopt;
}

}  // namespace

bool is_stun(std::span<const std::uint8_t> b) {
  return b.size() >= HEADER_SIZE && (b[0] & 0xC0) == 0 && get32(b, 4) == MAGIC_COOKIE &&
         get16(b, 2) == b.size() - HEADER_SIZE && (get16(b, 2) & 3) == 0;
}

std::vector<std::uint8_t> encode_binding_request(const TransactionId& tx) {
  // PADDING (RFC 5780) fills the request so that an answer is never larger than what was asked.
  constexpr std::uint16_t pad = REQUEST_SIZE - HEADER_SIZE - 4;
  auto out = header(BINDING_REQUEST, REQUEST_SIZE - HEADER_SIZE, tx);
  put16(out, ATTR_PADDING);
  put16(out, pad);
  out.resize(REQUEST_SIZE, 0);
  return out;
}

BindingRequest make_binding_request() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  BindingRequest r;
  randombytes_buf(r.transaction.data(), r.transaction.size());
  r.bytes = encode_binding_request(r.transaction);
  return r;
}

std::optional<TransactionId> parse_binding_request(std::span<const std::uint8_t> b) {
  if (!is_stun(b) || get16(b, 0) != BINDING_REQUEST) return std::nullopt;
  if (!for_each_attribute(b, [](std::uint16_t, std::span<const std::uint8_t>) {})) return std::nullopt;
  return transaction_of(b);
}

std::vector<std::uint8_t> encode_binding_success(const TransactionId& tx, const ip::udp::endpoint& mapped) {
  ip::address addr = mapped.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  const std::uint16_t xport = mapped.port() ^ static_cast<std::uint16_t>(MAGIC_COOKIE >> 16);
  if (addr.is_v4()) {
    auto out = header(BINDING_SUCCESS, 12, tx);
    put16(out, ATTR_XOR_MAPPED_ADDRESS);
    put16(out, 8);
    out.push_back(0);
    out.push_back(0x01);
    put16(out, xport);
    put32(out, addr.to_v4().to_uint() ^ MAGIC_COOKIE);
    return out;
  }
  auto out = header(BINDING_SUCCESS, 24, tx);
  put16(out, ATTR_XOR_MAPPED_ADDRESS);
  put16(out, 20);
  out.push_back(0);
  out.push_back(0x02);
  put16(out, xport);
  auto bytes = addr.to_v6().to_bytes();
  // The key is the cookie followed by the transaction id: exactly bytes 4..19 of the header.
  for (std::size_t i = 0; i < 16; ++i) out.push_back(bytes[i] ^ out[4 + i]);
  return out;
}

Result<BindingSuccess> parse_binding_success(std::span<const std::uint8_t> b) {
  if (!is_stun(b)) return Error("不是 STUN 消息");
  if (get16(b, 0) != BINDING_SUCCESS) return Error("不是 STUN Binding 成功响应");
  const auto tx = transaction_of(b);
  std::optional<ip::udp::endpoint> xored, plain;
  const bool well_formed = for_each_attribute(b, [&](std::uint16_t type, std::span<const std::uint8_t> v) {
    if (type == ATTR_XOR_MAPPED_ADDRESS && !xored) xored = read_address(v, true, tx);
    if (type == ATTR_MAPPED_ADDRESS && !plain) plain = read_address(v, false, tx);
  });
  if (!well_formed) return Error("STUN 属性长度错误");
  if (xored) return BindingSuccess{tx, *xored};
  if (plain) return BindingSuccess{tx, *plain};
  return Error("STUN 响应缺少映射地址");
}

}  // namespace vesk::stun
