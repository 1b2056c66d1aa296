/*
 * Checks which events the log filter lets through, how times and lines are written, and that whole
 * lines reach the sink. Filter parsing and formatting are called directly with fixed input, while
 * the other tests install a logger for the whole process, through Captured or from the
 * environment. That logger is shared state, so such a test has to put the default settings back
 * before the next one starts. Tests that change environment variables restore them for the same
 * reason.
 */
#include "util/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qlog = quillet::log;
using qlog::Level;
using namespace std::chrono;

namespace {

// The targets the tool's modules log under; each module declares its own, this layer knows them only as text.
namespace target {
// This text also begins the three tunnel targets below, which is what the table uses to show that
// matching goes by leading text and needs no "::" after the match.
constexpr std::string_view main = "quillet_p2p";
constexpr std::string_view peer = "quillet_p2p_tunnel::peer";
constexpr std::string_view connections = "quillet_p2p_tunnel::connections";
constexpr std::string_view forwarding = "quillet_p2p_tunnel::forwarding";
constexpr std::string_view vesk = "vesk";
constexpr std::string_view relay = "vesk::relay";
}  // namespace target

// Takes UTC calendar fields. The sum has nanosecond precision and converts to the clock's time
// point only where that loses nothing, so a clock with coarser ticks would be a compile error
// rather than a silently cut fraction.
system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0) {
  return system_clock::time_point(sys_days{year{y} / mo / d} + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns));
}

// Captures the lines of one test and restores the default logger afterwards.
class Captured {
 public:
  explicit Captured(std::string filter, bool colour = false) {
    qlog::install(qlog::Settings{std::move(filter), colour, [this](std::string_view line) {
                                   lines_.emplace_back(line);  // the logger serialises sink calls
                                 }});
  }
  // The destructor body runs before lines_ is destroyed, so the sink, which holds a pointer to
  // this object, is replaced while the vector still exists.
  ~Captured() { qlog::install(qlog::Settings{}); }
  // Hands out the vector without a lock, so call it only when no thread can still be logging.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// The line after its time stamp: callers cannot know the exact time of a live event.
std::string after_time(const std::string& line) { return line.substr(line.find(' ') + 1); }

}  // namespace

// One row: the variable's text, an event's level and target, and whether that event passes.
struct FilterCase {
  const char* env;  // nullptr: unset
  Level level;
  std::string_view target;
  bool shown;
};

TEST(LogFilter, EnvironmentTable) {
  const FilterCase cases[] = {
      // unset: the default filter
      {nullptr, Level::Info, target::main, true},
      {nullptr, Level::Debug, target::main, false},
      {nullptr, Level::Debug, target::peer, true},
      {nullptr, Level::Trace, target::peer, false},
      {nullptr, Level::Debug, target::vesk, false},
      {nullptr, Level::Warn, target::relay, true},
      // a bare level replaces everything, the tunnel modules included
      {"warn", Level::Info, target::main, false},
      {"warn", Level::Info, target::forwarding, false},
      {"warn", Level::Warn, target::forwarding, true},
      {"WARN", Level::Info, target::main, false},
      // text that does not parse: the default applies
      {"info,quillet_p2p_tunnel=loud", Level::Debug, target::peer, true},
      {"info,quillet_p2p_tunnel=loud", Level::Debug, target::main, false},
      {"verbose", Level::Info, target::main, true},
      {"=debug", Level::Debug, target::main, false},
      {"\xff\xfe", Level::Info, target::main, true},
      {"\xff\xfe", Level::Debug, target::peer, true},
      // a target covers every target that begins with it, "::" children or not
      {"error,quillet_p2p=trace", Level::Trace, "quillet_p2p::x", true},
      {"error,quillet_p2p=info", Level::Info, target::peer, true},
      {"error,quillet_p2p=info", Level::Debug, target::peer, false},
      {"error,vesk=debug", Level::Debug, target::relay, true},
      {"error,vesk=debug", Level::Debug, "veskx", true},
      {"error,vesk=debug", Level::Debug, "ves", false},
      // the longest matching target wins, in either order
      {"vesk=debug,vesk::relay=error", Level::Warn, target::relay, false},
      {"vesk::relay=error,vesk=debug", Level::Warn, target::relay, false},
      {"vesk::relay=error,vesk=debug", Level::Debug, target::vesk, true},
      {"trace,vesk=off", Level::Error, target::relay, false},
      {"trace,vesk=off", Level::Trace, target::main, true},
      // blanks, letter case and empty pieces
      {" debug , vesk = Trace ,,", Level::Trace, target::relay, true},
      {" debug , vesk = Trace ,,", Level::Trace, target::main, false},
      // without a bare level, unnamed targets log errors only
      {"vesk=trace", Level::Error, target::main, true},
      {"vesk=trace", Level::Warn, target::main, false},
      {"off", Level::Error, target::main, false},
  };
  for (const auto& c : cases) {
    std::string text = qlog::filter_text_from_env(c.env);
    auto filter = qlog::Filter::parse(text);
    // Text that does not parse has already been replaced by the default filter at this point, so
    // parsing must succeed in each row, the malformed ones included.
    ASSERT_TRUE(filter) << text;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.shown)
        << "env=" << (c.env ? c.env : "<unset>") << " level=" << static_cast<int>(c.level) << " target=" << c.target;
  }
}

