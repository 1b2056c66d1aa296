#include "vesk/identity.hpp"

#include <sodium.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cstdlib>
#include <cstring>

namespace vesk {

namespace {

// libsodium must be initialised before its random source or its point checks are used; sodium_init is idempotent
// and thread-safe, so a function-local static is enough.
void ensure_sodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();  // no usable random source: nothing safe can be done with keys
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Lower-cases a registered name but leaves percent-encoded triplets alone, so "%C3" keeps its meaning and form.
std::string lower_host_name(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.append(s.substr(i, 3));
      i += 2;
    } else {
      out.push_back(ascii_lower(s[i]));
    }
  }
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

// ---- EndpointId ----

Result<EndpointId> EndpointId::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != SIZE) {
    return Error(fmt::format("invalid endpoint id: expected {} bytes, got {}", SIZE, bytes.size()));
  }
  ensure_sodium();
  if (crypto_core_ed25519_is_valid_point(bytes.data()) != 1) {
    return Error("invalid endpoint id: not a valid Ed25519 public key");
  }
  EndpointId id;
  std::memcpy(id.bytes_.data(), bytes.data(), SIZE);
  return id;
}

Result<EndpointId> EndpointId::parse(std::string_view text) {
  if (text.size() != SIZE * 2) {
    return Error(fmt::format("invalid endpoint id: expected {} hexadecimal digits, got {} characters", SIZE * 2,
                             text.size()));
  }
  std::array<std::uint8_t, SIZE> raw{};
  for (std::size_t i = 0; i < SIZE; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      std::size_t at = hi < 0 ? 2 * i : 2 * i + 1;
      return Error(fmt::format("invalid endpoint id: invalid hexadecimal digit at position {}", at));
    }
    raw[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return from_bytes(raw);
}

std::string EndpointId::to_string() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(SIZE * 2);
  for (std::uint8_t b : bytes_) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

// ---- SecretKey ----

SecretKey SecretKey::generate() {
  ensure_sodium();
  SecretKey key;
  randombytes_buf(key.seed_.data(), key.seed_.size());
  return key;
}

SecretKey SecretKey::from_bytes(const std::array<std::uint8_t, SIZE>& seed) {
  SecretKey key;
  key.seed_ = seed;
  return key;
}

SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

EndpointId SecretKey::public_id() const {
  ensure_sodium();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
  sodium_memzero(sk.data(), sk.size());
  // A public key derived from a clamped scalar is never of small order, so this cannot fail.
  return EndpointId::from_bytes(pk).value();
}

std::array<std::uint8_t, 64> SecretKey::sign(std::span<const std::uint8_t> message) const {
  ensure_sodium();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return sig;
}

bool verify_signature(const EndpointId& signer, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature) {
  if (signature.size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), signer.bytes().data()) == 0;
}

// ---- RelayUrl ----

Result<RelayUrl> RelayUrl::parse(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return Error(fmt::format("invalid URL: {}", parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  // The parser reads "http://a:b/" as host "a", an empty port and the path "b/", though no path after an authority
  // may start without "/" (RFC 3986, 3.3); the normalised text would join that path to the host, naming another.
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with('/'))
    return Error("invalid URL: the path after the authority does not begin with \"/\"");

  RelayUrl url;
  url.scheme_ = lower(u.scheme());

  std::string authority;
  if (u.has_authority()) {
    if (u.has_userinfo()) {
      authority.append(u.encoded_userinfo());
      authority.push_back('@');
    }
    switch (u.host_type()) {
      case boost::urls::host_type::ipv6:
        url.host_ = u.host_ipv6_address().to_string();  // canonical, lower-case, compressed
        authority.append("[").append(url.host_).append("]");
        break;
      case boost::urls::host_type::ipvfuture: {
        std::string inner(u.host_address());
        url.host_ = lower(inner);
        authority.append("[").append(url.host_).append("]");
        break;
      }
      case boost::urls::host_type::ipv4:
        url.host_ = u.host_ipv4_address().to_string();
        authority.append(url.host_);
        break;
      default:
        url.host_ = lower_host_name(u.encoded_host());
        authority.append(url.host_);
        break;
    }
    // The parser accepts any run of digits and wraps it into 16 bits; an empty port ("host:") means no port.
    if (u.has_port() && !u.port().empty()) {
      std::string_view digits = u.port();
      unsigned long value = 0;
      for (char c : digits) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return Error(fmt::format("invalid URL: port out of range: {}", digits));
      }
      auto port = static_cast<std::uint16_t>(value);
      if (default_port(url.scheme_) != port) {
        url.port_ = port;
        authority.append(":").append(std::to_string(port));
      }
    }
  }

  url.path_ = std::string(u.encoded_path());
  if (u.has_authority() && url.path_.empty() && !url.host_.empty()) url.path_.push_back('/');
  if (u.has_query()) url.path_.append("?").append(u.encoded_query());

  url.text_ = url.scheme_ + ":";
  if (u.has_authority()) url.text_.append("//").append(authority);
  url.text_.append(url.path_);
  return url;
}

std::optional<std::uint16_t> RelayUrl::effective_port() const {
  if (port_) return port_;
  return default_port(scheme_);
}

}  // namespace vesk
