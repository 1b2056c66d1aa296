#include "protocol/json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "util/utf8.hpp"

namespace quillet::protocol::json {

namespace {

// Length of the well-formed UTF-8 sequence that starts at `i`, or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto d = utf8::decode_at(s, i);
  return d ? d->length : 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A string as it appears inside an error message: quoted, with quotes, backslashes and controls escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "n" covers inf/nan spellings
  return s;
}

std::string expected_list(std::span<const std::string_view> names, std::string_view none) {
  if (names.empty()) return std::string(none);
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace

std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> expected) {
  return fmt::format("unknown variant `{}`, {}", found, expected_list(expected, "there are no variants"));
}

std::string unknown_field_message(std::string_view found, std::span<const std::string_view> expected) {
  return fmt::format("unknown field `{}`, {}", found, expected_list(expected, "there are no fields"));
}

std::string invalid_length_message(std::size_t found, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", found, expected);
}

// ---- Reader -------------------------------------------------------------------------------------------------

Error Reader::error_at(std::size_t offset, std::string_view message) const {
  offset = std::min(offset, text_.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error(fmt::format("{} at line {} column {}", message, line, offset - line_start));
}

Error Reader::error(std::string_view message) const { return error_at(pos_, message); }

Error Reader::key_error(std::string_view message) const { return error_at(key_end_, message); }

Error Reader::peek_error(std::string_view message) const { return error_at(pos_ + 1, message); }

void Reader::skip_white() {
  while (!at_end()) {
    char c = cur();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

Result<Kind> Reader::peek() {
  skip_white();
  if (at_end()) return peek_error("EOF while parsing a value");
  switch (cur()) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    default:
      if (cur() == '-' || is_digit(cur())) return Kind::Number;
      return peek_error("expected value");
  }
}

Result<void> Reader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) return error("EOF while parsing a value");
    if (cur() != c) return peek_error("expected ident");
    ++pos_;
  }
  return {};
}

Result<std::string> Reader::parse_string_raw() {
  ++pos_;  // opening quotation mark
  std::string out;
  for (;;) {
    if (at_end()) return error("EOF while parsing a string");
    auto c = static_cast<unsigned char>(cur());
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return peek_error("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      std::size_t n = utf8_sequence_length(text_, pos_);
      if (n == 0) return peek_error("invalid unicode code point");
      out.append(text_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (at_end()) return error("EOF while parsing a string");
    char e = cur();
    ++pos_;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&]() -> Result<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (at_end()) return error("EOF while parsing a string");
            int h = hex_value(cur());
            if (h < 0) return peek_error("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
            ++pos_;
          }
          return v;
        };
        auto first = hex4();
        if (!first) return std::move(first).error();
        std::uint32_t cp = *first;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("invalid unicode code point");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") {
            if (pos_ + 2 > text_.size()) return error("EOF while parsing a string");
            return peek_error("unexpected end of hex escape");
          }
          pos_ += 2;
          auto second = hex4();
          if (!second) return std::move(second).error();
          if (*second < 0xDC00 || *second > 0xDFFF) return error("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        utf8::append(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        --pos_;
        return peek_error("invalid escape");
    }
  }
}

Result<Reader::Number> Reader::parse_number() {
  std::size_t start = pos_;
  Number n;
  if (cur() == '-') {
    n.negative = true;
    ++pos_;
  }
  if (at_end()) return error("EOF while parsing a value");
  bool overflow = false;
  if (cur() == '0') {
    ++pos_;
    if (!at_end() && is_digit(cur())) return peek_error("invalid number");
  } else if (is_digit(cur())) {
    while (!at_end() && is_digit(cur())) {
      auto d = static_cast<std::uint64_t>(cur() - '0');
      if (n.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) n.magnitude = n.magnitude * 10 + d;
      ++pos_;
    }
  } else {
    return peek_error("invalid number");
  }
  bool fraction_or_exponent = false;
  if (!at_end() && cur() == '.') {
    fraction_or_exponent = true;
    ++pos_;
    if (at_end()) return error("EOF while parsing a value");
    if (!is_digit(cur())) return peek_error("invalid number");
    while (!at_end() && is_digit(cur())) ++pos_;
  }
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    fraction_or_exponent = true;
    ++pos_;
    if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
    if (at_end()) return error("EOF while parsing a value");
    if (!is_digit(cur())) return peek_error("invalid number");
    while (!at_end() && is_digit(cur())) ++pos_;
  }
  // Like common deserialisers: "-0" and integers beyond 64 bits are floating point.
  n.integer = !fraction_or_exponent && !overflow &&
              (!n.negative || (n.magnitude != 0 && n.magnitude <= (std::uint64_t{1} << 63)));
  std::string_view digits = text_.substr(start, pos_ - start);
  double v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return error("number out of range");
  n.value = v;
  (void)ptr;
  return n;
}