TEST(LogFilter, InvalidTextFallsBackToDefault) {
  EXPECT_EQ(qlog::filter_text_from_env(nullptr), qlog::DEFAULT_LOG_FILTER);
  EXPECT_EQ(qlog::filter_text_from_env("info,=debug"), qlog::DEFAULT_LOG_FILTER);
  // One bad piece rejects the whole text: "vesk=debug" is valid by itself, but "y" is no level, so
  // both pieces give way to the default.
  EXPECT_EQ(qlog::filter_text_from_env("vesk=debug,x=y"), qlog::DEFAULT_LOG_FILTER);
  EXPECT_EQ(qlog::filter_text_from_env("debug"), "debug");
  // The strict parser reports the failure and does not fall back; choosing the default is left to
  // filter_text_from_env.
  EXPECT_FALSE(qlog::Filter::parse("info,bogus"));
}

TEST(LogFilter, LenientReadSkipsBadPieces) {
  std::vector<std::string> skipped;
  auto f = qlog::Filter::parse_lenient("debug,nonsense,vesk=loud", [&](std::string_view p) { skipped.emplace_back(p); });
  EXPECT_EQ(skipped, (std::vector<std::string>{"nonsense", "vesk=loud"}));
  // With "vesk=loud" skipped, no piece names vesk any more, so the bare "debug" decides for it.
  EXPECT_TRUE(f.enabled(Level::Debug, target::vesk));
}

TEST(LogFilter, InstalledFilterGatesEvents) {
  Captured cap("warn");
  QLOG_INFO(target::main, "房主分享链接已生成；链接仅包含 EndpointId 和 Relay URL", qlog::field("link", "x"));
  QLOG_WARN(target::peer, "w");
  ASSERT_EQ(cap.lines().size(), 1u);
  // after_time cuts at the first blank only, so the blank that pads WARN to five columns is still
  // there.
  EXPECT_EQ(after_time(cap.lines()[0]), " WARN w\n");
}

TEST(LogFilter, FilteredEventIsNotFormatted) {
  Captured cap("info");
  int formatted = 0;
  auto count = [&] { return ++formatted; };
  // The macro has to test the level before it evaluates its field arguments. A dropped event
  // therefore costs no formatting, and a side effect placed in a field argument does not happen
  // for it.
  QLOG_DEBUG(target::main, "x", qlog::field("n", count()));
  EXPECT_EQ(formatted, 0);
  QLOG_INFO(target::main, "x", qlog::field("n", count()));
  EXPECT_EQ(formatted, 1);
}

