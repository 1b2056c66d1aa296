#include "config/share_link.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "util/utf8.hpp"

namespace quillet::config {

namespace json = protocol::json;

namespace {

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
  // A pasted link often comes with white space around it.
  text = utf8::trim_white_space(text);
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
