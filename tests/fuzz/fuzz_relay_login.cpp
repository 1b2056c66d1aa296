// The relay's login sequence as a whole, against a real relay server on loopback: the HTTP request, the WebSocket
// upgrade, the challenge, the signed login and what follows it. Each input is one TCP connection, from its own
// loopback source address (127.1.0.0/16, in turn), so per-address limits of the relay never decide an outcome.
//   first byte even: the rest is sent as it is, the sending side is shut, and whatever the relay answers is read;
//   first byte odd:  flags(1) | more(1) | extra header lines NUL host NUL after-login bytes
//     a well-formed upgrade request (with the extra header lines, each ended as one) is sent; once the challenge
//     comes, a login is sent as the flags choose, then the after-login bytes, and the answer is read to the end.
// A relay may refuse anything, but only in the ways the protocol allows: a login succeeds exactly when the
// signature over this connection's challenge is good and every other field is right, a refusal names the first
// fault, nothing but a binary login message draws a login answer, and every connection ends once the client's
// does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/hosts.hpp"
#include "relay/server.hpp"
#include "vesk/identity.hpp"
#include "vesk/core/relay_wire.hpp"

namespace {

namespace asio = boost::asio;
namespace wire = vesk::relay;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view SERVED_HOST = "relay.test";

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// ---- the relay, for the whole run ----

struct Relay {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
  std::shared_ptr<quillet::relay::RelayServer> server;
  std::thread thread;
  std::uint16_t port = 0;

  Relay() {
    quillet::relay::ServerConfig cfg;
    cfg.listen = {{asio::ip::make_address("127.0.0.1"), 0}};
    cfg.hostnames = {std::string(SERVED_HOST)};
    cfg.stun = false;
    auto s = quillet::relay::RelayServer::start(io.get_executor(), cfg);
    check(s.ok());
    server = *s;
    port = server->port();
    thread = std::thread([this] { io.run(); });
  }
};

Relay* relay = nullptr;

const vesk::SecretKey& client_key() {
  static const vesk::SecretKey key = [] {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x44);
    return vesk::SecretKey::from_bytes(seed);
  }();
  return key;
}

// ---- one client connection, plain blocking sockets ----

class Client {
 public:
  Client() {
    static std::uint32_t next = 0;
    const std::uint32_t n = next++ % 65536;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd_ >= 0);
    // Every read and write is bounded: a relay that stops answering shows as a finding, not a hang.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | n);
    check(::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relay->port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      // libFuzzer's timer signal may interrupt the call; the connection goes on by itself.
      check(errno == EINTR);
      pollfd p{fd_, POLLOUT, 0};
      while (::poll(&p, 1, 5000) < 0) check(errno == EINTR);
      int error = 0;
      socklen_t len = sizeof error;
      check(::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0);
    }
  }
  ~Client() { ::close(fd_); }

  // The relay may already have closed: a failed send is part of the story, not of the harness.
  void send(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data = data.subspan(static_cast<std::size_t>(n));
    }
  }
  void send(std::string_view text) { send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())); }
  void shut() { ::shutdown(fd_, SHUT_WR); }

  // More bytes into `in`; false at the end of the stream or on a reset.
  bool receive() {
    std::uint8_t buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR) n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) check(errno == ECONNRESET);  // a timeout is a relay that neither answers nor closes
    if (n <= 0) return false;
    in.insert(in.end(), buf, buf + n);
    return true;
  }
  // Everything up to the end.
  void drain() {
    while (in.size() < (1u << 20) && receive()) {
    }
  }

  Bytes in;

 private:
  int fd_ = -1;
};

// ---- HTTP and WebSocket framing, as a client sees them ----

// The status of the response at the start of `in` once its head is complete; the head is consumed.
std::optional<int> response_status(Client& c) {
  for (;;) {
    const std::string_view text(reinterpret_cast<const char*>(c.in.data()), c.in.size());
    if (const auto end = text.find("\r\n\r\n"); end != std::string_view::npos) {
      check(text.starts_with("HTTP/1."));
      const int status = std::atoi(std::string(text.substr(9, 3)).c_str());
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(end + 4));
      return status;
    }
    if (!c.receive()) return std::nullopt;
  }
}

struct Frame {
  std::uint8_t opcode = 0;
  Bytes payload;
};

