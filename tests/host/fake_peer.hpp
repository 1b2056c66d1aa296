// In-memory stand-ins for the endpoint layer as the host role uses it: byte pipes for streams, a connection whose
// visitor side the test drives, incoming attempts and an endpoint that hands them out.
#pragma once

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "forwarding/fakes.hpp"
#include "util/async_support.hpp"
#include "util/error.hpp"
#include "util/log.hpp"
#include "util/notify.hpp"
#include "vesk/endpoint.hpp"

namespace hostfakes {

namespace asio = boost::asio;
using quillet::util::Error;
using quillet::util::Result;

// The same number gives the same identity on every run. FakeEndpoint takes 200 for itself, so a
// visitor made with 200 would share its id.
inline vesk::EndpointId test_id(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = n;
  seed[31] = 0x5a;
  return vesk::SecretKey::from_bytes(seed).public_id();
}

// A FIFO whose pop waits; closing it fails every later pop.
template <class T>
class AsyncQueue {
 public:
  void push(T v) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(v));
    }
    notify_.notify_one();
  }
  void close(std::string reason) {
    {
      std::lock_guard lock(mu_);
      // The first close decides the reason; later ones change nothing.
      if (closed_) return;
      closed_ = true;
      reason_ = std::move(reason);
    }
    // Two wake-ups: one for the pops already waiting, one for a pop that has seen the queue open
    // but has not begun to wait.
    notify_.notify_waiters();
    notify_.notify_one();
  }
  asio::awaitable<Result<T>> pop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        // Items go out before the close is reported: after two pushes and a close, two pops
        // succeed and the third fails with the reason.
        if (!items_.empty()) {
          T v = std::move(items_.front());
          items_.pop_front();
          co_return Result<T>(std::move(v));
        }
        if (closed_) co_return Error(reason_);
      }
      // The lock is released before this wait, since the coroutine may resume on another thread
      // and a std::mutex must be unlocked by the thread that locked it. A push may slip in
      // between, so the queue relies on notify_one being remembered for the next wait.
      co_await notify_.notified();
    }
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::string reason_;
  quillet::util::Notify notify_;
};

// One direction of a stream.
struct PipeState {
  // Guards the plain fields below. Writer and reader share the state through shared_ptr, so either
  // half may go first and the other can still see how it ended.
  std::mutex mu;
  std::deque<std::uint8_t> data;
  // Set once the writer is done; data may still hold unread bytes.
  bool fin = false;
  bool reader_gone = false;
  std::optional<std::string> error;  // reset, or the connection closed
  quillet::util::Notify readable;
  void fail(std::string why) {
    {
      std::lock_guard lock(mu);
      // Keeps the first reason: a writer dropped after the connection closed does not replace the
      // close text with a reset. Buffered bytes stay readable.
      if (!error) error = std::move(why);
    }
    readable.notify_waiters();
    readable.notify_one();
  }
};

class PipeWriter {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&&) noexcept = default;
  ~PipeWriter() {
    // A moved-from writer holds no state and must not reset the stream that its successor now
    // owns.
    if (!s_) return;
    bool unfinished;
    {
      std::lock_guard lock(s_->mu);
      unfinished = !s_->fin;
    }
    // fail() takes the same mutex, which is not recursive, so the flag is copied out and the lock
    // released first.
    if (unfinished) s_->fail("stream reset by peer");
  }
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->error) co_return Error(*s_->error);
      if (s_->reader_gone) co_return Error("stream stopped by peer");
      if (s_->fin) co_return Error("stream already finished");
      // The buffer has no limit, so a write never waits for the reader.
      s_->data.insert(s_->data.end(), bytes.begin(), bytes.end());
    }
    s_->readable.notify_one();
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> finish() {
    {
      std::lock_guard lock(s_->mu);
      if (s_->error) co_return Error(*s_->error);
      // Finishing again succeeds as well, and a reader that has gone away is not reported here,
      // only by write_all.
      s_->fin = true;
    }
    s_->readable.notify_one();
    co_return Result<void>{};
  }
  // Test side: the same without a coroutine.
  void put(const std::string& bytes) {
    {
      std::lock_guard lock(s_->mu);
      // Unlike write_all, this checks neither error, fin nor reader_gone; the bytes are appended
      // in any case.
      s_->data.insert(s_->data.end(), bytes.begin(), bytes.end());
    }
    s_->readable.notify_one();
  }
  void put_bytes(const std::vector<std::uint8_t>& bytes) {
    {
      std::lock_guard lock(s_->mu);
      s_->data.insert(s_->data.end(), bytes.begin(), bytes.end());
    }
    s_->readable.notify_one();
  }
  void end() {
    {
      std::lock_guard lock(s_->mu);
      s_->fin = true;
    }
    s_->readable.notify_one();
  }
  bool reader_gone() const {
    std::lock_guard lock(s_->mu);
    return s_->reader_gone;
  }
  const std::shared_ptr<PipeState>& state() const { return s_; }

 private:
  std::shared_ptr<PipeState> s_;
};

