// How fast one connection can guess a service password, and how long a right password then takes, against the
// host's real control service over vesk endpoints on loopback.
//
//   auth_guessing [seconds] [--max N] [--connections K] [--unguarded]
//
// Defaults: 5 seconds, at most 200000 guesses per connection, one connection. With K connections (one visitor
// endpoint), each guesses on its own at the same time. --unguarded runs the host without its guard against
// guessing, as a baseline. The host logs to a sink that only counts its lines, so logging costs what it costs but prints nothing.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "endpoint/endpoint.hpp"
#include "peer/host_admission.hpp"
#include "vesk/loop.hpp"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace quillet;

namespace {

struct Control {
  vesk::SendStream send;
  vesk::RecvStream recv;
};

asio::awaitable<protocol::TunnelControlResponse> ask(Control& ctl, protocol::TunnelControlRequest request) {
  auto w = co_await protocol::write_control_frame(ctl.send, request);
  if (!w) co_return protocol::TunnelControlResponse::failure("write: " + w.error().full());
  auto r = co_await protocol::read_control_frame<protocol::TunnelControlResponse>(ctl.recv);
  if (!r) co_return protocol::TunnelControlResponse::failure("read: " + r.error().full());
  if (!*r) co_return protocol::TunnelControlResponse::failure("ended");
  co_return std::move(**r);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  long max_guesses = 200000;
  bool unguarded = false;
  int connections = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--unguarded") == 0) {
      unguarded = true;
    } else if (std::strcmp(argv[i], "--connections") == 0 && i + 1 < argc) {
      connections = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--max") == 0 && i + 1 < argc) {
      max_guesses = std::atol(argv[++i]);
    } else {
      seconds = std::atof(argv[i]);
    }
  }
  std::atomic<long> warn_lines{0};
  log::install(log::Settings{"warn", false, [&](std::string_view line) {
                               if (line.find("WARN") != std::string_view::npos) ++warn_lines;
                             }});

  vesk::test::Loop loop(4);
  auto c = config::default_host_config();
  c.services = {config::ServiceConfig{"web", protocol::ServiceProtocol::Tcp, 8080, 9001, std::string("secret")}};
  auto state = *peer::build_host_state(c);
  if (unguarded) state.password_guard = nullptr;
  const std::vector<std::string> alpns = {std::string(protocol::TUNNEL_ALPN),
                                          std::string(protocol::TUNNEL_ALPN_RELAY_FALLBACK)};
  auto relay = vesk::test::test_relay();
  auto host = *vesk::Endpoint::bind(loop.ex(), vesk::SecretKey::generate(), relay, alpns,
                                    endpoint::tunnel_transport_config());
  asio::co_spawn(loop.ex(), peer::host_accept_loop(state, host, host->id()), asio::detached);
  auto visitor = *vesk::Endpoint::bind(loop.ex(), vesk::SecretKey::generate(), relay, alpns,
                                       endpoint::tunnel_transport_config());
  std::vector<vesk::ConnectionPtr> conns;  // a connection closes with its last handle, not with its streams
  std::vector<Control> controls;
  for (int i = 0; i < connections; ++i) {
    auto conn = loop.run(visitor->connect(host->id(), relay, vesk::test::loopback_of(*host),
                                          std::string(protocol::TUNNEL_ALPN)));
    if (!conn) {
      std::fprintf(stderr, "connect: %s\n", conn.error().full().c_str());
      return 1;
    }
    conns.push_back(*conn);
    auto bi = loop.run((*conn)->open_bi());
    if (!bi) return 1;
    controls.push_back(Control{std::move(bi->send), std::move(bi->recv)});
  }
  Control& ctl = controls.front();

  using protocol::TunnelControlRequest;
  const auto first_start = Clock::now();
  auto first = loop.run(ask(ctl, TunnelControlRequest::authorize_services({{"web", "secret"}})));
  const double first_ms = ms_since(first_start);

  // Each connection's run in one coroutine: a hop to the test thread per guess would be what is measured otherwise.
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::future<long>> runs;
  for (auto& control : controls) {
    runs.push_back(loop.spawn([](Control& ctl, Clock::time_point until, long max_guesses) -> asio::awaitable<long> {
      long n = 0;
      while (Clock::now() < until && n < max_guesses) {
        std::vector<protocol::ServiceCredential> guess{{"web", "guess" + std::to_string(n)}};
        auto r = co_await ask(ctl, TunnelControlRequest::authorize_services(std::move(guess)));
        if (r.ok || r.message != std::optional<std::string>("服务 web 密码无效")) {
          std::fprintf(stderr, "unexpected answer: %s\n", r.message.value_or("ok").c_str());
          co_return -1;
        }
        ++n;
      }
      co_return n;
    }(control, until, max_guesses)));
  }
  long guesses = 0;
  for (auto& run : runs) {
    const long n = run.get();
    if (n < 0) return 1;
    guesses += n;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  const auto right_start = Clock::now();
  auto right = loop.run(ask(ctl, TunnelControlRequest::authorize_services({{"web", "secret"}})));
  const double right_ms = ms_since(right_start);

  std::printf("%s: %ld wrong guesses in %.2f s = %.1f guesses/s on %d connection(s), %ld WARN lines\n",
              unguarded ? "unguarded" : "guarded", guesses, elapsed, guesses / elapsed, connections, warn_lines.load());
  std::printf("right password: first %.2f ms (%s), after the guesses %.2f ms (%s)\n", first_ms,
              first.ok ? "ok" : "refused", right_ms, right.ok ? "ok" : "refused");
  loop.run([](vesk::EndpointPtr v, vesk::EndpointPtr h) -> asio::awaitable<void> {
    co_await v->close();
    co_await h->close();
  }(visitor, host));
  return 0;
}
