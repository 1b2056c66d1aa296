// Structured logging: events with a level, a target (for filtering only), a message and named fields.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::log {

enum class Level : unsigned char { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// A target is only text here: each module declares the ones it logs under in its own log_target.hpp.

inline constexpr std::string_view DEFAULT_LOG_FILTER = "info,quillet_p2p_tunnel=debug";
// The environment variable whose value replaces the default filter when it is valid.
inline constexpr const char* FILTER_ENV = "QUILLET_LOG";

struct Field {
  std::string_view name;
  std::string value;
};

// A field whose value is anything fmt can print.
template <class T>
Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

// Whether an event of this level and target passes the installed filter. Check it before formatting.
bool enabled(Level level, std::string_view target);
// Formats and writes one event; callers go through QLOG so nothing is formatted for a filtered event.
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

// Reads the filter variable and NO_COLOR and installs the process-wide logger (standard error).
void init_from_environment();

// Tests: replace where lines go and what they look like.
struct Settings {
  std::string filter = std::string(DEFAULT_LOG_FILTER);
  bool colour = false;
  std::function<void(std::string_view line)> sink;  // empty: standard error
};
void install(Settings settings);

// The pieces below are what the logger is built from; they are public so they can be tested on their own.

// Which levels pass for which targets. Directives are separated by ","; a bare level (error, warn, info, debug,
// trace or off, any letter case) sets the level for every target, `target=level` for every target that begins with
// that text (`a` covers `a`, `a::b` and `ab` alike). The longest matching target wins; without a bare
// level, targets no directive names log errors only. Blanks around a directive are ignored, empty directives
// skipped.
class Filter {
 public:
  // The whole text, or nothing when any directive does not parse.
  static std::optional<Filter> parse(std::string_view text);
  // Skips a directive that does not parse and tells `on_skipped` about it.
  static Filter parse_lenient(std::string_view text, const std::function<void(std::string_view piece)>& on_skipped);

  // Allocation-free: runs on every log call site.
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    unsigned char max_level;  // 0: off
  };
  unsigned char default_level_ = static_cast<unsigned char>(Level::Error);
  unsigned char most_verbose_ = static_cast<unsigned char>(Level::Error);
  std::vector<Directive> directives_;
};

// The filter text to use for a value of FILTER_ENV (nullptr: unset): the value itself when it is valid UTF-8 and
// parses as a whole, DEFAULT_LOG_FILTER otherwise.
std::string filter_text_from_env(const char* value);
// Whether lines are coloured for a value of NO_COLOR (nullptr: unset): only a non-empty value turns colour off.
bool colour_from_env(const char* no_color);

// "2026-01-02T09:30:05.25+08:00": RFC 3339 at a fixed +08:00, whatever the machine's zone; the fraction only when
// non-zero, without trailing zeros; "<unknown time>" outside the years 0000..9999.
std::string format_time(std::chrono::system_clock::time_point time);
// One whole line, "\n" included. Control characters in the message and in field values are escaped (see log.cpp).
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                        std::span<const Field> fields, bool colour);

}  // namespace quillet::log

#define QLOG(level, tgt, message, ...)                                           \
  do {                                                                           \
    if (::quillet::log::enabled((level), (tgt)))                                 \
      ::quillet::log::write((level), (tgt), (message), {__VA_ARGS__});          \
  } while (0)

#define QLOG_ERROR(tgt, message, ...) QLOG(::quillet::log::Level::Error, tgt, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_WARN(tgt, message, ...) QLOG(::quillet::log::Level::Warn, tgt, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_INFO(tgt, message, ...) QLOG(::quillet::log::Level::Info, tgt, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_DEBUG(tgt, message, ...) QLOG(::quillet::log::Level::Debug, tgt, message __VA_OPT__(, ) __VA_ARGS__)
#define QLOG_TRACE(tgt, message, ...) QLOG(::quillet::log::Level::Trace, tgt, message __VA_OPT__(, ) __VA_ARGS__)
