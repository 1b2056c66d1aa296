// A token bucket with the clock passed in, so rate limits are plain arithmetic a test can drive.
#pragma once

#include <algorithm>
#include <chrono>

namespace vesk::relay {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // rate: tokens per second; burst: the most tokens the bucket holds (it starts full).
  TokenBucket(double rate, double burst, Clock::time_point now) : rate_(rate), burst_(burst), tokens_(burst), at_(now) {}

  // Takes n tokens if there are that many.
  bool try_take(double n, Clock::time_point now) {
    refill(now);
    if (tokens_ < n) return false;
    tokens_ -= n;
    return true;
  }

  // Takes n tokens even if that leaves the bucket in debt, and says how long until it is out of debt: a reader
  // that has already received n bytes pauses that long before reading more.
  Clock::duration take(double n, Clock::time_point now) {
    refill(now);
    tokens_ -= n;
    if (tokens_ >= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate_));
  }

  // Full again: nothing has been taken for burst/rate seconds.
  bool full(Clock::time_point now) const {
    const double elapsed = now > at_ ? std::chrono::duration<double>(now - at_).count() : 0.0;
    return tokens_ + elapsed * rate_ >= burst_;
  }

 private:
  void refill(Clock::time_point now) {
    if (now <= at_) return;
    const double elapsed = std::chrono::duration<double>(now - at_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
    at_ = now;
  }

  double rate_, burst_, tokens_;
  Clock::time_point at_;
};

}  // namespace vesk::relay
