#include "util/error.hpp"

#include "util/escape.hpp"

namespace quillet::util {

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message_);
  return out;
}

std::string Error::full() const {
  std::string out;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e != this) out += ": ";
    out += e->message_;
  }
  return out;
}

namespace {
// Messages may hold what a peer, the relay or the system said, so each is escaped as log lines are; a line feed
// stays a line break and continues the message under its indentation. No text can then start a line of its own in
// the report or drive the terminal.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (;;) {
    const std::size_t end = text.find('\n');
    append_escaped(out, text.substr(0, end));
    if (end == std::string_view::npos) return;
    out += '\n';
    out += indent;
    text.remove_prefix(end + 1);
  }
}
}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  append_indented(out, message_, "       ");
  if (cause_ != nullptr) {
    out += "\n\nCaused by:";
    std::vector<std::string> causes = chain();
    causes.erase(causes.begin());
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes.front(), "    ");
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace quillet::util
