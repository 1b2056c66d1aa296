// Reconnect back-off: doubling from an initial wait to a cap, each wait spread by a random factor so that many
// clients that lost the relay at once do not all come back at once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>

namespace vesk::relay {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds initial, std::chrono::milliseconds max, double jitter)
      : initial_(initial), max_(max), jitter_(jitter), current_(initial) {}

  // The wait before the next attempt; the one after it is twice as long, up to the cap.
  template <class Rng>
  std::chrono::milliseconds next(Rng& rng) {
    std::uniform_real_distribution<double> spread(1.0 - jitter_, 1.0 + jitter_);
    const auto wait = std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(current_.count()) * spread(rng)));
    current_ = std::min(current_ * 2, max_);
    return wait;
  }

  // After a connection that worked, the next loss starts from the initial wait again.
  void reset() { current_ = initial_; }

 private:
  std::chrono::milliseconds initial_, max_;
  double jitter_;
  std::chrono::milliseconds current_;
};

}  // namespace vesk::relay
