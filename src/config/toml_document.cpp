#include "config/toml_document.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace quillet::config {

std::string describe_toml_error(const toml::parse_error& e) {
  const auto& begin = e.source().begin;
  return fmt::format("{} (line {}, column {})", e.description(), begin.line, begin.column);
}

// Splits text that toml++ already accepted into statements. It only has to find where each statement ends and what
// its keys are; a layout it does not understand makes the whole edit fail rather than guess.
class TomlLexer {
 public:
  using Statement = TomlDocument::Statement;
  using Kind = TomlDocument::Kind;

  explicit TomlLexer(std::string_view text) : s_(text) {}

  std::optional<std::vector<Statement>> run() {
    std::vector<Statement> out;
    while (pos_ < s_.size()) {
      const std::size_t start = pos_;
      Statement st{};
      skip_blanks();
      if (at_line_end()) {
        st.kind = Kind::Blank;
      } else if (s_[pos_] == '#') {
        st.kind = Kind::Comment;
      } else if (s_[pos_] == '[') {
        const bool array = at(pos_ + 1, '[');
        pos_ += array ? 2 : 1;
        skip_blanks();
        std::size_t key_end = 0;
        if (!key_path(st.path, key_end)) return std::nullopt;
        if (array ? !starts_with("]]") : !at(pos_, ']')) return std::nullopt;
        pos_ += array ? 2 : 1;
        st.kind = array ? Kind::ArrayTable : Kind::Table;
      } else {
        st.kind = Kind::KeyValue;
        st.key_begin = pos_ - start;
        std::size_t key_end = 0;
        if (!key_path(st.path, key_end)) return std::nullopt;
        st.key_end = key_end - start;
        if (!at(pos_, '=')) return std::nullopt;
        ++pos_;
        skip_blanks();
        if (!value(0)) return std::nullopt;
      }
      if (!finish_line()) return std::nullopt;
      st.text = std::string(s_.substr(start, pos_ - start));
      out.push_back(std::move(st));
    }
    return out;
  }

 private:
  static constexpr int kMaxDepth = 128;

  bool at(std::size_t i, char c) const { return i < s_.size() && s_[i] == c; }
  bool starts_with(std::string_view p) const { return pos_ <= s_.size() && s_.substr(pos_).starts_with(p); }
  bool at_line_end() const { return pos_ >= s_.size() || s_[pos_] == '\n' || starts_with("\r\n"); }

  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  void skip_comment() {
    while (pos_ < s_.size() && s_[pos_] != '\n' && !starts_with("\r\n")) ++pos_;
  }
  // Blanks, an optional comment, then the line ending (or the end of the text).
  bool finish_line() {
    skip_blanks();
    if (at(pos_, '#')) skip_comment();
    if (pos_ >= s_.size()) return true;
    if (starts_with("\r\n")) {
      pos_ += 2;
      return true;
    }
    if (s_[pos_] == '\n') {
      ++pos_;
      return true;
    }
    return false;
  }
  // White space, line endings and comments between the elements of an array.
  void skip_trivia() {
    for (;;) {
      skip_blanks();
      if (starts_with("\r\n")) {
        pos_ += 2;
      } else if (at(pos_, '\n')) {
        ++pos_;
      } else if (at(pos_, '#')) {
        skip_comment();
      } else {
        return;
      }
    }
  }

  // Dotted keys with blanks around the dots; `key_end` is where the last key's text ends. Leaves `pos_` after the
  // blanks that follow.
  bool key_path(std::vector<std::string>& out, std::size_t& key_end) {
    for (;;) {
      std::string key;
      if (!simple_key(key)) return false;
      out.push_back(std::move(key));
      key_end = pos_;
      skip_blanks();
      if (!at(pos_, '.')) return true;
      ++pos_;
      skip_blanks();
    }
  }

