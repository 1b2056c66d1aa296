#include "protocol/protocol.hpp"

#include <fmt/format.h>

namespace quillet::protocol {

namespace {

constexpr std::string_view PROTOCOL_TEXTS[] = {"tcp", "udp", "both"};
constexpr std::string_view OPERATION_TEXTS[] = {"list_services", "authorize_services"};

Result<void> read_service_list(json::Reader& r, std::vector<ServiceDescriptor>& out) {
  if (auto b = r.begin_array("a sequence"); !b) return b;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::move(more).error();
    if (!*more) return {};
    ServiceDescriptor d;
    if (auto v = read_json(r, d); !v) return v;
    out.push_back(std::move(d));
  }
}

Result<void> read_credential_list(json::Reader& r, std::vector<ServiceCredential>& out) {
  if (auto b = r.begin_array("a sequence"); !b) return b;
  for (;;) {
    auto more = r.next_element();
    if (!more) return std::move(more).error();
    if (!*more) return {};
    ServiceCredential c;
    if (auto v = read_json(r, c); !v) return v;
    out.push_back(std::move(c));
  }
}

// The tag of a request: "list_services" (false) or "authorize_services" (true).
Result<bool> read_operation(json::Reader& r) {
  auto tag = r.read_string("variant identifier");
  if (!tag) return std::move(tag).error();
  if (*tag == OPERATION_TEXTS[0]) return false;
  if (*tag == OPERATION_TEXTS[1]) return true;
  return r.error(json::unknown_variant_message(*tag, OPERATION_TEXTS));
}

constexpr std::string_view REQUEST_TYPE = "internally tagged enum TunnelControlRequest";
constexpr std::string_view AUTHORIZE_ARRAY = "struct variant TunnelControlRequest::AuthorizeServices with 1 element";

}  // namespace

std::string_view display_text(ServiceProtocol protocol) {
  switch (protocol) {
    case ServiceProtocol::Tcp: return "TCP";
    case ServiceProtocol::Udp: return "UDP";
    case ServiceProtocol::Both: return "Both";
  }
  return "?";
}

std::string_view json_text(ServiceProtocol protocol) {
  switch (protocol) {
    case ServiceProtocol::Tcp: return PROTOCOL_TEXTS[0];
    case ServiceProtocol::Udp: return PROTOCOL_TEXTS[1];
    case ServiceProtocol::Both: return PROTOCOL_TEXTS[2];
  }
  return "?";
}

std::optional<ServiceProtocol> service_protocol_from_text(std::string_view text) {
  if (text == PROTOCOL_TEXTS[0]) return ServiceProtocol::Tcp;
  if (text == PROTOCOL_TEXTS[1]) return ServiceProtocol::Udp;
  if (text == PROTOCOL_TEXTS[2]) return ServiceProtocol::Both;
  return std::nullopt;
}

// ---- Writing ------------------------------------------------------------------------------------------------

void write_json(json::Writer& w, ServiceProtocol value) { w.string(json_text(value)); }

void write_json(json::Writer& w, const ServiceDescriptor& value) {
  w.begin_object();
  w.key("name");
  w.string(value.name);
  w.key("protocol");
  write_json(w, value.protocol);
  w.key("source_port");
  w.number(value.source_port);
  w.key("local_port");
  w.number(value.local_port);
  w.key("requires_password");
  w.boolean(value.requires_password);
  w.end_object();
}

void write_json(json::Writer& w, const ServiceCredential& value) {
  w.begin_object();
  w.key("name");
  w.string(value.name);
  w.key("password");
  w.string(value.password);
  w.end_object();
}

void write_json(json::Writer& w, const TunnelControlRequest& value) {
  w.begin_object();
  w.key("operation");
  if (const auto* auth = value.authorize()) {
    w.string(OPERATION_TEXTS[1]);
    w.key("credentials");
    w.begin_array();
    for (const auto& c : auth->credentials) write_json(w, c);
    w.end_array();
  } else {
    w.string(OPERATION_TEXTS[0]);
  }
  w.end_object();
}

void write_json(json::Writer& w, const TunnelControlResponse& value) {
  w.begin_object();
  w.key("ok");
  w.boolean(value.ok);
  w.key("message");
  if (value.message) {
    w.string(*value.message);
  } else {
    w.null();
  }
  w.key("services");
  w.begin_array();
  for (const auto& s : value.services) write_json(w, s);
  w.end_array();
  w.end_object();
}

// ---- Reading ------------------------------------------------------------------------------------------------

