// Service types and the control messages that a visitor and a host exchange on a tunnel connection's control
// stream, with their length-prefixed JSON framing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "protocol/json.hpp"
#include "util/error.hpp"

namespace quillet::protocol {

using quillet::util::Error;
using quillet::util::Result;

// Application protocol identifiers. A host allows relay fallback on a connection exactly when the second one was
// negotiated.
inline constexpr std::string_view TUNNEL_ALPN = "/quillet-p2p-tunnel/forward/4";
inline constexpr std::string_view TUNNEL_ALPN_RELAY_FALLBACK = "/quillet-p2p-tunnel/forward/4-relay-fallback";

// True when the negotiated identifier is, byte for byte, the relay-fallback one.
inline bool alpn_allows_relay_fallback(std::string_view negotiated) {
  return negotiated == TUNNEL_ALPN_RELAY_FALLBACK;
}

// The largest JSON body of one control frame.
inline constexpr std::size_t MAX_CONTROL_FRAME_LEN = 65536;

enum class ServiceProtocol { Tcp, Udp, Both };

// "TCP", "UDP", "Both": what consoles show.
std::string_view display_text(ServiceProtocol protocol);
// "tcp", "udp", "both": the JSON and TOML text.
std::string_view json_text(ServiceProtocol protocol);
// The JSON/TOML text, lower case exactly.
std::optional<ServiceProtocol> service_protocol_from_text(std::string_view text);
inline bool carries_tcp(ServiceProtocol p) { return p != ServiceProtocol::Udp; }
inline bool carries_udp(ServiceProtocol p) { return p != ServiceProtocol::Tcp; }

struct ServiceDescriptor {
  std::string name;
  ServiceProtocol protocol = ServiceProtocol::Tcp;
  std::uint16_t source_port = 0;  // the service's port on the host side; what data-plane headers carry
  std::uint16_t local_port = 0;   // recommended local port on the visitor side
  bool requires_password = false;
  friend bool operator==(const ServiceDescriptor&, const ServiceDescriptor&) = default;
};

struct ServiceCredential {
  std::string name;
  std::string password;
  friend bool operator==(const ServiceCredential&, const ServiceCredential&) = default;
};

struct TunnelControlRequest {
  struct ListServices {
    friend bool operator==(const ListServices&, const ListServices&) = default;
  };
  struct AuthorizeServices {
    std::vector<ServiceCredential> credentials;
    friend bool operator==(const AuthorizeServices&, const AuthorizeServices&) = default;
  };

  std::variant<ListServices, AuthorizeServices> operation;

  static TunnelControlRequest list_services() { return {ListServices{}}; }
  static TunnelControlRequest authorize_services(std::vector<ServiceCredential> credentials) {
    return {AuthorizeServices{std::move(credentials)}};
  }
  bool is_list_services() const { return std::holds_alternative<ListServices>(operation); }
  // The credentials of an authorisation request; null for a list request.
  const AuthorizeServices* authorize() const { return std::get_if<AuthorizeServices>(&operation); }

  friend bool operator==(const TunnelControlRequest&, const TunnelControlRequest&) = default;
};

struct TunnelControlResponse {
  bool ok = false;
  std::optional<std::string> message;  // the refusal reason; none on success
  std::vector<ServiceDescriptor> services;

  static TunnelControlResponse success(std::vector<ServiceDescriptor> services) {
    return {true, std::nullopt, std::move(services)};
  }
  static TunnelControlResponse failure(std::string message) { return {false, std::move(message), {}}; }

