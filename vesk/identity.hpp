// Node identities (Ed25519) and relay URLs.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/error.hpp"

namespace vesk {

using quillet::util::Error;
using quillet::util::Result;

// The public half of a node key: the identity under which peers reach a node.
class EndpointId {
 public:
  static constexpr std::size_t SIZE = 32;
  EndpointId() = default;  // all zero; not a valid point, only a placeholder
  // Refuses 32 bytes that are not a valid Ed25519 point.
  static Result<EndpointId> from_bytes(std::span<const std::uint8_t> bytes);
  // 64 hexadecimal digits in either letter case.
  static Result<EndpointId> parse(std::string_view text);

  const std::array<std::uint8_t, SIZE>& bytes() const { return bytes_; }
  // 64 lower-case hexadecimal digits.
  std::string to_string() const;

  friend auto operator<=>(const EndpointId&, const EndpointId&) = default;
  friend bool operator==(const EndpointId&, const EndpointId&) = default;

 private:
  std::array<std::uint8_t, SIZE> bytes_{};
};

// A 32-byte Ed25519 seed.
class SecretKey {
 public:
  static constexpr std::size_t SIZE = 32;
  // 32 bytes from the operating system's random source.
  static SecretKey generate();
  static SecretKey from_bytes(const std::array<std::uint8_t, SIZE>& seed);

  const std::array<std::uint8_t, SIZE>& bytes() const { return seed_; }
  EndpointId public_id() const;
  // Ed25519 signature over a message.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

 private:
  SecretKey() = default;
  std::array<std::uint8_t, SIZE> seed_{};
};

bool verify_signature(const EndpointId& signer, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

// Any absolute URL. Whether it can serve as a relay is decided when an endpoint binds.
class RelayUrl {
 public:
  static Result<RelayUrl> parse(std::string_view text);

  // The normalised text: lower-case scheme and host, default port dropped, empty path as "/" when there is a host.
  const std::string& str() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }  // empty when the URL has none; IPv6 without brackets
  std::optional<std::uint16_t> port() const { return port_; }  // explicit, non-default port
  // The port to dial: the explicit one, else the scheme's default (80/443), else none.
  std::optional<std::uint16_t> effective_port() const;
  const std::string& path_and_query() const { return path_; }

  friend bool operator==(const RelayUrl& a, const RelayUrl& b) { return a.text_ == b.text_; }

 private:
  std::string text_, scheme_, host_, path_;
  std::optional<std::uint16_t> port_;
};

}  // namespace vesk

template <>
struct fmt::formatter<vesk::EndpointId> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk::EndpointId& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<vesk::RelayUrl> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vesk::RelayUrl& url, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(url.str(), ctx);
  }
};