class PipeReader {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&&) noexcept = default;
  ~PipeReader() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    // The writer is not woken by this; it finds out at its next write_all.
    s_->reader_gone = true;
  }
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> out) {
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        // The order matters: buffered data first, then the error, then the end, so bytes sent
        // before a reset or finish are still delivered. A result of 0 stands for the end, so out
        // must not be empty.
        if (!s_->data.empty()) {
          // With 5 bytes waiting and room for 3, one read returns 3 and the next 2.
          std::size_t n = std::min(out.size(), s_->data.size());
          std::copy_n(s_->data.begin(), n, out.begin());
          s_->data.erase(s_->data.begin(), s_->data.begin() + static_cast<std::ptrdiff_t>(n));
          co_return n;
        }
        if (s_->error) co_return Error(*s_->error);
        if (s_->fin) co_return std::size_t{0};
      }
      co_await s_->readable.notified();
    }
  }
  // Test side: what has arrived so far, and whether the writer finished or failed.
  std::string take() {
    std::lock_guard lock(s_->mu);
    std::string out(s_->data.begin(), s_->data.end());
    s_->data.clear();
    return out;
  }
  bool finished() const {
    std::lock_guard lock(s_->mu);
    // Stays false while unread bytes remain; ended() looks at the flag alone.
    return s_->fin && s_->data.empty();
  }
  bool failed() const {
    std::lock_guard lock(s_->mu);
    return s_->error.has_value();
  }
  // The writer finished, whether or not the data was taken.
  bool ended() const {
    std::lock_guard lock(s_->mu);
    return s_->fin;
  }
  const std::shared_ptr<PipeState>& state() const { return s_; }

 private:
  std::shared_ptr<PipeState> s_;
};

struct FakeBiStream {
  // The two halves belong to different pipes, one for each direction.
  PipeWriter send;
  PipeReader recv;
};

// The visitor's halves of a stream it opened.
struct VisitorBi {
  PipeWriter to_host;
  PipeReader from_host;
};

class FakeConn {
 public:
  explicit FakeConn(vesk::EndpointId peer, std::string alpn = "/quillet-p2p-tunnel/forward/4")
      : peer_(peer), alpn_(std::move(alpn)) {
    set_direct();
  }

