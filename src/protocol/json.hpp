// A strict JSON reader and a compact writer for the tool's wire and link formats.
//
// The reader is a pull parser: record decoders ask for the value they expect, so type errors, unknown keys and
// repeated keys are reported where they occur, with the line and column of the input. Messages follow the wording
// of common strict deserialisers ("missing field `ok` at line 1 column 2"), so a peer's refusal reads the same
// whichever side produced it. Nesting is capped, every string is checked for valid UTF-8, and nothing recurses
// deeper than the cap.
//
// The writer emits compact JSON with the minimal escapes only: quotation mark, backslash and controls below
// U+0020; every other character goes out as its UTF-8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/error.hpp"

namespace quillet::protocol::json {

using quillet::util::Error;
using quillet::util::Result;

// Deepest nesting of arrays and objects that the reader accepts.
inline constexpr std::size_t MAX_DEPTH = 128;

enum class Kind { Object, Array, String, Number, Bool, Null };

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  // Reads the value that starts at `offset` of `text`, as if nested `depth` levels deep; positions in errors stay
  // those of the whole text. Used to come back to a value that was skipped on the first pass.
  Reader(std::string_view text, std::size_t offset, std::size_t depth)
      : text_(text), pos_(offset), base_depth_(depth) {}

  // The kind of the next value, after white space. Fails at the end of input or on a byte no value starts with.
  Result<Kind> peek();

  // Scalars. `expected` names what the caller wanted, for the invalid-type message ("a string").
  Result<std::string> read_string(std::string_view expected = "a string");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<std::uint16_t> read_u16();
  Result<void> read_null(std::string_view expected = "unit");
  // Null reads as none; anything else as the string.
  Result<std::optional<std::string>> read_optional_string();

  // Any one value, checked for syntax and skipped.
  Result<void> skip_value();

  // Containers. Call `peek` first; `begin_object`/`begin_array` refuse any other kind with an invalid-type error
  // naming `expected`.
  Result<void> begin_object(std::string_view expected);
  // The next key of the current object, with its colon consumed; none once the closing brace is consumed.
  Result<std::optional<std::string>> next_key();
  Result<void> begin_array(std::string_view expected);
  // True when another element follows (its value is next); false once the closing bracket is consumed.
  Result<bool> next_element();
  // The closing bracket of an array whose expected elements were all read: more elements are refused.
  Result<void> end_array();

  // After the top value: only white space may remain.
  Result<void> finish();

  // The invalid-type error for the value that comes next, which it consumes ("invalid type: integer `5`,
  // expected a string").
  Error invalid_type_here(std::string_view expected);
  // An error message with the current position appended ("... at line 1 column 7").
  Error error(std::string_view message) const;
  // The same, positioned just after the last key read: for refusing a key ("duplicate field `ok`").
  Error key_error(std::string_view message) const;
  // Where the next unread byte is, for coming back later with the offset constructor.
  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }
  std::size_t depth() const { return base_depth_ + stack_.size(); }

 private:
  struct Frame {
    bool object;
    bool first;
  };
  void skip_white();
  bool at_end() const { return pos_ >= text_.size(); }
  char cur() const { return text_[pos_]; }
  Error error_at(std::size_t offset, std::string_view message) const;
  Error peek_error(std::string_view message) const;  // the position includes the byte looked at
  Result<void> push(bool object);
  Result<std::string> parse_string_raw();
  Result<void> expect_literal(std::string_view word);
  struct Number {
    bool integer = false;
    bool negative = false;
    std::uint64_t magnitude = 0;  // when integer and it fits
    double value = 0;
  };
  Result<Number> parse_number();
  // A description of the next value in invalid-type/value messages ("integer `5`"), consuming it.
  Result<std::string> describe_and_consume();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t base_depth_ = 0;
  std::size_t key_end_ = 0;
  std::vector<Frame> stack_;
};

// Builds compact JSON. Keys are written as given (they are the program's own ASCII names); string values are
// checked for valid UTF-8, and the first invalid one makes `finish` fail.
class Writer {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view value);
  void boolean(bool value);
  void null();
  void number(std::uint64_t value);
  Result<std::string> finish() &&;

 private:
  void before_value();
  void escape(std::string_view value);
  std::string out_;
  std::vector<bool> first_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

// "unknown variant `TCP`, expected one of `tcp`, `udp`, `both`" and its one- and two-name forms.
std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> expected);
// "unknown field `x`, expected `a` or `b`" and its other forms.
std::string unknown_field_message(std::string_view found, std::span<const std::string_view> expected);
// "invalid length 4, expected struct ServiceDescriptor with 5 elements".
std::string invalid_length_message(std::size_t found, std::string_view expected);

// One field of a record: its key and how to read its value.
struct Field {
  std::string_view name;
  std::function<Result<void>(Reader&)> read;
  bool required = true;  // an absent required field is refused ("missing field `x`")
};

// A field decoded straight into `target` by the reader's scalar reader for its type.
template <class T>
Field into(std::string_view name, T& target, bool required = true) {
  return Field{name,
               [&target](Reader& r) -> Result<void> {
                 auto v = [&r] {
                   if constexpr (std::is_same_v<T, std::string>) {
                     return r.read_string();
                   } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                     return r.read_optional_string();
                   } else if constexpr (std::is_same_v<T, bool>) {
                     return r.read_bool();
                   } else {
                     static_assert(std::is_same_v<T, std::uint16_t>, "no scalar reader for this type");
                     return r.read_u16();
                   }
                 }();
                 if (!v) return std::move(v).error();
                 target = std::move(*v);
                 return {};
               },
               required};
}

// Reads a record given as an object (keys in any order, each at most once) or as an array of its field values in
// declaration order, of which the first `min_elements` must be present. Unknown keys are skipped, or refused at
// once when `deny_unknown_fields`. `name` is the record's type name as errors show it ("struct ServiceDescriptor").
Result<void> read_record(Reader& r, std::string_view name, std::span<const Field> fields, std::size_t min_elements,
                         bool deny_unknown_fields = false);

// Decoders and encoders of records follow one pattern, so generic helpers can drive them:
//   Result<void> read_json(json::Reader&, T&);
//   void write_json(json::Writer&, const T&);
// found by argument-dependent lookup in the record's namespace.

// One whole text as a T: the value, then only white space.
template <class T>
Result<T> from_json(std::string_view text) {
  Reader reader(text);
  T value{};
  if (auto r = read_json(reader, value); !r) return std::move(r).error();
  if (auto r = reader.finish(); !r) return std::move(r).error();
  return value;
}

template <class T>
Result<std::string> to_json(const T& value) {
  Writer writer;
  write_json(writer, value);
  return std::move(writer).finish();
}

}  // namespace quillet::protocol::json