  friend bool operator==(const TunnelControlResponse&, const TunnelControlResponse&) = default;
};

// JSON forms (see json.hpp for from_json/to_json, which use these).
void write_json(json::Writer& w, ServiceProtocol value);
void write_json(json::Writer& w, const ServiceDescriptor& value);
void write_json(json::Writer& w, const ServiceCredential& value);
void write_json(json::Writer& w, const TunnelControlRequest& value);
void write_json(json::Writer& w, const TunnelControlResponse& value);
Result<void> read_json(json::Reader& r, ServiceProtocol& out);
Result<void> read_json(json::Reader& r, ServiceDescriptor& out);
Result<void> read_json(json::Reader& r, ServiceCredential& out);
Result<void> read_json(json::Reader& r, TunnelControlRequest& out);
Result<void> read_json(json::Reader& r, TunnelControlResponse& out);

// ---- Control frames -----------------------------------------------------------------------------------------
//
// A frame is a 4-byte big-endian length N (1..=MAX_CONTROL_FRAME_LEN) and N bytes of JSON. The functions work on
// any stream type with
//   awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t>)   (0 = clean end)
//   awaitable<Result<void>> write_all(std::span<const std::uint8_t>)
// and keep no state between calls.

namespace detail {

// The body of a frame, or the refusal of a message too large for one.
template <class Message>
Result<std::string> control_frame_body(const Message& message) {
  auto body = json::to_json(message);
  if (!body) return std::move(body).error().context("序列化控制消息失败");
  if (body->size() > MAX_CONTROL_FRAME_LEN) return Error(fmt::format("控制消息超过 {} 字节", MAX_CONTROL_FRAME_LEN));
  return body;
}

std::array<std::uint8_t, 4> encode_frame_length(std::size_t length);
Error early_eof();
Error overlong_read();
// The validated length of a frame, from its four length bytes.
Result<std::size_t> decode_frame_length(const std::array<std::uint8_t, 4>& bytes);

template <class Stream>
boost::asio::awaitable<Result<void>> read_exact(Stream& stream, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = co_await stream.read_some(buffer.subspan(filled));
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return early_eof();
    if (*n > buffer.size() - filled) co_return overlong_read();
    filled += *n;
  }
  co_return Result<void>{};
}

}  // namespace detail

// Writes one frame holding `message`: the length as one complete write, then the body as another. A message too
// large for a frame, or one that cannot be serialised, writes nothing.
template <class Stream, class Message>
boost::asio::awaitable<Result<void>> write_control_frame(Stream& stream, const Message& message) {
  auto body = detail::control_frame_body(message);
  if (!body) co_return std::move(body).error();
  auto length = detail::encode_frame_length(body->size());
  if (auto r = co_await stream.write_all(std::span<const std::uint8_t>(length)); !r) {
    co_return std::move(r).context("写入控制帧长度失败");
  }
  auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body->data()), body->size());
  if (auto r = co_await stream.write_all(bytes); !r) co_return std::move(r).context("写入控制帧正文失败");
  co_return Result<void>{};
}

// Reads one frame as a Message. None when the stream ended cleanly before the first byte of a frame. Never reads
// past the frame it returns; the body buffer is allocated only once its length is known to be valid.
template <class Message, class Stream>
boost::asio::awaitable<Result<std::optional<Message>>> read_control_frame(Stream& stream) {
  std::array<std::uint8_t, 4> length{};
  auto first = co_await stream.read_some(std::span<std::uint8_t>(length.data(), 1));
  if (!first) co_return std::move(first).error().context("读取控制帧长度失败");
  if (*first == 0) co_return std::optional<Message>{};
  if (*first > 1) co_return detail::overlong_read().context("读取控制帧长度失败");
  if (auto r = co_await detail::read_exact(stream, std::span<std::uint8_t>(length.data() + 1, 3)); !r) {
    co_return std::move(r).error().context("控制帧长度被截断");
  }
  auto n = detail::decode_frame_length(length);
  if (!n) co_return std::move(n).error();
  std::vector<std::uint8_t> body(*n);
  if (auto r = co_await detail::read_exact(stream, std::span<std::uint8_t>(body)); !r) {
    co_return std::move(r).error().context("控制帧正文被截断");
  }
  auto message =
      json::from_json<Message>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!message) co_return std::move(message).error().context("反序列化控制消息失败");
  co_return std::optional<Message>(std::move(*message));
}

}  // namespace quillet::protocol

template <>
struct fmt::formatter<quillet::protocol::ServiceProtocol> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quillet::protocol::ServiceProtocol p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quillet::protocol::display_text(p), ctx);
  }
};
