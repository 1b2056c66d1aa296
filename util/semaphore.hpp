// A counting semaphore that never waits: a permit is taken at once or not at all. Used to bound how many
// connections, streams or sessions run at the same time; a permit goes back when its holder is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace quillet::util {

class TrySemaphore {
  struct State {
    explicit State(std::size_t n) : available(n) {}
    std::atomic<std::size_t> available;
  };

 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

   private:
    friend class TrySemaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void release() {
      if (auto s = std::move(state_)) s->available.fetch_add(1, std::memory_order_release);
    }
    std::shared_ptr<State> state_;
  };

  explicit TrySemaphore(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

  std::optional<Permit> try_acquire() {
    std::size_t n = state_->available.load(std::memory_order_relaxed);
    while (n > 0) {
      if (state_->available.compare_exchange_weak(n, n - 1, std::memory_order_acquire, std::memory_order_relaxed))
        return Permit(state_);
    }
    return std::nullopt;
  }

  std::size_t available() const { return state_->available.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillet::util