TEST(LogTime, FractionOffsetAndDateBoundary) {
  struct Case {
    system_clock::time_point t;
    const char* text;
  } cases[] = {
      {utc(2026, 1, 2, 1, 30, 5, 250000000), "2026-01-02T09:30:05.25+08:00"},
      {utc(2026, 1, 2, 1, 30, 5, 500000000), "2026-01-02T09:30:05.5+08:00"},
      {utc(2026, 1, 2, 1, 30, 5), "2026-01-02T09:30:05+08:00"},
      {utc(2026, 1, 2, 1, 30, 5, 1), "2026-01-02T09:30:05.000000001+08:00"},
      {utc(2026, 1, 2, 1, 30, 5, 123456789), "2026-01-02T09:30:05.123456789+08:00"},
      // 16:00 UTC is already the next day at +08:00, across a month and a year too
      {utc(2025, 12, 31, 16, 0, 0), "2026-01-01T00:00:00+08:00"},
      {utc(2025, 12, 31, 15, 59, 59, 990000000), "2025-12-31T23:59:59.99+08:00"},
      {utc(2024, 2, 28, 20, 0, 0), "2024-02-29T04:00:00+08:00"},
      {utc(1969, 12, 31, 23, 0, 0, 500000000), "1970-01-01T07:00:00.5+08:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(qlog::format_time(c.t), c.text);
}

TEST(LogTime, IgnoresMachineZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate what getenv returned; afterwards the old pointer only
  // tells whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  // New York is four hours behind UTC in July, so a formatter that used the machine's zone would
  // print 08:00 here.
  EXPECT_EQ(qlog::format_time(utc(2026, 7, 1, 12, 0, 0)), "2026-07-01T20:00:00+08:00");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(LogLine, LevelsAreRightAlignedInFiveColumns) {
  auto t = utc(2026, 1, 2, 1, 30, 5, 250000000);
  const std::pair<Level, const char*> cases[] = {
      {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
      {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
  };
  // INFO and WARN get one blank in front, which makes two after the time, so messages start in the
  // same column at each level.
  for (const auto& [level, text] : cases)
    EXPECT_EQ(qlog::format_line(t, level, "m", {}, false), fmt::format("2026-01-02T09:30:05.25+08:00 {} m\n", text));
}

TEST(LogLine, FieldsInOrderAsPlainText) {
  const qlog::Field fields[] = {qlog::field("host", std::string(64, 'a')), qlog::field("target_port", 8080),
                                qlog::field("path", "C:\\data\\host.key")};
  // Values appear as they are: the 64 characters are not shortened, the path gets no quotes and
  // its backslashes are not doubled.
  EXPECT_EQ(qlog::format_line(utc(2026, 1, 2, 1, 30, 5), Level::Info, "房主节点已启动，等待访客连接", fields, false),
            "2026-01-02T09:30:05+08:00  INFO 房主节点已启动，等待访客连接 host=" + std::string(64, 'a') +
                " target_port=8080 path=C:\\data\\host.key\n");
}

TEST(LogLine, ControlCharactersCannotForgeLinesOrDriveTheTerminal) {
  const qlog::Field fields[] = {
      qlog::field("reason", "bye\n2026-01-01T00:00:00+08:00  INFO 伪造\r"),
      qlog::field("name", "a\x1b[31mb\x7f\tc"),
      qlog::field("c1", "x\xc2\x9by"),      // U+009B, the one-byte CSI
      qlog::field("raw", "x\x9b\xffy"),     // not UTF-8 at all
      qlog::field("ok", "服务 \\ é"),
  };
  std::string line = qlog::format_line(utc(2026, 1, 2, 1, 30, 5), Level::Warn, "m\nx", fields, false);
  EXPECT_EQ(line,
            "2026-01-02T09:30:05+08:00  WARN m\\nx reason=bye\\n2026-01-01T00:00:00+08:00  INFO 伪造\\r"
            " name=a\\u{1b}[31mb\\u{7f}\\tc c1=x\\u{9b}y raw=x\\x9b\\xffy ok=服务 \\ é\n");
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  // The first line break found is the last byte, so the line has exactly one; a line without any
  // would fail as well.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(LogLine, Colours) {
  const qlog::Field fields[] = {qlog::field("peer", "p")};
  auto t = utc(2026, 1, 2, 1, 30, 5);
  // Each styled piece ends with its own reset, so no style runs on into the message or the value,
  // which carry no codes. The padding blank of INFO lies inside the colour.
  EXPECT_EQ(qlog::format_line(t, Level::Info, "m", fields, true),
            "\x1b[2m2026-01-02T09:30:05+08:00\x1b[0m \x1b[32m INFO\x1b[0m m \x1b[3mpeer\x1b[0m\x1b[2m=\x1b[0mp\n");
  EXPECT_NE(qlog::format_line(t, Level::Trace, "m", {}, true).find("\x1b[35mTRACE"), std::string::npos);
  EXPECT_NE(qlog::format_line(t, Level::Debug, "m", {}, true).find("\x1b[34mDEBUG"), std::string::npos);
  EXPECT_NE(qlog::format_line(t, Level::Warn, "m", {}, true).find("\x1b[33m WARN"), std::string::npos);
  EXPECT_NE(qlog::format_line(t, Level::Error, "m", {}, true).find("\x1b[31mERROR"), std::string::npos);
}

TEST(LogLine, NoColorOnlyWhenNonEmpty) {
  // The argument is the value of NO_COLOR and the result says whether to colour, so an empty value
  // counts the same as an unset one.
  EXPECT_TRUE(qlog::colour_from_env(nullptr));
  EXPECT_TRUE(qlog::colour_from_env(""));
  EXPECT_FALSE(qlog::colour_from_env("1"));
}

TEST(LogInit, ReadsEnvironment) {
  const char* old_filter = std::getenv(qlog::FILTER_ENV);
  const char* old_nc = std::getenv("NO_COLOR");
  // Both values are copied before the first setenv, which may invalidate the pointers; an unset
  // variable is told from an empty one by its null pointer.
  std::string saved_filter = old_filter ? old_filter : "", saved_nc = old_nc ? old_nc : "";
  ::setenv(qlog::FILTER_ENV, "warn", 1);
  ::setenv("NO_COLOR", "1", 1);
  qlog::init_from_environment();
  EXPECT_FALSE(qlog::enabled(Level::Info, target::main));
  EXPECT_TRUE(qlog::enabled(Level::Warn, target::main));
  ::setenv(qlog::FILTER_ENV, "no such filter", 1);
  // A second call replaces the filter of the first. The text does not parse, so the default
  // applies, which shows Debug for the tunnel targets but not for main.
  qlog::init_from_environment();
  EXPECT_TRUE(qlog::enabled(Level::Debug, target::connections));
  EXPECT_FALSE(qlog::enabled(Level::Debug, target::main));
  // A variable that was unset is removed again rather than left behind empty.
  old_filter ? (void)::setenv(qlog::FILTER_ENV, saved_filter.c_str(), 1) : (void)::unsetenv(qlog::FILTER_ENV);
  old_nc ? (void)::setenv("NO_COLOR", saved_nc.c_str(), 1) : (void)::unsetenv("NO_COLOR");
  qlog::install(qlog::Settings{});
}

TEST(LogWrite, LinesFromManyThreadsStayWhole) {
  Captured cap("info");
  constexpr int kThreads = 8, kPerThread = 200;
  {
    // The jthreads join at the end of this block, so all writes are done before the lines are read
    // without a lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kPerThread; ++i)
          QLOG_INFO(target::main, "line", qlog::field("t", t), qlog::field("i", i));
      });
  }
  ASSERT_EQ(cap.lines().size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Without its time each line is unique by t and i, so 8 * 200 = 1600 different texts mean that
  // none was lost, repeated or mixed with another. The count alone would miss a repeated line
  // standing in for a lost one.
  std::set<std::string> seen;
  for (const auto& l : cap.lines()) {
    ASSERT_EQ(l.find('\n'), l.size() - 1);
    seen.insert(after_time(l));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_TRUE(seen.count(" INFO line t=3 i=17\n"));
}