Result<std::string> Reader::describe_and_consume() {
  auto kind = peek();
  if (!kind) return std::move(kind).error();
  switch (*kind) {
    case Kind::Object: return std::string("map");
    case Kind::Array: return std::string("sequence");
    case Kind::String: {
      auto s = parse_string_raw();
      if (!s) return std::move(s).error();
      return "string " + quoted(*s);
    }
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return std::move(n).error();
      if (n->integer) return fmt::format("integer `{}{}`", n->negative ? "-" : "", n->magnitude);
      return fmt::format("floating point `{}`", float_text(n->value));
    }
    case Kind::Bool: {
      bool value = cur() == 't';
      if (auto r = expect_literal(value ? "true" : "false"); !r) return std::move(r).error();
      return fmt::format("boolean `{}`", value);
    }
    case Kind::Null:
      if (auto r = expect_literal("null"); !r) return std::move(r).error();
      return std::string("null");
  }
  return std::string("value");
}

Error Reader::invalid_type_here(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::move(kind).error();
  bool container = *kind == Kind::Object || *kind == Kind::Array;
  auto what = describe_and_consume();
  if (!what) return std::move(what).error();
  std::string message = fmt::format("invalid type: {}, expected {}", *what, expected);
  return container ? peek_error(message) : error(message);
}

Result<std::string> Reader::read_string(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::move(kind).error();
  if (*kind != Kind::String) return invalid_type_here(expected);
  return parse_string_raw();
}

Result<bool> Reader::read_bool(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::move(kind).error();
  if (*kind != Kind::Bool) return invalid_type_here(expected);
  bool value = cur() == 't';
  if (auto r = expect_literal(value ? "true" : "false"); !r) return std::move(r).error();
  return value;
}

Result<void> Reader::read_null(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::move(kind).error();
  if (*kind != Kind::Null) return invalid_type_here(expected);
  return expect_literal("null");
}

Result<std::optional<std::string>> Reader::read_optional_string() {
  auto kind = peek();
  if (!kind) return std::move(kind).error();
  if (*kind == Kind::Null) {
    if (auto r = expect_literal("null"); !r) return std::move(r).error();
    return std::optional<std::string>{};
  }
  auto s = read_string();
  if (!s) return std::move(s).error();
  return std::optional<std::string>(std::move(*s));
}

Result<std::uint16_t> Reader::read_u16() {
  auto kind = peek();
  if (!kind) return std::move(kind).error();
  if (*kind != Kind::Number) return invalid_type_here("u16");
  auto n = parse_number();
  if (!n) return std::move(n).error();
  if (!n->integer) return error(fmt::format("invalid type: floating point `{}`, expected u16", float_text(n->value)));
  if (n->negative || n->magnitude > 0xFFFF) {
    return error(fmt::format("invalid value: integer `{}{}`, expected u16", n->negative ? "-" : "", n->magnitude));
  }
  return static_cast<std::uint16_t>(n->magnitude);
}

Result<void> Reader::push(bool object) {
  if (depth() + 1 > MAX_DEPTH) return peek_error("recursion limit exceeded");
  ++pos_;
  stack_.push_back(Frame{object, true});
  return {};
}

Result<void> Reader::begin_object(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::move(kind).error();
  if (*kind != Kind::Object) return invalid_type_here(expected);
  return push(true);
}

Result<void> Reader::begin_array(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::move(kind).error();
  if (*kind != Kind::Array) return invalid_type_here(expected);
  return push(false);
}

Result<std::optional<std::string>> Reader::next_key() {
  Frame& frame = stack_.back();
  skip_white();
  if (at_end()) return peek_error("EOF while parsing an object");
  if (cur() == '}') {
    ++pos_;
    stack_.pop_back();
    return std::optional<std::string>{};
  }
  if (frame.first) {
    frame.first = false;
  } else {
    if (cur() != ',') return peek_error("expected `,` or `}`");
    ++pos_;
    skip_white();
    if (at_end()) return peek_error("EOF while parsing a value");
    if (cur() == '}') return peek_error("trailing comma");
  }
  if (cur() != '"') return peek_error("key must be a string");
  auto key = parse_string_raw();
  if (!key) return std::move(key).error();
  key_end_ = pos_;
  skip_white();
  if (at_end()) return peek_error("EOF while parsing an object");
  if (cur() != ':') return peek_error("expected `:`");
  ++pos_;
  return std::optional<std::string>(std::move(*key));
}