  // ---- What the host calls ----
  const vesk::EndpointId& remote_id() const { return peer_; }
  const std::string& alpn() const { return alpn_; }
  asio::awaitable<Result<FakeBiStream>> accept_bi() { return bi_in_.pop(); }
  asio::awaitable<Result<PipeReader>> accept_uni() { return uni_in_.pop(); }
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_datagram(std::vector<std::uint8_t> = {}) {
    return dgram_in_.pop();
  }
  std::optional<std::size_t> max_datagram_size() const { return max_datagram; }
  Result<void> send_datagram(std::span<const std::uint8_t> d, bool more = false) {
    // The closed check and the recording share one lock, so no datagram is recorded after a close.
    std::lock_guard lock(mu_);
    if (closed_with_) return Error("connection closed");
    // With the default limit 1200 bytes pass and 1201 are refused; without a limit every datagram
    // is refused.
    if (!max_datagram || d.size() > *max_datagram) return Error("datagram refused");
    dgram_out_.emplace_back(d.begin(), d.end());
    dgram_more_.push_back(more);
    return {};
  }
  asio::awaitable<Result<PipeWriter>> open_uni() {
    auto state = std::make_shared<PipeState>();
    {
      std::lock_guard lock(mu_);
      if (closed_with_) co_return Error("connection closed");
      // Registered under the lock that checked for a close, so a close either makes this call fail
      // or finds the pipe in the list.
      pipes_.push_back(state);
      uni_out_.emplace_back(state);
    }
    co_return PipeWriter(state);
  }
  void close(std::uint64_t code, std::string_view reason) {
    std::vector<std::weak_ptr<PipeState>> pipes;
    {
      std::lock_guard lock(mu_);
      // Whichever side closes first sets the reason; a later close or peer_close returns here.
      if (closed_with_) return;
      closed_with_ = vesk::CloseReason{vesk::CloseReason::Kind::LocallyClosed, code, std::string(reason)};
      // The list is copied so that shut() can wake readers and writers without holding mu_.
      pipes = pipes_;
    }
    shut("connection closed locally", pipes);
  }
  std::optional<vesk::CloseReason> close_reason() const {
    std::lock_guard lock(mu_);
    return closed_with_;
  }
  vesk::PathSnapshot path_snapshot() const { return paths.get(); }
  fakes::Watch watch_paths() { return fakes::Watch(&paths); }

  // ---- What the test does as the visitor ----
  // A pipe that fails when the connection closes.
  std::shared_ptr<PipeState> new_pipe() {
    auto p = std::make_shared<PipeState>();
    std::lock_guard lock(mu_);
    pipes_.push_back(p);
    return p;
  }
  VisitorBi open_bi() {
    auto up = std::make_shared<PipeState>();
    auto down = std::make_shared<PipeState>();
    {
      std::lock_guard lock(mu_);
      pipes_.push_back(up);
      pipes_.push_back(down);
    }
    // The ends cross over: the host sends on down and receives on up. Both pipes are registered
    // before the push, so a stream the host has accepted is already within reach of a close.
    bi_in_.push(FakeBiStream{PipeWriter(down), PipeReader(up)});
    return VisitorBi{PipeWriter(up), PipeReader(down)};
  }
  PipeWriter open_uni_to_host() {
    auto up = std::make_shared<PipeState>();
    {
      std::lock_guard lock(mu_);
      pipes_.push_back(up);
    }
    uni_in_.push(PipeReader(up));
    return PipeWriter(up);
  }
  void datagram_to_host(std::vector<std::uint8_t> d) { dgram_in_.push(std::move(d)); }
  // The peer closes the connection.
  void peer_close(std::string reason = "visitor left") {
    std::vector<std::weak_ptr<PipeState>> pipes;
    {
      std::lock_guard lock(mu_);
      if (closed_with_) return;
      closed_with_ = vesk::CloseReason{vesk::CloseReason::Kind::ApplicationClosed, 0, reason};
      pipes = pipes_;
    }
    shut(reason, pipes);
  }
  std::vector<std::vector<std::uint8_t>> datagrams_from_host() {
    std::lock_guard lock(mu_);
    return dgram_out_;
  }
  // Each sent datagram's `more` hint.
  std::vector<bool> datagram_more_hints() {
    std::lock_guard lock(mu_);
    return dgram_more_;
  }
  std::size_t uni_from_host_count() {
    std::lock_guard lock(mu_);
    return uni_out_.size();
  }
  PipeReader& uni_from_host(std::size_t i) {
    std::lock_guard lock(mu_);
    // The reference is used after the lock is released. That works because push_back on a deque
    // leaves references to existing elements valid, which a vector would not. An index past the
    // end throws.
    return uni_out_.at(i);
  }
  bool is_closed() const { return close_reason().has_value(); }
  std::string close_text() const {
    auto r = close_reason();
    // An open connection gives a marker text, so a test can compare without checking first.
    return r ? r->reason : std::string("<open>");
  }
  void set_direct() { paths.set({fakes::direct(1, "192.0.2.7", 4000)}, 1u); }
  void set_relay() { paths.set({fakes::relay(0)}, 0u); }
  void set_no_path() { paths.set({}, std::nullopt); }

