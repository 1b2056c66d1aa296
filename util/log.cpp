#include "util/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/escape.hpp"
#include "util/os_file.hpp"
#include "util/thread_annotations.hpp"
#include "util/utf8.hpp"

namespace quillet::log {

namespace {

constexpr unsigned char kOff = 0;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

std::optional<unsigned char> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, unsigned char> kNames[] = {
      {"off", kOff},
      {"error", static_cast<unsigned char>(Level::Error)},
      {"warn", static_cast<unsigned char>(Level::Warn)},
      {"info", static_cast<unsigned char>(Level::Info)},
      {"debug", static_cast<unsigned char>(Level::Debug)},
      {"trace", static_cast<unsigned char>(Level::Trace)},
  };
  for (const auto& [name, value] : kNames)
    if (iequals(s, name)) return value;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '=' || c == ',') return false;
  }
  return true;
}

// Text from peers (service names, close reasons, addresses) ends up in messages and fields, so nothing in a line may
// start a new line or drive the terminal: both go through the shared escape.
using util::append_escaped;

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "     ";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// The installed logger. States are never freed once installed (only tests install more than one), so a reader that
// loaded the pointer can go on using it without reference counting on the hot path.
struct State {
  Filter filter;
  bool colour = false;
  std::function<void(std::string_view)> sink;
  util::Mutex write_mutex;  // one line at a time, whatever the sink
};

void note_skipped(std::string_view piece) {
  std::string note = fmt::format("忽略无法解析的日志过滤指令: {}\n", piece);
  (void)!::write(STDERR_FILENO, note.data(), note.size());
}

Filter default_filter() { return Filter::parse_lenient(DEFAULT_LOG_FILTER, note_skipped); }

util::Mutex g_install_mutex;
std::vector<std::unique_ptr<State>> g_states GUARDED_BY(g_install_mutex);  // owns every state ever installed
std::atomic<State*> g_current{nullptr};

State* current_state() {
  State* s = g_current.load(std::memory_order_acquire);
  if (s) return s;
  // Nothing installed yet: the default filter on standard error, without colour.
  util::Lock lock(g_install_mutex);
  s = g_current.load(std::memory_order_acquire);
  if (s) return s;
  auto state = std::make_unique<State>();
  state->filter = default_filter();
  s = state.get();
  g_states.push_back(std::move(state));
  g_current.store(s, std::memory_order_release);
  return s;
}

// A full pipe or terminal makes the line wait, never lose it (the descriptor may be non-blocking: it is shared).
void write_stderr(std::string_view line) { (void)util::write_all_fd(STDERR_FILENO, line); }

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  bool failed = false;
  Filter f = parse_lenient(text, [&](std::string_view) { failed = true; });
  if (failed) return std::nullopt;
  return f;
}

Filter Filter::parse_lenient(std::string_view text, const std::function<void(std::string_view)>& on_skipped) {
  Filter f;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(piece)) {
          f.default_level_ = *level;
        } else {
          on_skipped(piece);
        }
      } else {
        std::string_view target = trim(piece.substr(0, eq));
        auto level = parse_level(trim(piece.substr(eq + 1)));
        if (level && valid_target(target)) {
          bool replaced = false;
          for (auto& d : f.directives_) {
            if (d.target == target) {
              d.max_level = *level;
              replaced = true;
            }
          }
          if (!replaced) f.directives_.push_back(Directive{std::string(target), *level});
        } else {
          on_skipped(piece);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  f.most_verbose_ = f.default_level_;
  for (const auto& d : f.directives_) f.most_verbose_ = std::max(f.most_verbose_, d.max_level);
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  auto l = static_cast<unsigned char>(level);
  if (l > most_verbose_) return false;
  unsigned char allowed = default_level_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& d : directives_) {
    std::string_view t = d.target;
    if (!target.starts_with(t)) continue;
    if (!matched || t.size() > best) {
      matched = true;
      best = t.size();
      allowed = d.max_level;
    }
  }
  return l <= allowed;
}

std::string filter_text_from_env(const char* value) {
  if (value != nullptr) {
    std::string_view text(value);
    if (utf8::is_valid(text) && Filter::parse(text)) return std::string(text);
  }
  return std::string(DEFAULT_LOG_FILTER);
}

bool colour_from_env(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

std::string format_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto local = time_point_cast<nanoseconds>(time) + hours(8);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  int y = static_cast<int>(ymd.year());
  if (y < 0 || y > 9999) return "<unknown time>";
  hh_mm_ss hms{local - day};
  auto nanos = static_cast<unsigned long>(hms.subseconds().count());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                                hms.seconds().count());
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += "+08:00";
  return out;
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view message,
                        std::span<const Field> fields, bool colour) {
  std::string line;
  line.reserve(64 + message.size());
  auto styled = [&](std::string_view style, std::string_view text) {
    if (colour) line += style;
    line += text;
    if (colour) line += kReset;
  };
  styled(kDim, format_time(time));
  line += ' ';
  styled(level_colour(level), level_text(level));
  line += ' ';
  append_escaped(line, message);
  for (const Field& f : fields) {
    line += ' ';
    if (colour) {
      line += kItalic;
      append_escaped(line, f.name);
      line += kReset;
    } else {
      append_escaped(line, f.name);
    }
    styled(kDim, "=");
    append_escaped(line, f.value);
  }
  line += '\n';
  return line;
}

bool enabled(Level level, std::string_view target) { return current_state()->filter.enabled(level, target); }

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  (void)target;  // used for filtering only, never printed
  State* s = current_state();
  std::string line = format_line(std::chrono::system_clock::now(), level, message,
                                 std::span<const Field>(fields.begin(), fields.size()), s->colour);
  util::Lock lock(s->write_mutex);
  if (s->sink) {
    s->sink(line);
  } else {
    write_stderr(line);
  }
}

void init_from_environment() {
  Settings settings;
  settings.filter = filter_text_from_env(std::getenv(FILTER_ENV));
  settings.colour = colour_from_env(std::getenv("NO_COLOR"));
  install(std::move(settings));
}

void install(Settings settings) {
  auto state = std::make_unique<State>();
  if (auto f = Filter::parse(settings.filter)) {
    state->filter = std::move(*f);
  } else {
    state->filter = default_filter();
  }
  state->colour = settings.colour;
  state->sink = std::move(settings.sink);
  util::Lock lock(g_install_mutex);
  g_current.store(state.get(), std::memory_order_release);
  g_states.push_back(std::move(state));
}

}  // namespace quillet::log
