// Both console grammars against arbitrary lines.
#include <cstdint>
#include <string_view>

#include "peer/host_command.hpp"
#include "peer/visitor_command.hpp"

// Neither result matters, as refusing a line is fine; the parsers must merely survive input
// without a terminating NUL.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)quillet::peer::parse_host_command(line);
  (void)quillet::peer::parse_visitor_command(line);
  return 0;
}
