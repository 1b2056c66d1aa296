/*
 * Turns an error and its linked causes into a list, a one-line text or a multi-line report,
 * following the cause pointers from the outermost error inwards until null.
 */
#include "util/error.hpp"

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
// Continuation lines of a multi-line cause line up under the cause text.
void append_indented(std::string& out, const std::string& text, std::string_view indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
}
}  // namespace

std::string Error::report() const {
  std::string out = "Error: " + message_;
  if (cause_ != nullptr) {
    out += "\n\nCaused by:";
    std::vector<std::string> causes = chain();
    // The first entry is this error's own message, already printed after "Error: ", so the
    // numbering below starts at 0 with the direct cause.
    causes.erase(causes.begin());
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes.front(), "    ");
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        // Five columns of number plus ": " make seven, the width of the indent passed below.
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes[i], "       ");
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace quillet::util
