// The relay's message codec: one WebSocket binary message per frame, first byte its type.
// Layouts are in docs/relay-protocol.md; this file and that document change together.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.hpp"

namespace vesk::relay {

using quillet::util::Error;
using quillet::util::Result;

inline constexpr std::uint8_t PROTOCOL_VERSION = 1;
// Frames above this are refused; a QUIC packet on the relay is at most 1452 bytes, discovery messages less.
inline constexpr std::size_t DEFAULT_MAX_FRAME = 4096;
inline constexpr std::size_t NONCE_SIZE = 32;
inline constexpr std::size_t ID_SIZE = 32;
inline constexpr std::size_t SIGNATURE_SIZE = 64;
inline constexpr std::size_t MAX_HOST_SIZE = 255;
// The only request target the relay upgrades.
inline constexpr std::string_view WEBSOCKET_PATH = "/relay";
// Signed ahead of the host and the nonce, so a login signature can never be mistaken for any other signature
// made with a node key.
inline constexpr std::string_view LOGIN_DOMAIN{"quillet-relay/login/v1\0", 23};

// Header bytes in front of the payload of a send packet / received packet.
inline constexpr std::size_t SEND_HEADER = 2 + ID_SIZE;
inline constexpr std::size_t RECV_HEADER = 1 + ID_SIZE;

enum class MessageType : std::uint8_t {
  Challenge = 0x01,
  Auth = 0x02,
  AuthOk = 0x03,
  AuthRefused = 0x04,
  SendPacket = 0x05,
  RecvPacket = 0x06,
  PeerGone = 0x07,
  Displaced = 0x08,
};

// An EndpointId as it travels: the relay keys its table by these bytes and never needs to know whether they are a
// valid curve point (an id that is not one can never log in, so nothing is ever addressed to it).
using RawId = std::array<std::uint8_t, ID_SIZE>;
using Nonce = std::array<std::uint8_t, NONCE_SIZE>;
using Signature = std::array<std::uint8_t, SIGNATURE_SIZE>;

inline constexpr std::uint8_t SEND_FLAG_PRIORITY = 0x01;

struct Challenge {
  std::uint8_t version = PROTOCOL_VERSION;
  Nonce nonce{};
};
struct Auth {
  std::uint8_t version = PROTOCOL_VERSION;
  RawId id{};
  Signature signature{};
  std::string host;  // the relay's host as the client dialled it
};
struct AuthOk {
  std::uint16_t max_frame = DEFAULT_MAX_FRAME;
  std::string stun;  // "host:port" ("[v6]:port"), empty when the relay offers no STUN
};
struct AuthRefused {
  std::string reason;
};
// Payload spans of decoded packets point into the frame they were decoded from.
struct SendPacket {
  RawId dest{};
  bool priority = false;
  std::span<const std::uint8_t> payload;
};
struct RecvPacket {
  RawId source{};
  std::span<const std::uint8_t> payload;
};
struct PeerGone {
  RawId id{};
};
struct Displaced {};
// A type this version does not know; receivers ignore it so later versions can add messages.
struct UnknownMessage {
  std::uint8_t type = 0;
};

using Message =
    std::variant<Challenge, Auth, AuthOk, AuthRefused, SendPacket, RecvPacket, PeerGone, Displaced, UnknownMessage>;

// Decodes one frame. A known type with a wrong layout is an error; an unknown type is UnknownMessage.
Result<Message> decode(std::span<const std::uint8_t> frame);

std::vector<std::uint8_t> encode(const Challenge& m);
std::vector<std::uint8_t> encode(const Auth& m);
std::vector<std::uint8_t> encode(const AuthOk& m);
std::vector<std::uint8_t> encode(const AuthRefused& m);
std::vector<std::uint8_t> encode(const SendPacket& m);
std::vector<std::uint8_t> encode(const RecvPacket& m);
std::vector<std::uint8_t> encode(const PeerGone& m);
std::vector<std::uint8_t> encode(const Displaced& m);

// What a client signs to log in: LOGIN_DOMAIN, the host's length (1 byte), the host, the nonce.
std::vector<std::uint8_t> login_message(std::string_view host, const Nonce& nonce);

// The WebSocket request target for a relay URL's path: "/" and "" become "/relay", a path already ending in
// "/relay" stays, any other path gets "/relay" appended (so a relay behind a reverse proxy can live under a prefix).
std::string websocket_target(std::string_view url_path_and_query);

// "host:port", with brackets around an IPv6 literal.
std::string join_host_port(std::string_view host, std::uint16_t port);
struct HostPort {
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
};
Result<HostPort> split_host_port(std::string_view text);

}  // namespace vesk::relay
