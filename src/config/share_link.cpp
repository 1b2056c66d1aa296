#include "config/share_link.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quillet::config {

namespace json = protocol::json;

namespace {

bool is_unicode_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point of the well-formed UTF-8 sequence `s[at, at + len)`, if it is one.
std::optional<std::uint32_t> decode_code_point(std::string_view s, std::size_t at, std::size_t len) {
  if (at + len > s.size() || !json::is_valid_utf8(s.substr(at, len))) return std::nullopt;
  auto b0 = static_cast<unsigned char>(s[at]);
  std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  return cp;
}

std::size_t lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

// Unicode white space off both ends; bytes that are not UTF-8 stop the trimming, they are not removed.
std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = lead_length(static_cast<unsigned char>(s[0]));
    auto cp = len ? decode_code_point(s, 0, len) : std::nullopt;
    if (!cp || !is_unicode_white_space(*cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = s.size() - start;
    if (lead_length(static_cast<unsigned char>(s[start])) != len) break;
    auto cp = decode_code_point(s, start, len);
    if (!cp || !is_unicode_white_space(*cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Why a payload is not canonical unpadded base64url, if it is not. libsodium's strict decoder only says no, so the
// reason is worked out here.
std::optional<Error> base64url_problem(std::string_view payload) {
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (base64url_value(payload[i]) >= 0) continue;
    if (payload[i] == '=' && payload.find_first_not_of('=', i) == std::string_view::npos) {
      return Error("Invalid padding");
    }
    return Error(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(payload[i]), i));
  }
  std::size_t rest = payload.size() % 4;
  if (rest == 1) return Error(fmt::format("Invalid input length: {}", payload.size()));
  if (rest != 0) {
    int unused_mask = rest == 2 ? 0x0F : 0x03;
    std::size_t last = payload.size() - 1;
    if (base64url_value(payload[last]) & unused_mask) {
      return Error(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(payload[last]), last));
    }
  }
  return std::nullopt;
}

Result<std::vector<unsigned char>> decode_base64url(std::string_view payload) {
  if (auto problem = base64url_problem(payload)) return std::move(*problem);
  std::vector<unsigned char> out(payload.size() / 4 * 3 + 3);
  std::size_t out_len = 0;
  // A NULL end pointer makes libsodium refuse anything it does not consume entirely.
  if (sodium_base642bin(out.data(), out.size(), payload.data(), payload.size(), nullptr, &out_len, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return Error(fmt::format("Invalid input length: {}", payload.size()));
  }
  out.resize(out_len);
  return out;
}

std::string encode_base64url(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

}  // namespace

void write_json(json::Writer& w, const ShareInvite& invite) {
  w.begin_object();
  w.key("endpoint_id");
  w.string(invite.endpoint_id.to_string());
  w.key("relay_url");
  w.string(invite.relay_url.str());
  w.end_object();
}

Result<void> read_json(json::Reader& r, ShareInvite& out) {
  const json::Field fields[] = {
      {"endpoint_id", [&](json::Reader& rr) -> Result<void> {
         auto text = rr.read_string();
         if (!text) return std::move(text).error();
         auto id = vesk::EndpointId::parse(*text);
         if (!id) return rr.error(id.error().full());
         out.endpoint_id = *id;
         return {};
       }},
      {"relay_url", [&](json::Reader& rr) -> Result<void> {
         auto text = rr.read_string();
         if (!text) return std::move(text).error();
         auto url = vesk::RelayUrl::parse(*text);
         if (!url) return rr.error(url.error().full());
         out.relay_url = std::move(*url);
         return {};
       }},
  };
  return json::read_record(r, "ShareInvite", fields, 2, /*deny_unknown_fields=*/true);
}

Result<std::string> encode_share_invite(const ShareInvite& invite) {
  auto payload = json::to_json(invite);
  if (!payload) return std::move(payload).error().context("序列化分享邀请失败");
  std::string link = std::string(SHARE_LINK_PREFIX) + encode_base64url(*payload);
  if (link.size() > MAX_SHARE_LINK_LEN) return Error("分享链接长度超过上限");
  return link;
}

Result<ShareInvite> parse_share_invite(std::string_view text) {
  text = trim_unicode(text);
  if (text.size() > MAX_SHARE_LINK_LEN) return Error("分享链接长度超过上限");
  if (!text.starts_with(SHARE_LINK_PREFIX)) return Error(fmt::format("分享链接必须以 {} 开头", SHARE_LINK_PREFIX));
  auto bytes = decode_base64url(text.substr(SHARE_LINK_PREFIX.size()));
  if (!bytes) return std::move(bytes).error().context("分享链接不是合法的 base64url 数据");
  auto invite =
      json::from_json<ShareInvite>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!invite) return std::move(invite).error().context("分享链接中的邀请数据非法");
  return std::move(*invite);
}

}  // namespace quillet::config
