// A scripted connection for the path policy and UDP send tests: paths set by the test, a clock it moves.
#pragma once

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/log.hpp"
#include "vesk/endpoint.hpp"

namespace fakes {

namespace asio = boost::asio;
using quillet::util::Error;
using quillet::util::Result;

// A steady clock that only moves when a test says so.
struct FakeClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<FakeClock>;
  static constexpr bool is_steady = true;
  // One counter serves the whole process, and nothing in FakeClock sets it back, so a test
  // measures from now() and does not expect to start at zero. It is atomic so that one thread may
  // advance it while another reads it.
  static inline std::atomic<rep> ticks{0};
  static time_point now() { return time_point(duration(ticks.load())); }
  static void advance(duration d) { ticks += d.count(); }
};

// Readers get a copy taken under the lock, so a snapshot never mixes the paths of one set() with
// the selection of another.
struct PathSource {
  mutable std::mutex mu;
  vesk::PathSnapshot snap;

  // Replaces the whole state. Leaving out closed marks the source open again, and the version goes
  // up even when the paths are the same, so a waiting Watch wakes either way.
  void set(std::vector<vesk::PathInfo> paths, std::optional<std::uint32_t> selected, bool closed = false) {
    std::lock_guard lock(mu);
    snap.paths = std::move(paths);
    snap.selected = selected;
    snap.closed = closed;
    ++snap.version;
  }
  vesk::PathSnapshot get() const {
    std::lock_guard lock(mu);
    return snap;
  }
};

// Same shape as vesk::PathWatch; wakes by polling, which is fine for a fake.
class Watch {
 public:
  explicit Watch(PathSource* src) : src_(src) {}
  // Marks the version it returns as seen. changed() does not do that itself, so call current()
  // after each wake, or the next changed() returns at once.
  vesk::PathSnapshot current() {
    vesk::PathSnapshot s = src_->get();
    seen_ = s.version;
    return s;
  }
  // Waits on the real steady clock, not FakeClock, so it wakes even while the test's clock stands
  // still. Several set() calls between two polls make one wake, and current() then gives the
  // latest state.
  asio::awaitable<void> changed() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (src_->get().version <= seen_) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
  }

 private:
  PathSource* src_;
  std::uint64_t seen_ = 0;
};

struct FakeSendStream {
  std::vector<std::uint8_t>* sink;
  bool fail_write = false;
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) {
    // Checked before anything is stored, so a failed write leaves the sink as it was.
    if (fail_write) co_return Error("stream reset");
    sink->insert(sink->end(), data.begin(), data.end());
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> finish() { co_return Result<void>{}; }
};

// A receive stream fed from a byte string, in chunks of at most `chunk` bytes.
struct FakeRecvStream {
  std::vector<std::uint8_t> data;
  std::size_t chunk = 3;
  std::size_t pos = 0;
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) {
    // Eight bytes with the default chunk come out as 3, 3, 2 and then 0, which stands for the end
    // of the stream. Small chunks make a reader that expects a whole header in one read fail.
    std::size_t n = std::min({out.size(), chunk, data.size() - pos});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
    pos += n;
    co_return n;
  }
};

struct FakeConnection {
  PathSource paths;
  // The mutex inside paths makes the connection neither copyable nor movable, so this pointer to
  // its own member stays right. path_snapshot() reads paths directly, which lets a test show it
  // newer state than the watch sees.
  PathSource* watch_source = &paths;  // a test may give the watch a lagging source
  vesk::EndpointId peer;
  std::optional<vesk::CloseReason> closed_with;
  std::optional<std::size_t> max_datagram;
  bool refuse_datagrams = false;
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::vector<std::uint8_t>> uni_streams;
  bool fail_open_uni = false;

  Watch watch_paths() { return Watch(watch_source); }
  vesk::PathSnapshot path_snapshot() const { return paths.get(); }
  const std::optional<vesk::CloseReason>& close_reason() const { return closed_with; }
  // The reason is stored before the closed snapshot is published, so a watcher woken by the new
  // version already finds it. The last paths and selection are kept.
  void close(std::uint64_t code, std::string_view reason) {
    closed_with = vesk::CloseReason{vesk::CloseReason::Kind::LocallyClosed, code, std::string(reason)};
    auto s = paths.get();
    paths.set(s.paths, s.selected, true);
  }
  const vesk::EndpointId& remote_id() const { return peer; }

  std::optional<std::size_t> max_datagram_size() const { return max_datagram; }
  // Size is not checked against max_datagram here, so a test sees exactly what the sender chose to
  // send. A refused datagram is not recorded.
  Result<void> send_datagram(std::span<const std::uint8_t> d, bool /*more*/ = false) {
    if (refuse_datagrams) return Error("datagram refused");
    datagrams.emplace_back(d.begin(), d.end());
    return {};
  }
  // The entry is added on opening, before any write, so a stream that carries nothing still
  // counts. A failed open adds none.
  asio::awaitable<Result<FakeSendStream>> open_uni() {
    if (fail_open_uni) co_return Error("connection lost");
    uni_streams.emplace_back();
    co_return FakeSendStream{&uni_streams.back()};
  }
};

// Collects log lines for assertions.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    quillet::log::install({std::string(quillet::log::DEFAULT_LOG_FILTER), false, [this](std::string_view l) {
                             std::lock_guard lock(mu);
                             lines.emplace_back(l);
                           }});
  }
  // Runs before lines and mu are destroyed, because the installed callback holds this.
  ~LogCapture() { quillet::log::install({}); }
  std::vector<std::string> matching(std::string_view needle) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& l : lines)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
};

inline vesk::PathInfo direct(std::uint32_t id, const char* ip, unsigned short port) {
  return vesk::PathInfo{id, vesk::UdpAddr(asio::ip::make_address(ip), port), std::nullopt};
}
inline vesk::PathInfo relay(std::uint32_t id) {
  return vesk::PathInfo{id, vesk::RelayPath{*vesk::RelayUrl::parse("http://127.0.0.1:3340/")}, std::nullopt};
}

}  // namespace fakes

// Polls the fake clock so a timer notices when a test moves it.
template <>
struct boost::asio::wait_traits<fakes::FakeClock> {
  // The real wait says nothing about when a test will move the clock, so a timer sleeps 1 ms at a
  // time and then compares its expiry with FakeClock::now() again. A timer set 5 s ahead thus
  // fires about a millisecond after advance(5s).
  static fakes::FakeClock::duration to_wait_duration(const fakes::FakeClock::duration&) {
    return std::chrono::milliseconds(1);
  }
  static fakes::FakeClock::duration to_wait_duration(const fakes::FakeClock::time_point&) {
    return std::chrono::milliseconds(1);
  }
};
