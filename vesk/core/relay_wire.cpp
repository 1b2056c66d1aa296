#include "vesk/core/relay_wire.hpp"

#ifdef BOOST_ASIO_VERSION
#error "the core does no I/O: it must not include Asio"
#endif

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace vesk::relay {

namespace {

void put(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
void put(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

template <std::size_t N>
std::array<std::uint8_t, N> take_array(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, N> a{};
  std::copy_n(bytes.begin(), N, a.begin());
  return a;
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Error bad(std::string_view what) { return Error(fmt::format("中继消息格式错误: {}", what)); }

}  // namespace

Result<Message> decode(std::span<const std::uint8_t> f) {
  if (f.empty()) return bad("空消息");
  const auto type = f[0];
  switch (static_cast<MessageType>(type)) {
    case MessageType::Challenge: {
      if (f.size() != 2 + NONCE_SIZE) return bad("challenge 长度不符");
      return Message(Challenge{f[1], take_array<NONCE_SIZE>(f.subspan(2))});
    }
    case MessageType::Auth: {
      constexpr std::size_t fixed = 2 + ID_SIZE + SIGNATURE_SIZE + 1;
      if (f.size() < fixed) return bad("auth 过短");
      const std::size_t host_len = f[fixed - 1];
      if (f.size() != fixed + host_len) return bad("auth 长度不符");
      if (host_len == 0) return bad("auth 缺少主机名");
      Auth a;
      a.version = f[1];
      a.id = take_array<ID_SIZE>(f.subspan(2));
      a.signature = take_array<SIGNATURE_SIZE>(f.subspan(2 + ID_SIZE));
      a.host = text_of(f.subspan(fixed));
      return Message(std::move(a));
    }
    case MessageType::AuthOk: {
      if (f.size() < 4) return bad("auth ok 过短");
      const std::size_t stun_len = f[3];
      if (f.size() != 4 + stun_len) return bad("auth ok 长度不符");
      AuthOk m;
      m.max_frame = static_cast<std::uint16_t>((f[1] << 8) | f[2]);
      m.stun = text_of(f.subspan(4));
      return Message(std::move(m));
    }
    case MessageType::AuthRefused:
      return Message(AuthRefused{text_of(f.subspan(1))});
    case MessageType::SendPacket: {
      if (f.size() <= SEND_HEADER) return bad("send packet 过短");
      SendPacket p;
      p.priority = (f[1] & SEND_FLAG_PRIORITY) != 0;
      p.dest = take_array<ID_SIZE>(f.subspan(2));
      p.payload = f.subspan(SEND_HEADER);
      return Message(p);
    }
    case MessageType::RecvPacket: {
      if (f.size() <= RECV_HEADER) return bad("recv packet 过短");
      return Message(RecvPacket{take_array<ID_SIZE>(f.subspan(1)), f.subspan(RECV_HEADER)});
    }
    case MessageType::PeerGone:
      if (f.size() != 1 + ID_SIZE) return bad("peer gone 长度不符");
      return Message(PeerGone{take_array<ID_SIZE>(f.subspan(1))});
    case MessageType::Displaced:
      if (f.size() != 1) return bad("displaced 长度不符");
      return Message(Displaced{});
  }
  return Message(UnknownMessage{type});
}

std::vector<std::uint8_t> encode(const Challenge& m) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(MessageType::Challenge), m.version};
  put(out, m.nonce);
  return out;
}

std::vector<std::uint8_t> encode(const Auth& m) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(MessageType::Auth), m.version};
  put(out, m.id);
  put(out, m.signature);
  const auto host = std::string_view(m.host).substr(0, MAX_HOST_SIZE);
  out.push_back(static_cast<std::uint8_t>(host.size()));
  put(out, host);
  return out;
}

std::vector<std::uint8_t> encode(const AuthOk& m) {
  const auto stun = std::string_view(m.stun).substr(0, 255);
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(MessageType::AuthOk),
                                static_cast<std::uint8_t>(m.max_frame >> 8),
                                static_cast<std::uint8_t>(m.max_frame & 0xff),
                                static_cast<std::uint8_t>(stun.size())};
  put(out, stun);
  return out;
}

std::vector<std::uint8_t> encode(const AuthRefused& m) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(MessageType::AuthRefused)};
  put(out, std::string_view(m.reason).substr(0, 1024));
  return out;
}

std::vector<std::uint8_t> encode(const SendPacket& m) {
  std::vector<std::uint8_t> out;
  out.reserve(SEND_HEADER + m.payload.size());
  out.push_back(static_cast<std::uint8_t>(MessageType::SendPacket));
  out.push_back(m.priority ? SEND_FLAG_PRIORITY : 0);
  put(out, m.dest);
  put(out, m.payload);
  return out;
}

std::vector<std::uint8_t> encode(const RecvPacket& m) {
  std::vector<std::uint8_t> out;
  out.reserve(RECV_HEADER + m.payload.size());
  out.push_back(static_cast<std::uint8_t>(MessageType::RecvPacket));
  put(out, m.source);
  put(out, m.payload);
  return out;
}

std::vector<std::uint8_t> encode(const PeerGone& m) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(MessageType::PeerGone)};
  put(out, m.id);
  return out;
}

std::vector<std::uint8_t> encode(const Displaced&) { return {static_cast<std::uint8_t>(MessageType::Displaced)}; }

std::vector<std::uint8_t> login_message(std::string_view host, const Nonce& nonce) {
  host = host.substr(0, MAX_HOST_SIZE);
  std::vector<std::uint8_t> out;
  out.reserve(LOGIN_DOMAIN.size() + 1 + host.size() + NONCE_SIZE);
  put(out, LOGIN_DOMAIN);
  out.push_back(static_cast<std::uint8_t>(host.size()));
  put(out, host);
  put(out, nonce);
  return out;
}

std::string websocket_target(std::string_view path_and_query) {
  std::string_view path = path_and_query, query;
  if (auto q = path_and_query.find('?'); q != std::string_view::npos) {
    path = path_and_query.substr(0, q);
    query = path_and_query.substr(q);
  }
  std::string target;
  if (path.empty() || path == "/") {
    target = std::string(WEBSOCKET_PATH);
  } else if (path.ends_with(WEBSOCKET_PATH)) {
    target = std::string(path);
  } else {
    target = std::string(path);
    if (!target.ends_with('/')) target += '/';
    target += WEBSOCKET_PATH.substr(1);
  }
  if (target.front() != '/') target.insert(target.begin(), '/');
  target += query;
  return target;
}

std::string join_host_port(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<HostPort> split_host_port(std::string_view text) {
  std::string_view host, port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return Error(fmt::format("地址格式应为 HOST:PORT: {}", text));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || text.find(':') != colon)
      return Error(fmt::format("地址格式应为 HOST:PORT: {}", text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Brackets only ever enclose an IPv6 literal; a host still holding one could never be dialled, nor written back.
  const bool stray_bracket = host.find_first_of("[]") != std::string_view::npos;
  if (host.empty() || stray_bracket || port.empty() || ec != std::errc{} || end != port.data() + port.size() ||
      value > 65535)
    return Error(fmt::format("地址格式应为 HOST:PORT: {}", text));
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

}  // namespace vesk::relay
