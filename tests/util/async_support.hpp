// Running coroutines to completion in tests, on one or several threads, with a bound on the time they may take.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace quillet::test {

// Hangs are reported, not waited out.
inline constexpr std::chrono::seconds kBound{20};

// Runs `body` on `ctx` with `threads` threads until it ends; returns its value (rethrows its exception).
template <class T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> body, int threads = 1) {
  auto fut = boost::asio::co_spawn(ctx, std::move(body), boost::asio::use_future);
  std::atomic<bool> stop{false};
  auto worker = [&] {
    auto until = std::chrono::steady_clock::now() + kBound;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      ctx.run_for(std::chrono::milliseconds(20));
      if (fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
      if (ctx.stopped()) ctx.restart();
    }
  };
  {
    std::vector<std::jthread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back(worker);
    worker();
    stop = true;
  }
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish in time";
    throw std::runtime_error("timed out");
  }
  return fut.get();
}

// Keeps running until `done()` or the bound passes; for coroutines whose end a test observes by its effects.
template <class Pred>
bool run_until(boost::asio::io_context& ctx, Pred done) {
  auto until = std::chrono::steady_clock::now() + kBound;
  while (!done() && std::chrono::steady_clock::now() < until) {
    ctx.run_for(std::chrono::milliseconds(5));
    if (ctx.stopped()) ctx.restart();
  }
  return done();
}

}  // namespace quillet::test