Result<void> read_json(json::Reader& r, ServiceProtocol& out) {
  constexpr std::string_view type = "enum ServiceProtocol";
  constexpr std::string_view single_key = "map with a single key";
  auto kind = r.peek();
  if (!kind) return std::move(kind).error();
  if (*kind == json::Kind::String) {
    auto text = r.read_string();
    if (!text) return std::move(text).error();
    auto p = service_protocol_from_text(*text);
    if (!p) return r.error(json::unknown_variant_message(*text, PROTOCOL_TEXTS));
    out = *p;
    return {};
  }
  if (*kind != json::Kind::Object) return r.invalid_type_here(type);
  // The one-key form {"udp": null}.
  if (auto b = r.begin_object(type); !b) return b;
  auto key = r.next_key();
  if (!key) return std::move(key).error();
  if (!*key) return r.error(json::invalid_length_message(0, single_key));
  auto p = service_protocol_from_text(**key);
  if (!p) return r.key_error(json::unknown_variant_message(**key, PROTOCOL_TEXTS));
  if (auto v = r.read_null("unit variant"); !v) return v;
  std::size_t keys = 1;
  for (;;) {
    auto next = r.next_key();
    if (!next) return std::move(next).error();
    if (!*next) break;
    ++keys;
    if (auto s = r.skip_value(); !s) return s;
  }
  if (keys != 1) return r.error(json::invalid_length_message(keys, single_key));
  out = *p;
  return {};
}

Result<void> read_json(json::Reader& r, ServiceDescriptor& out) {
  const json::Field fields[] = {
      json::into("name", out.name),
      {"protocol", [&](json::Reader& rr) { return read_json(rr, out.protocol); }},
      json::into("source_port", out.source_port),
      json::into("local_port", out.local_port),
      json::into("requires_password", out.requires_password),
  };
  return json::read_record(r, "ServiceDescriptor", fields, 5);
}

Result<void> read_json(json::Reader& r, ServiceCredential& out) {
  const json::Field fields[] = {
      json::into("name", out.name),
      json::into("password", out.password),
  };
  return json::read_record(r, "ServiceCredential", fields, 2);
}

Result<void> read_json(json::Reader& r, TunnelControlResponse& out) {
  const json::Field fields[] = {
      json::into("ok", out.ok),
      json::into("message", out.message, false),
      {"services", [&](json::Reader& rr) { return read_service_list(rr, out.services); }, false},
  };
  out = TunnelControlResponse{};
  return json::read_record(r, "TunnelControlResponse", fields, 2);
}

Result<void> read_json(json::Reader& r, TunnelControlRequest& out) {
  auto kind = r.peek();
  if (!kind) return std::move(kind).error();

  if (*kind == json::Kind::Array) {
    // [tag] or [tag, credentials].
    if (auto b = r.begin_array(REQUEST_TYPE); !b) return b;
    auto more = r.next_element();
    if (!more) return std::move(more).error();
    if (!*more) return r.error("missing field `operation`");
    auto authorize = read_operation(r);
    if (!authorize) return std::move(authorize).error();
    if (!*authorize) {
      if (auto e = r.end_array(); !e) return e;
      out = TunnelControlRequest::list_services();
      return {};
    }
    more = r.next_element();
    if (!more) return std::move(more).error();
    if (!*more) return r.error(json::invalid_length_message(0, AUTHORIZE_ARRAY));
    std::vector<ServiceCredential> credentials;
    if (auto c = read_credential_list(r, credentials); !c) return c;
    if (auto e = r.end_array(); !e) return e;
    out = TunnelControlRequest::authorize_services(std::move(credentials));
    return {};
  }

  if (*kind != json::Kind::Object) return r.invalid_type_here(REQUEST_TYPE);
  if (auto b = r.begin_object(REQUEST_TYPE); !b) return b;
  // The tag may come after the credentials: note where they start and read them once the tag is known.
  std::optional<bool> authorize;
  std::size_t credentials_seen = 0, credentials_offset = 0, credentials_depth = 0;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::move(key).error();
    if (!*key) break;
    if (**key == "operation") {
      if (authorize) return r.key_error("duplicate field `operation`");
      auto op = read_operation(r);
      if (!op) return std::move(op).error();
      authorize = *op;
    } else if (**key == "credentials") {
      if (credentials_seen++ == 0) {
        credentials_offset = r.offset();
        credentials_depth = r.depth();
      }
      if (auto s = r.skip_value(); !s) return s;
    } else {
      if (auto s = r.skip_value(); !s) return s;
    }
  }
  if (!authorize) return r.error("missing field `operation`");
  if (!*authorize) {
    out = TunnelControlRequest::list_services();
    return {};
  }
  if (credentials_seen == 0) return r.error("missing field `credentials`");
  if (credentials_seen > 1) return r.error("duplicate field `credentials`");
  json::Reader again(r.text(), credentials_offset, credentials_depth);
  std::vector<ServiceCredential> credentials;
  if (auto c = read_credential_list(again, credentials); !c) return c;
  out = TunnelControlRequest::authorize_services(std::move(credentials));
  return {};
}

// ---- Frames -------------------------------------------------------------------------------------------------

namespace detail {

std::array<std::uint8_t, 4> encode_frame_length(std::size_t length) {
  auto n = static_cast<std::uint32_t>(length);
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

Result<std::size_t> decode_frame_length(const std::array<std::uint8_t, 4>& b) {
  std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  if (n == 0 || n > MAX_CONTROL_FRAME_LEN) return Error(fmt::format("非法控制帧长度: {}", n));
  return static_cast<std::size_t>(n);
}

Error early_eof() { return Error("early eof"); }

Error overlong_read() { return Error("stream returned more bytes than requested"); }

}  // namespace detail

}  // namespace quillet::protocol