  fakes::PathSource paths;
  // Read without mu_, so set it while no other thread is using the connection.
  std::optional<std::size_t> max_datagram = 1200;

 private:
  void shut(const std::string& why, const std::vector<std::weak_ptr<PipeState>>& pipes) {
    auto s = paths.get();
    // Publishes the last paths and selection again, now with the final argument true, so the path
    // state survives the close.
    paths.set(s.paths, s.selected, true);
    bi_in_.close(why);
    uni_in_.close(why);
    dgram_in_.close(why);
    for (auto& w : pipes) {
      // The list holds weak pointers, so a pipe whose two halves are both gone is skipped.
      if (auto p = w.lock()) p->fail(why);
    }
  }

  vesk::EndpointId peer_;
  std::string alpn_;
  AsyncQueue<FakeBiStream> bi_in_;
  AsyncQueue<PipeReader> uni_in_;
  AsyncQueue<std::vector<std::uint8_t>> dgram_in_;
  mutable std::mutex mu_;
  std::optional<vesk::CloseReason> closed_with_;
  std::vector<std::weak_ptr<PipeState>> pipes_;
  std::vector<std::vector<std::uint8_t>> dgram_out_;
  std::vector<bool> dgram_more_;
  std::deque<PipeReader> uni_out_;
};
using FakeConnPtr = std::shared_ptr<FakeConn>;

// An incoming attempt: completes with its connection, fails, or never completes.
struct FakeIncoming {
  explicit FakeIncoming(FakeConnPtr c = nullptr) : conn(std::move(c)) {}
  FakeConnPtr conn;
  std::optional<std::string> fail;
  bool hang = false;
  // Shared between copies: a test that keeps one sees the refusal made on the copy the endpoint
  // handed out.
  std::shared_ptr<std::atomic<bool>> refused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<quillet::util::Notify> never = std::make_shared<quillet::util::Notify>();

  asio::awaitable<Result<FakeConnPtr>> accept() {
    if (hang) {
      // Nothing in this struct notifies it, so the attempt stays pending unless a test does.
      co_await never->notified();
    }
    if (fail) co_return Error(*fail);
    // An attempt built without a connection and without fail or hang succeeds with a null pointer.
    co_return conn;
  }
  void refuse() { refused->store(true); }
};

struct FakeEndpoint {
  vesk::EndpointId self = test_id(200);
  vesk::RelayStatus status;
  AsyncQueue<FakeIncoming> attempts;

  const vesk::EndpointId& id() const { return self; }
  vesk::RelayStatus relay_status() const { return status; }
  asio::awaitable<std::optional<FakeIncoming>> accept() {
    auto next = co_await attempts.pop();
    // A closed queue becomes an empty optional and its reason is dropped; closing attempts is how
    // a test ends the accept loop.
    if (!next) co_return std::nullopt;
    co_return std::optional<FakeIncoming>(std::move(*next));
  }
};

// Collects log lines of every level the default filter passes (debug for the tunnel targets).
using LogCapture = fakes::LogCapture;

// Runs the io_context on a few threads until `done()` or the bound.
template <class Pred>
bool run_until(asio::io_context& ctx, Pred done, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < until) {
    // Handlers run on the calling thread in slices of at most 2 ms, with done() asked between
    // them.
    ctx.run_for(std::chrono::milliseconds(2));
    // A context that runs out of work stops, and without a restart the later run_for calls would
    // return at once without running new handlers.
    if (ctx.stopped()) ctx.restart();
  }
  // Asked once more, so a condition met during the last slice still counts.
  return done();
}

}  // namespace hostfakes
