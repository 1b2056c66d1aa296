// A TOML document that renders back byte for byte except where it was edited.
//
// The text is held as a list of statements, each covering whole lines: blank lines, comment lines, table headers and
// key/value pairs (a multi-line value stays in its one statement). The parsed values come from toml++ (which also
// decides whether the text is valid TOML); the statement list only knows keys, so edits work on layout and the
// caller decides from the parsed values what to change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "util/error.hpp"

namespace quillet::config {

class TomlDocument {
 public:
  // Identifies one table header across edits.
  using HeaderId = std::uint64_t;

  // Fails on invalid TOML with the reader's message, line and column.
  static util::Result<TomlDocument> parse(std::string_view text);

  std::string render() const;

  // The values as read; edits do not update them.
  const toml::table& values() const { return values_; }

  // The `[[key]]` headers of a top-level array of tables, in file order.
  std::vector<HeaderId> array_tables(std::string_view key) const;

  // Removes one `[[key]]` table: the comment lines (and the blank lines before them) directly above its header, the
  // header, its keys and the sub-tables that belong to it.
  void remove_array_table(HeaderId table);

  // Appends a new, empty `[[key]]` table after the tables of `after` (with its sub-tables), or, when none is given,
  // after the last statement of the document, ahead of trailing comment lines.
  HeaderId append_array_table(std::string_view key, std::optional<HeaderId> after);

  // Sets `key` of the table to an already rendered TOML value. An existing key keeps its place, its text and the
  // comment lines above it; the value and a comment after it on the same line are replaced. A missing key is added
  // after the table's last key.
  void set_table_value(HeaderId table, std::string_view key, std::string_view value);

  // Removes `key` (its lines only) from the table.
  void remove_table_value(HeaderId table, std::string_view key);

  // Sets a top-level key to an already rendered value, rewriting it in the default form: whatever the key held is
  // replaced and a comment after its value is dropped; the comment lines directly above it stay. A missing key is
  // appended after the last top-level key, ahead of the first table.
  void set_root_value(std::string_view key, std::string_view value);

  // Removes a top-level key/value line together with the comment lines directly above it.
  void remove_root_value(std::string_view key);

  // Default rendering of values.
  static std::string render_string(std::string_view text);
  static std::string render_key(std::string_view key);

 private:
  enum class Kind { Blank, Comment, Table, ArrayTable, KeyValue };
  struct Statement {
    Kind kind;
    std::string text;               // its lines, the final line ending included
    std::vector<std::string> path;  // decoded keys of a header or a key/value pair
    std::size_t key_begin = 0;      // the key as written, within `text` (key/value pairs)
    std::size_t key_end = 0;
    HeaderId id = 0;
    bool is_header() const { return kind == Kind::Table || kind == Kind::ArrayTable; }
  };
  friend class TomlLexer;

  std::optional<std::size_t> index_of(HeaderId id) const;
  std::size_t section_end(std::size_t header) const;
  std::size_t array_table_end(std::size_t header) const;
  std::size_t last_statement_before(std::size_t begin, std::size_t end) const;
  std::size_t comment_run_start(std::size_t index) const;
  std::size_t removal_start(std::size_t header) const;
  std::size_t root_end() const;
  std::string_view line_ending(const Statement& s) const;
  void insert(std::size_t index, Statement s);
  void erase_block(std::size_t start, std::size_t end);
  std::size_t next_array_table(std::size_t header) const;
  void remove_sections(std::size_t from, std::size_t to, std::string_view first, std::optional<std::string_view> second,
                       std::size_t min_depth = 1);
  Statement make_key_value(std::string_view indent, std::string_view key, std::string_view value,
                           std::string_view eol) const;

  bool bom_ = false;
  std::string newline_ = "\n";
  std::vector<Statement> statements_;
  HeaderId next_id_ = 1;
  toml::table values_;
};

// The reader's message with its position, as the cause of a reading error.
std::string describe_toml_error(const toml::parse_error& e);

}  // namespace quillet::config