// One server frame from the start of `in`, reading more as needed; none at the end of the stream.
std::optional<Frame> next_frame(Client& c) {
  for (;;) {
    const Bytes& b = c.in;
    if (b.size() >= 2) {
      check((b[1] & 0x80) == 0);  // a server never masks
      std::size_t len = b[1] & 0x7f, head = 2;
      if (len == 126 && b.size() >= 4) {
        len = (std::size_t{b[2]} << 8) | b[3];
        head = 4;
      } else if (len == 127 && b.size() >= 10) {
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | b[i];
        head = 10;
      }
      if (len < 126 || head > 2) {
        check(len <= (1u << 20));
        if (b.size() >= head + len) {
          Frame f{static_cast<std::uint8_t>(b[0] & 0x0f), Bytes(b.begin() + head, b.begin() + head + len)};
          check((b[0] & 0x80) != 0);  // the relay never fragments
          c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(head + len));
          return f;
        }
      }
    }
    if (!c.receive()) return std::nullopt;
  }
}

// A client frame: always masked, as the protocol requires of clients.
Bytes client_frame(std::uint8_t opcode, bool fin, std::span<const std::uint8_t> payload) {
  Bytes out{static_cast<std::uint8_t>((fin ? 0x80 : 0) | opcode)};
  if (payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.insert(out.end(), {0x80 | 126, static_cast<std::uint8_t>(payload.size() >> 8),
                           static_cast<std::uint8_t>(payload.size())});
  } else {
    out.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
  }
  const std::uint8_t mask[4] = {0x1b, 0x2c, 0x3d, 0x4e};
  out.insert(out.end(), mask, mask + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ mask[i % 4]);
  return out;
}

constexpr std::uint8_t OP_CONTINUATION = 0, OP_TEXT = 1, OP_BINARY = 2, OP_CLOSE = 8, OP_PONG = 10;

// The binary messages of what is left, up to the relay's close or the end.
std::vector<Bytes> remaining_messages(Client& c) {
  std::vector<Bytes> out;
  while (auto f = next_frame(c)) {
    if (f->opcode == OP_CLOSE) break;
    if (f->opcode == OP_PONG) continue;  // a ping among unframed bytes is answered
    check(f->opcode == OP_BINARY);       // the relay speaks binary only
    out.push_back(std::move(f->payload));
  }
  c.drain();
  return out;
}

// ---- the two kinds of input ----

