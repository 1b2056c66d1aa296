// A byte stream whose reads are held to a token bucket. The relay wraps each client's TCP socket in one, below TLS
// and WebSocket, so every byte a client sends counts against its rate: packets, pings, fragments, handshakes.
// A client over its rate is simply not read from for a while, and TCP pushes back on it alone.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "vesk/core/token_bucket.hpp"

namespace quillet::relay {

// One client's allowance. `pauses` (if set) counts the times its reading was held back.
struct Throttle {
  Throttle(double rate, double burst, std::atomic<std::uint64_t>* pauses = nullptr)
      : bucket(rate, burst, vesk::relay::TokenBucket::Clock::now()), burst(burst), pauses(pauses) {}
  vesk::relay::TokenBucket bucket;
  double burst;
  std::atomic<std::uint64_t>* pauses;
};

template <class NextLayer>
class ThrottledStream {
 public:
  using next_layer_type = NextLayer;
  using lowest_layer_type = typename NextLayer::lowest_layer_type;
  using executor_type = typename NextLayer::executor_type;
  using Clock = vesk::relay::TokenBucket::Clock;

  // One argument, so that layers above (TLS, WebSocket) can construct it; attach() the throttle afterwards.
  template <class Arg>
  explicit ThrottledStream(Arg&& arg) : next_(std::forward<Arg>(arg)), timer_(next_.get_executor()) {}

  // Until a throttle is attached, reads pass straight through.
  void attach(Throttle& throttle) { throttle_ = &throttle; }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.lowest_layer(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBufferSequence>{*this, buffers}, token, next_);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  struct ReadOp {
    ThrottledStream& s;
    Buffers buffers;
    enum { Start, Waited, Reading } state = Start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case Start: {
          if (!s.throttle_) {
            state = Reading;
            s.next_.async_read_some(buffers, std::move(self));
            return;
          }
          // In debt: wait until the bucket is out of it before reading again.
          const auto pause = s.throttle_->bucket.take(0, Clock::now());
          if (pause > Clock::duration::zero()) {
            if (s.throttle_->pauses) ++*s.throttle_->pauses;
            state = Waited;
            s.timer_.expires_after(pause);
            s.timer_.async_wait(std::move(self));
            return;
          }
          [[fallthrough]];
        }
        case Waited: {
          if (ec) {
            self.complete(ec, 0);
            return;
          }
          state = Reading;
          // Never more at once than the burst, so one read cannot run the bucket far into debt.
          const auto most = static_cast<std::size_t>(std::max(1.0, s.throttle_->burst));
          s.next_.async_read_some(boost::beast::buffers_prefix(most, buffers), std::move(self));
          return;
        }
        case Reading:
          if (s.throttle_) s.throttle_->bucket.take(static_cast<double>(n), Clock::now());
          self.complete(ec, n);
          return;
      }
    }
  };

  NextLayer next_;
  Throttle* throttle_ = nullptr;
  boost::asio::steady_timer timer_;
};

// WebSocket closing on a throttled plain socket is the socket's own.
template <class NextLayer>
void teardown(boost::beast::role_type role, ThrottledStream<NextLayer>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, ThrottledStream<NextLayer>& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quillet::relay