  bool simple_key(std::string& out) {
    if (at(pos_, '"')) {
      ++pos_;
      while (pos_ < s_.size() && s_[pos_] != '\n') {
        const char c = s_[pos_];
        if (c == '"') {
          ++pos_;
          return true;
        }
        if (c == '\\') {
          if (!escape(out)) return false;
        } else {
          out += c;
          ++pos_;
        }
      }
      return false;
    }
    if (at(pos_, '\'')) {
      ++pos_;
      while (pos_ < s_.size() && s_[pos_] != '\n') {
        if (s_[pos_] == '\'') {
          ++pos_;
          return true;
        }
        out += s_[pos_++];
      }
      return false;
    }
    while (pos_ < s_.size() && is_bare_key_char(s_[pos_])) out += s_[pos_++];
    return !out.empty();
  }

  static bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

  // An escape sequence inside a quoted key, decoded so that `"na\u006De"` matches `name`.
  bool escape(std::string& out) {
    ++pos_;
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_++];
    switch (c) {
      case 'b': out += '\b'; return true;
      case 't': out += '\t'; return true;
      case 'n': out += '\n'; return true;
      case 'f': out += '\f'; return true;
      case 'r': out += '\r'; return true;
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case 'u':
      case 'U': {
        const std::size_t digits = c == 'u' ? 4 : 8;
        if (pos_ + digits > s_.size()) return false;
        char32_t cp = 0;
        for (std::size_t i = 0; i < digits; ++i) {
          const char h = s_[pos_ + i];
          int v;
          if (h >= '0' && h <= '9') {
            v = h - '0';
          } else if (h >= 'a' && h <= 'f') {
            v = h - 'a' + 10;
          } else if (h >= 'A' && h <= 'F') {
            v = h - 'A' + 10;
          } else {
            return false;
          }
          cp = cp * 16 + static_cast<char32_t>(v);
        }
        pos_ += digits;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        utf8::append(out, cp);
        return true;
      }
      default:
        return false;
    }
  }

  bool value(int depth) {
    if (depth > kMaxDepth || pos_ >= s_.size()) return false;
    if (starts_with("\"\"\"")) return multi_line_string('"', true);
    if (starts_with("'''")) return multi_line_string('\'', false);
    const char c = s_[pos_];
    if (c == '"' || c == '\'') return single_line_string(c, c == '"');
    if (c == '[') return array(depth);
    if (c == '{') return inline_table(depth);
    return scalar();
  }

  bool single_line_string(char quote, bool escapes) {
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '\n') {
      if (s_[pos_] == quote) {
        ++pos_;
        return true;
      }
      pos_ += (escapes && s_[pos_] == '\\') ? 2 : 1;
    }
    return false;
  }

  // The closing delimiter may be followed by up to two quotes that belong to the content.
  bool multi_line_string(char quote, bool escapes) {
    pos_ += 3;
    while (pos_ < s_.size()) {
      if (s_[pos_] == quote && at(pos_ + 1, quote) && at(pos_ + 2, quote)) {
        std::size_t run = 0;
        while (at(pos_, quote)) ++pos_, ++run;
        return run <= 5;
      }
      pos_ += (escapes && s_[pos_] == '\\') ? 2 : 1;
    }
    return false;
  }

  bool array(int depth) {
    ++pos_;
    for (;;) {
      skip_trivia();
      if (at(pos_, ']')) {
        ++pos_;
        return true;
      }
      if (!value(depth + 1)) return false;
      skip_trivia();
      if (at(pos_, ',')) {
        ++pos_;
        continue;
      }
      if (at(pos_, ']')) {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  bool inline_table(int depth) {
    ++pos_;
    skip_blanks();
    if (at(pos_, '}')) {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_blanks();
      std::vector<std::string> path;
      std::size_t key_end = 0;
      if (!key_path(path, key_end) || !at(pos_, '=')) return false;
      ++pos_;
      skip_blanks();
      if (!value(depth + 1)) return false;
      skip_blanks();
      if (at(pos_, ',')) {
        ++pos_;
        continue;
      }
      if (at(pos_, '}')) {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // Numbers, booleans and date-times; a date may be separated from its time by one blank.
  bool scalar() {
    const std::size_t start = pos_;
    for (;;) {
      while (pos_ < s_.size() && std::string_view(" \t\r\n,]}#").find(s_[pos_]) == std::string_view::npos) ++pos_;
      if (pos_ - start == 10 && is_date(s_.substr(start, 10)) && at(pos_, ' ') && pos_ + 1 < s_.size() &&
          s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
        ++pos_;
        continue;
      }
      return pos_ > start;
    }
  }

  static bool is_date(std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool dash = i == 4 || i == 7;
      if (dash ? t[i] != '-' : (t[i] < '0' || t[i] > '9')) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

util::Result<TomlDocument> TomlDocument::parse(std::string_view text) {
  TomlDocument doc;
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (text.starts_with(bom)) {
    doc.bom_ = true;
    text.remove_prefix(bom.size());
  }
  try {
    doc.values_ = toml::parse(text, std::string_view{});
  } catch (const toml::parse_error& e) {
    return util::Error(describe_toml_error(e));
  }
  auto statements = TomlLexer(text).run();
  if (!statements) return util::Error("无法识别的 TOML 布局");
  doc.statements_ = std::move(*statements);
  for (auto& st : doc.statements_) {
    if (st.is_header()) st.id = doc.next_id_++;
  }
  if (const auto nl = text.find('\n'); nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r') {
    doc.newline_ = "\r\n";
  }
  return doc;
}

std::string TomlDocument::render() const {
  std::string out = bom_ ? "\xEF\xBB\xBF" : "";
  for (const auto& st : statements_) out += st.text;
  return out;
}

std::string TomlDocument::render_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string TomlDocument::render_key(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : render_string(key);
}

std::vector<TomlDocument::HeaderId> TomlDocument::array_tables(std::string_view key) const {
  std::vector<HeaderId> ids;
  for (const auto& st : statements_) {
    if (st.kind == Kind::ArrayTable && st.path.size() == 1 && st.path[0] == key) ids.push_back(st.id);
  }
  return ids;
}

std::optional<std::size_t> TomlDocument::index_of(HeaderId id) const {
  for (std::size_t i = 0; i < statements_.size(); ++i) {
    if (statements_[i].is_header() && statements_[i].id == id) return i;
  }
  return std::nullopt;
}

// The end of the keys that follow a header (the next header of any kind).
std::size_t TomlDocument::section_end(std::size_t header) const {
  std::size_t i = header + 1;
  while (i < statements_.size() && !statements_[i].is_header()) ++i;
  return i;
}

// The end of one `[[key]]` table together with the `[key.sub]` tables that belong to it.
std::size_t TomlDocument::array_table_end(std::size_t header) const {
  const std::string& key = statements_[header].path[0];
  std::size_t i = header + 1;
  for (; i < statements_.size(); ++i) {
    const auto& st = statements_[i];
    if (st.is_header() && !(st.path.size() > 1 && st.path[0] == key)) break;
  }
  return i;
}

// Just after the last header or key/value in [begin, end), or `begin` when there is none; the blank and comment
// lines after it belong to what follows.
std::size_t TomlDocument::last_statement_before(std::size_t begin, std::size_t end) const {
  for (std::size_t i = end; i > begin; --i) {
    const Kind k = statements_[i - 1].kind;
    if (k != Kind::Blank && k != Kind::Comment) return i;
  }
  return begin;
}

std::size_t TomlDocument::comment_run_start(std::size_t index) const {
  while (index > 0 && statements_[index - 1].kind == Kind::Comment) --index;
  return index;
}

// A removed table takes the comment lines directly above its header, and the blank lines above those, so that the
// tables around it keep a single separation.
std::size_t TomlDocument::removal_start(std::size_t header) const {
  std::size_t i = comment_run_start(header);
  while (i > 0 && statements_[i - 1].kind == Kind::Blank) --i;
  return i;
}

std::size_t TomlDocument::root_end() const {
  std::size_t i = 0;
  while (i < statements_.size() && !statements_[i].is_header()) ++i;
  return i;
}

std::string_view TomlDocument::line_ending(const Statement& s) const {
  std::string_view t = s.text;
  if (t.ends_with("\r\n")) return "\r\n";
  if (t.ends_with('\n')) return "\n";
  return {};
}

void TomlDocument::insert(std::size_t index, Statement s) {
  // Only the last line of a file can lack its line ending; something that now follows it needs one.
  if (index > 0 && line_ending(statements_[index - 1]).empty()) statements_[index - 1].text += newline_;
  statements_.insert(statements_.begin() + static_cast<std::ptrdiff_t>(index), std::move(s));
}

TomlDocument::Statement TomlDocument::make_key_value(std::string_view indent, std::string_view key,
                                                     std::string_view value, std::string_view eol) const {
  Statement st{};
  st.kind = Kind::KeyValue;
  st.path = {std::string(key)};
  const std::string rendered_key = render_key(key);
  st.key_begin = indent.size();
  st.key_end = indent.size() + rendered_key.size();
  st.text = fmt::format("{}{} = {}{}", indent, rendered_key, value, eol);
  return st;
}

// A block removed from the very top takes the blank lines that separated it from what follows, so that the file
// does not start with them.
void TomlDocument::erase_block(std::size_t start, std::size_t end) {
  if (start == 0) {
    while (end < statements_.size() && statements_[end].kind == Kind::Blank) ++end;
  }
  statements_.erase(statements_.begin() + static_cast<std::ptrdiff_t>(start),
                    statements_.begin() + static_cast<std::ptrdiff_t>(end));
}

// Removes, one at a time, every header in [from, to) whose path starts with `first` (and `second`, when given),
// with its keys and the comment lines above it. `to` shrinks as statements go.
void TomlDocument::remove_sections(std::size_t from, std::size_t to, std::string_view first,
                                   std::optional<std::string_view> second, std::size_t min_depth) {
  for (;;) {
    std::optional<std::size_t> found;
    for (std::size_t i = from; i < std::min(to, statements_.size()); ++i) {
      const auto& st = statements_[i];
      if (!st.is_header() || st.path[0] != first || st.path.size() < min_depth) continue;
      if (second && (st.path.size() < 2 || st.path[1] != *second)) continue;
      found = i;
      break;
    }
    if (!found) return;
    const std::size_t start = std::max(from, removal_start(*found));
    const std::size_t end = last_statement_before(*found, section_end(*found));
    const std::size_t before = statements_.size();
    erase_block(start, end);
    to -= before - statements_.size();
  }
}

// `[key.sub]` headers name the latest `[[key]]` table even when other tables stand between them, so the tables up
// to the next `[[key]]` header are searched, not only the ones that directly follow.
std::size_t TomlDocument::next_array_table(std::size_t header) const {
  const auto& path = statements_[header].path;
  std::size_t i = header + 1;
  while (i < statements_.size() && !(statements_[i].kind == Kind::ArrayTable && statements_[i].path == path)) ++i;
  return i;
}

void TomlDocument::remove_array_table(HeaderId table) {
  auto h = index_of(table);
  if (!h) return;
  const std::string key = statements_[*h].path[0];
  remove_sections(array_table_end(*h), next_array_table(*h), key, std::nullopt, 2);
  h = index_of(table);
  erase_block(removal_start(*h), last_statement_before(*h, array_table_end(*h)));
}

TomlDocument::HeaderId TomlDocument::append_array_table(std::string_view key, std::optional<HeaderId> after) {
  std::size_t pos = last_statement_before(0, statements_.size());
  if (after) {
    if (const auto h = index_of(*after)) pos = last_statement_before(*h, array_table_end(*h));
  }
  Statement header{};
  header.kind = Kind::ArrayTable;
  header.path = {std::string(key)};
  header.text = fmt::format("[[{}]]{}", render_key(key), newline_);
  header.id = next_id_++;
  const HeaderId id = header.id;
  if (pos > 0) {
    Statement blank{};
    blank.kind = Kind::Blank;
    blank.text = newline_;
    insert(pos++, std::move(blank));
  }
  insert(pos, std::move(header));
  return id;
}

void TomlDocument::set_table_value(HeaderId table, std::string_view key, std::string_view value) {
  auto h = index_of(table);
  if (!h) return;
  const std::string table_key = statements_[*h].path[0];
  // `[table.key]` sub-tables give way to the plain value.
  remove_sections(section_end(*h), next_array_table(*h), table_key, key);
  h = index_of(table);
  const std::size_t own_end = section_end(*h);

  std::optional<std::size_t> direct, dotted;
  for (std::size_t i = *h + 1; i < own_end; ++i) {
    const auto& st = statements_[i];
    if (st.kind != Kind::KeyValue || st.path[0] != key) continue;
    if (st.path.size() == 1 && !direct) direct = i;
    if (st.path.size() > 1 && !dotted) dotted = i;
  }
  if (direct) {
    auto& st = statements_[*direct];
    st.text = fmt::format("{} = {}{}", std::string_view(st.text).substr(0, st.key_end), value, line_ending(st));
    return;
  }
  if (dotted) {
    // `key.a = …` lines: the first becomes the plain value, the others go.
    auto& st = statements_[*dotted];
    st = make_key_value(std::string_view(st.text).substr(0, st.key_begin), key, value, line_ending(st));
    for (std::size_t i = own_end; i-- > *dotted + 1;) {
      const auto& other = statements_[i];
      if (other.kind == Kind::KeyValue && other.path[0] == key) {
        statements_.erase(statements_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    return;
  }
  const std::size_t pos = last_statement_before(*h + 1, own_end);
  std::string indent;
  if (pos > *h + 1) {
    const auto& last = statements_[pos - 1];
    indent = last.text.substr(0, last.key_begin);
  }
  insert(pos, make_key_value(indent, key, value, newline_));
}

void TomlDocument::remove_table_value(HeaderId table, std::string_view key) {
  auto h = index_of(table);
  if (!h) return;
  const std::string table_key = statements_[*h].path[0];
  remove_sections(section_end(*h), next_array_table(*h), table_key, key);
  h = index_of(table);
  for (std::size_t i = section_end(*h); i-- > *h + 1;) {
    const auto& st = statements_[i];
    if (st.kind == Kind::KeyValue && st.path[0] == key) {
      statements_.erase(statements_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void TomlDocument::set_root_value(std::string_view key, std::string_view value) {
  remove_sections(0, statements_.size(), key, std::nullopt);
  const std::size_t end = root_end();
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < end; ++i) {
    const auto& st = statements_[i];
    if (st.kind == Kind::KeyValue && st.path[0] == key) {
      found = i;
      break;
    }
  }
  if (found) {
    for (std::size_t i = end; i-- > *found + 1;) {
      const auto& st = statements_[i];
      if (st.kind == Kind::KeyValue && st.path[0] == key) {
        statements_.erase(statements_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    // The comment lines above say what the list is for; they stay, as they do above a rewritten service key.
    statements_[*found] = make_key_value("", key, value, line_ending(statements_[*found]));
    return;
  }
  std::size_t pos = last_statement_before(0, end);
  if (pos == 0) pos = end < statements_.size() ? comment_run_start(end) : statements_.size();
  insert(pos, make_key_value("", key, value, newline_));
}

void TomlDocument::remove_root_value(std::string_view key) {
  const std::size_t end = root_end();
  for (std::size_t i = 0; i < end; ++i) {
    const auto& st = statements_[i];
    if (st.kind == Kind::KeyValue && st.path.size() == 1 && st.path[0] == key) {
      const std::size_t start = comment_run_start(i);
      statements_.erase(statements_.begin() + static_cast<std::ptrdiff_t>(start),
                        statements_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      return;
    }
  }
}

}  // namespace quillet::config
