// STUN (RFC 5389) Binding messages: just enough for an endpoint to learn its public address from the relay's
// responder, and for that responder to answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "util/error.hpp"

namespace vesk::stun {

using quillet::util::Result;

inline constexpr std::uint32_t MAGIC_COOKIE = 0x2112A442;
inline constexpr std::size_t HEADER_SIZE = 20;
inline constexpr std::uint16_t BINDING_REQUEST = 0x0001;
inline constexpr std::uint16_t BINDING_SUCCESS = 0x0101;
inline constexpr std::uint16_t ATTR_MAPPED_ADDRESS = 0x0001;
inline constexpr std::uint16_t ATTR_XOR_MAPPED_ADDRESS = 0x0020;
inline constexpr std::uint16_t ATTR_PADDING = 0x0026;
// The largest answer the responder sends (an IPv6 XOR-MAPPED-ADDRESS). The responder never answers with more
// bytes than it was sent, so requests are padded to at least this size.
inline constexpr std::size_t MAX_SUCCESS_SIZE = HEADER_SIZE + 4 + 20;
inline constexpr std::size_t REQUEST_SIZE = 48;

using TransactionId = std::array<std::uint8_t, 12>;

// A STUN header: first two bits zero, the magic cookie, and a length that matches the datagram. Cheap enough to
// classify every datagram of a shared socket.
bool is_stun(std::span<const std::uint8_t> bytes);

struct BindingRequest {
  TransactionId transaction{};
  std::vector<std::uint8_t> bytes;
};
// A Binding Request with a random transaction id, padded to REQUEST_SIZE.
BindingRequest make_binding_request();
std::vector<std::uint8_t> encode_binding_request(const TransactionId& transaction);

// The responder's side. None for anything that is not a well-formed Binding Request.
std::optional<TransactionId> parse_binding_request(std::span<const std::uint8_t> bytes);
// A Binding Success carrying only XOR-MAPPED-ADDRESS (32 bytes for IPv4, 44 for IPv6). An IPv4-mapped IPv6
// address is answered as IPv4.
std::vector<std::uint8_t> encode_binding_success(const TransactionId& transaction,
                                                 const boost::asio::ip::udp::endpoint& mapped);

struct BindingSuccess {
  TransactionId transaction{};
  boost::asio::ip::udp::endpoint mapped;
};
// XOR-MAPPED-ADDRESS, or MAPPED-ADDRESS from an old server; an error for anything else. The caller matches the
// transaction id against the requests it has outstanding.
Result<BindingSuccess> parse_binding_success(std::span<const std::uint8_t> bytes);

}  // namespace vesk::stun