Result<bool> Reader::next_element() {
  Frame& frame = stack_.back();
  skip_white();
  if (at_end()) return peek_error("EOF while parsing a list");
  if (cur() == ']') {
    ++pos_;
    stack_.pop_back();
    return false;
  }
  if (frame.first) {
    frame.first = false;
    return true;
  }
  if (cur() != ',') return peek_error("expected `,` or `]`");
  ++pos_;
  skip_white();
  if (at_end()) return peek_error("EOF while parsing a value");
  if (cur() == ']') return peek_error("trailing comma");
  return true;
}

Result<void> Reader::end_array() {
  skip_white();
  if (at_end()) return peek_error("EOF while parsing a list");
  if (cur() == ']') {
    ++pos_;
    stack_.pop_back();
    return {};
  }
  if (cur() != ',') return peek_error("expected `,` or `]`");
  ++pos_;
  skip_white();
  if (!at_end() && cur() == ']') return peek_error("trailing comma");
  return peek_error("trailing characters");
}

Result<void> Reader::skip_value() {
  auto kind = peek();
  if (!kind) return std::move(kind).error();
  switch (*kind) {
    case Kind::String: {
      auto s = parse_string_raw();
      if (!s) return std::move(s).error();
      return {};
    }
    case Kind::Number: {
      auto n = parse_number();
      if (!n) return std::move(n).error();
      return {};
    }
    case Kind::Bool: return expect_literal(cur() == 't' ? "true" : "false");
    case Kind::Null: return expect_literal("null");
    case Kind::Object: {
      // Recursion is bounded: push refuses to go deeper than MAX_DEPTH.
      if (auto r = push(true); !r) return r;
      for (;;) {
        auto key = next_key();
        if (!key) return std::move(key).error();
        if (!*key) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
    case Kind::Array: {
      if (auto r = push(false); !r) return r;
      for (;;) {
        auto more = next_element();
        if (!more) return std::move(more).error();
        if (!*more) return {};
        if (auto r = skip_value(); !r) return r;
      }
    }
  }
  return {};
}

Result<void> Reader::finish() {
  skip_white();
  if (!at_end()) return peek_error("trailing characters");
  return {};
}

// ---- Writer -------------------------------------------------------------------------------------------------

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
}

void Writer::end_object() {
  out_ += '}';
  first_.pop_back();
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
}

void Writer::end_array() {
  out_ += ']';
  first_.pop_back();
}

void Writer::key(std::string_view name) {
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  out_ += '"';
  escape(name);
  out_ += "\":";
  after_key_ = true;
}

void Writer::escape(std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out_ += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out_ += c;
        }
    }
  }
}

void Writer::string(std::string_view value) {
  before_value();
  if (!error_) {
    for (std::size_t i = 0; i < value.size();) {
      std::size_t n = utf8_sequence_length(value, i);
      if (n == 0) {
        error_ = Error(fmt::format("invalid UTF-8 in string at byte {}", i));
        break;
      }
      i += n;
    }
  }
  out_ += '"';
  escape(value);
  out_ += '"';
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::number(std::uint64_t value) {
  before_value();
  out_ += fmt::format("{}", value);
}

Result<std::string> Writer::finish() && {
  if (error_) return std::move(*error_);
  return std::move(out_);
}

}  // namespace quillet::protocol::json

namespace quillet::protocol::json {

Result<void> read_record(Reader& r, std::string_view name, std::span<const Field> fields, std::size_t min_elements,
                         bool deny_unknown_fields) {
  std::string type = fmt::format("struct {}", name);
  auto kind = r.peek();
  if (!kind) return std::move(kind).error();
  if (*kind == Kind::Array) {
    if (auto b = r.begin_array(type); !b) return b;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = r.next_element();
      if (!more) return std::move(more).error();
      if (!*more) {
        if (i < min_elements) {
          return r.error(invalid_length_message(
              i, fmt::format("{} with {} element{}", type, fields.size(), fields.size() == 1 ? "" : "s")));
        }
        return {};
      }
      if (auto v = fields[i].read(r); !v) return v;
    }
    return r.end_array();
  }
  if (*kind != Kind::Object) return r.invalid_type_here(type);
  if (auto b = r.begin_object(type); !b) return b;
  std::vector<bool> seen(fields.size(), false);
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::move(key).error();
    if (!*key) break;
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != **key) ++i;
    if (i == fields.size()) {
      if (deny_unknown_fields) {
        std::vector<std::string_view> names;
        for (const auto& f : fields) names.push_back(f.name);
        return r.key_error(unknown_field_message(**key, names));
      }
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    if (seen[i]) return r.key_error(fmt::format("duplicate field `{}`", fields[i].name));
    seen[i] = true;
    if (auto v = fields[i].read(r); !v) return v;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) return r.error(fmt::format("missing field `{}`", fields[i].name));
  }
  return {};
}

}  // namespace quillet::protocol::json