void raw_request(std::span<const std::uint8_t> bytes) {
  Client c;
  c.send(bytes);
  c.shut();
  c.drain();
  if (c.in.empty()) return;
  const std::string_view text(reinterpret_cast<const char*>(c.in.data()), c.in.size());
  check(text.starts_with("HTTP/1."));
  if (text.starts_with("HTTP/1.1 101") || text.starts_with("HTTP/1.0 101")) {
    // An upgrade only for the relay's path, whatever the query.
    const std::string_view request(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto sp = request.find(' ');
    check(sp != std::string_view::npos);
    const auto target = request.substr(sp + 1, request.find_first_of(" ?", sp + 1) - sp - 1);
    check(target == wire::WEBSOCKET_PATH);
  }
}

struct Choices {
  std::uint8_t flags = 0, more = 0;
  std::string_view extra_headers, host;
  std::span<const std::uint8_t> after;
};

Choices choose(std::span<const std::uint8_t> in) {
  Choices ch;
  if (in.size() >= 1) ch.flags = in[0];
  if (in.size() >= 2) ch.more = in[1];
  const std::string_view rest = in.size() > 2 ? std::string_view(reinterpret_cast<const char*>(in.data()) + 2,
                                                                 in.size() - 2)
                                              : std::string_view{};
  const auto first = rest.find('\0');
  ch.extra_headers = rest.substr(0, first);
  if (first == std::string_view::npos) return ch;
  const auto second = rest.find('\0', first + 1);
  ch.host = rest.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  if (second != std::string_view::npos)
    ch.after = in.subspan(2 + second + 1);
  return ch;
}

std::string request(const Choices& ch) {
  std::string r = "GET ";
  r += wire::WEBSOCKET_PATH;
  if (ch.more & 1) r += "?v=1";
  r += " HTTP/1.1\r\nHost: relay.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  // Each extra line ends as a header line does, so the head always ends: the relay then owes an answer or a close.
  std::string_view extra = ch.extra_headers;
  while (!extra.empty()) {
    const auto nl = extra.find('\n');
    std::string line(extra.substr(0, nl));
    std::erase(line, '\r');
    if (!line.empty()) r += line + "\r\n";
    extra = nl == std::string_view::npos ? std::string_view{} : extra.substr(nl + 1);
  }
  r += "\r\n";
  return r;
}

// The login the flags ask for, and the one answer the relay owes it (none when it owes none).
struct Login {
  Bytes message;
  std::optional<wire::Message> answer;
};

Login login(const Choices& ch, const wire::Nonce& nonce) {
  wire::Auth auth;
  auth.version = (ch.flags & 0x04) ? static_cast<std::uint8_t>(wire::PROTOCOL_VERSION + 1 + ch.more)
                                   : wire::PROTOCOL_VERSION;
  switch ((ch.flags >> 5) & 3) {
    case 0: auth.host = SERVED_HOST; break;
    case 1: auth.host = "RELAY.Test."; break;  // the same name, as a client may spell it
    case 2: auth.host = "other.test"; break;
    default: auth.host = std::string(ch.host.substr(0, wire::MAX_HOST_SIZE)); break;
  }
  // The all-zero id is no Ed25519 point.
  if (!(ch.flags & 0x08)) auth.id = client_key().public_id().bytes();
  auth.signature = client_key().sign(wire::login_message(auth.host, nonce));
  if (ch.flags & 0x10) auth.signature[ch.more % wire::SIGNATURE_SIZE] ^= 0x01;

  Login out{wire::encode(auth), std::nullopt};
  if (!wire::decode(out.message).ok()) return out;  // not a login at all: the relay owes no answer
  std::string refusal;
  if (auth.version != wire::PROTOCOL_VERSION) {
    refusal = "unsupported protocol version";
  } else if (quillet::relay::normalise_host(auth.host) != SERVED_HOST) {
    refusal = "host not served by this relay";
  } else if (ch.flags & 0x08) {
    refusal = "invalid endpoint id";
  } else if (ch.flags & 0x10) {
    refusal = "bad signature";
  }
  if (refusal.empty()) {
    out.answer = wire::AuthOk{static_cast<std::uint16_t>(wire::DEFAULT_MAX_FRAME), ""};
  } else {
    out.answer = wire::AuthRefused{refusal};
  }
  return out;
}

void send_login(Client& c, const Choices& ch, const Bytes& message) {
  switch (ch.flags & 3) {
    case 0:  // one binary frame
      c.send(client_frame(OP_BINARY, true, message));
      break;
    case 1: {  // two fragments of one binary message
      const std::size_t cut = std::min<std::size_t>(ch.more, message.size());
      const std::span<const std::uint8_t> m(message);
      c.send(client_frame(OP_BINARY, false, m.first(cut)));
      c.send(client_frame(OP_CONTINUATION, true, m.subspan(cut)));
      break;
    }
    case 2:  // the right bytes as a text message
      c.send(client_frame(OP_TEXT, true, message));
      break;
    default:  // the login's bytes without any framing
      c.send(message);
      break;
  }
}

bool owed_answer(const Choices& ch) { return (ch.flags & 3) <= 1; }

void structured(std::span<const std::uint8_t> in) {
  const Choices ch = choose(in);
  Client c;
  c.send(request(ch));
  const auto status = response_status(c);
  // The well-formed request alone always upgrades.
  if (ch.extra_headers.empty()) check(status == 101);
  if (status != 101) {
    c.shut();
    c.drain();
    return;
  }
  const auto first = next_frame(c);
  check(first && first->opcode == OP_BINARY);
  const auto challenge = wire::decode(first->payload);
  check(challenge.ok() && std::holds_alternative<wire::Challenge>(*challenge));
  const auto& ch_msg = std::get<wire::Challenge>(*challenge);
  check(ch_msg.version == wire::PROTOCOL_VERSION && wire::encode(ch_msg) == first->payload);

  const Login l = login(ch, ch_msg.nonce);
  send_login(c, ch, l.message);
  if (!ch.after.empty()) c.send(client_frame(OP_BINARY, true, ch.after));
  c.shut();
  const auto messages = remaining_messages(c);
  if ((ch.flags & 3) == 3) {
    // Unframed bytes read as whatever frames they happen to spell; none of them is a good login.
    for (const auto& m : messages) {
      const auto decoded = wire::decode(m);
      check(!decoded.ok() || !std::holds_alternative<wire::AuthOk>(*decoded));
    }
    return;
  }
  if (!l.answer || !owed_answer(ch)) {
    // A text message, or a binary one that is no login message, draws no answer at all.
    check(messages.empty());
    return;
  }
  check(!messages.empty());
  const auto answer = wire::decode(messages.front());
  check(answer.ok() && answer->index() == l.answer->index());
  if (const auto* no = std::get_if<wire::AuthRefused>(&*answer)) {
    check(no->reason == std::get<wire::AuthRefused>(*l.answer).reason);
    check(messages.size() == 1);  // a refused client hears nothing else
  } else {
    const auto& ok = std::get<wire::AuthOk>(*answer);
    check(ok.max_frame == wire::DEFAULT_MAX_FRAME && ok.stun.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  relay = new Relay();  // lives for the whole run: the server's threads may still touch it at exit
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    raw_request(rest);
  } else {
    structured(rest);
  }
  return 0;
}
