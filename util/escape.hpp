// Text that came from elsewhere (a peer, the relay, the operating system) is shown escaped wherever it reaches the
// screen: in log lines, the console's output and error lines, and the final error report.
#pragma once

#include <string>
#include <string_view>

namespace quillet::util {

// Nothing in the result can start a new line or drive a terminal. Escapes: "\n", "\r", "\t"; any other C0 control,
// DEL or C1 control as "\u{XX}" (lower-case hex code point); a byte that is not part of well-formed UTF-8 as
// "\xNN". Everything else, backslashes included (Windows paths stay readable), is copied unchanged.
void append_escaped(std::string& out, std::string_view text);
std::string escape_control(std::string_view text);

}  // namespace quillet::util
