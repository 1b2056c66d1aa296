// A multi-threaded io_context for endpoint tests, and a way to run one coroutine on it with a time limit so a
// broken test fails instead of hanging.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/log.hpp"
#include "vesk/endpoint.hpp"

namespace vesk::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Loop {
 public:
  explicit Loop(int threads = 4) : work_(io_.get_executor()) {
    // VESK_TEST_LOG=vesk=trace shows the endpoint's own log lines.
    if (const char* f = std::getenv("VESK_TEST_LOG")) quillet::log::install(quillet::log::Settings{f, false, {}});
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }
  std::size_t threads() const { return threads_.size(); }

  // Runs `a` on the loop and returns its result; throws after `limit` (the coroutine is cancelled first).
  template <class T>
  T run(asio::awaitable<T> a, std::chrono::milliseconds limit = 20s) {
    using namespace asio::experimental::awaitable_operators;
    std::promise<std::optional<T>> p;
    auto f = p.get_future();
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, limit);
          auto r = co_await (std::move(a) || t.async_wait(asio::use_awaitable));
          if (r.index() == 0)
            p.set_value(std::optional<T>(std::move(std::get<0>(r))));
          else
            p.set_value(std::nullopt);
        },
        [&](std::exception_ptr e) {
          if (e) p.set_exception(e);
        });
    auto v = f.get();
    if (!v) throw std::runtime_error("timed out");
    return std::move(*v);
  }

  void run(asio::awaitable<void> a, std::chrono::milliseconds limit = 20s) {
    auto wrap = [](asio::awaitable<void> a) -> asio::awaitable<bool> {
      co_await std::move(a);
      co_return true;
    };
    run(wrap(std::move(a)), limit);
  }
  void run_void(asio::awaitable<void> a, std::chrono::milliseconds limit = 20s) { run(std::move(a), limit); }

  // Starts `a` in the background; the returned future completes with it.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> a) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(io_, std::move(a), [p](std::exception_ptr e, T v) {
      if (e)
        p->set_exception(e);
      else
        p->set_value(std::move(v));
    });
    return f;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline RelayUrl test_relay() { return *RelayUrl::parse("http://127.0.0.1:3340/"); }

inline UdpAddr loopback_of(const Endpoint& ep, bool v6 = false) {
  for (const auto& a : ep.local_addrs()) {
    if (a.address().is_v6() == v6)
      return UdpAddr(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                        : asio::ip::address(asio::ip::address_v4::loopback()),
                     a.port());
  }
  throw std::runtime_error("no socket of that family");
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

}  // namespace vesk::test
