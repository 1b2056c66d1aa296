// Running coroutines in tests, collecting log lines, and a few identities.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/log.hpp"
#include "vesk/identity.hpp"

namespace visitor_test {

namespace asio = boost::asio;

// Hangs are reported, not waited out.
inline constexpr std::chrono::seconds kBound{20};

// Runs `body` on `io` with `threads` threads until it ends; returns its value (rethrows its exception).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> body, int threads = 1) {
  auto fut = asio::co_spawn(io, std::move(body), asio::use_future);
  auto worker = [&] {
    auto until = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < until) {
      io.run_for(std::chrono::milliseconds(5));
      if (fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
      if (io.stopped()) io.restart();
    }
  };
  {
    std::vector<std::jthread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back(worker);
    worker();
  }
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish in time";
    throw std::runtime_error("timed out");
  }
  return fut.get();
}

// Runs the context until `done()` holds or the bound passes.
template <class Pred>
bool run_until(asio::io_context& io, Pred done, std::chrono::steady_clock::duration bound = kBound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < until) {
    io.run_for(std::chrono::milliseconds(2));
    if (io.stopped()) io.restart();
  }
  return done();
}

// Runs the context for a while, for checking that something does not happen.
inline void run_for(asio::io_context& io, std::chrono::steady_clock::duration d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    io.run_for(std::chrono::milliseconds(2));
    if (io.stopped()) io.restart();
  }
}

// Collects log lines for assertions.
class LogCapture {
 public:
  LogCapture() {
    quillet::log::install({std::string(quillet::log::DEFAULT_LOG_FILTER), false, [this](std::string_view l) {
                             std::lock_guard lock(mu_);
                             lines_.emplace_back(l);
                           }});
  }
  ~LogCapture() { quillet::log::install({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> matching(std::string_view needle) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  std::size_t count(std::string_view needle) const { return matching(needle).size(); }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline vesk::EndpointId id_from_seed(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return vesk::SecretKey::from_bytes(bytes).public_id();
}
inline vesk::EndpointId host_id() { return id_from_seed(1); }
inline vesk::EndpointId visitor_id() { return id_from_seed(2); }
inline vesk::RelayUrl relay_url() { return *vesk::RelayUrl::parse("http://127.0.0.1:3340/"); }

}  // namespace visitor_test
