// Two endpoints on one loop, and the small coroutines most tests need.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/vesk/loop.hpp"

namespace vesk::test {

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string text(const Error& e) { return fmt::format("{:#}", e); }

struct Pair {
  Loop loop;
  EndpointPtr server, client;
  explicit Pair(std::vector<std::string> server_alpns = {"alpha", "beta"}, TransportConfig config = {}) {
    server = *Endpoint::bind(loop.ex(), SecretKey::generate(), test_relay(), std::move(server_alpns), config);
    client = *Endpoint::bind(loop.ex(), SecretKey::generate(), test_relay(), {"alpha"}, config);
  }
  ~Pair() {
    loop.run_void(client->close());
    loop.run_void(server->close());
  }
  // Accepts one attempt on the server, in the background.
  std::future<Result<ConnectionPtr>> accept_one() {
    return loop.spawn([](EndpointPtr ep) -> asio::awaitable<Result<ConnectionPtr>> {
      auto inc = co_await ep->accept();
      if (!inc) co_return Error("no attempt");
      co_return co_await inc->accept();
    }(server));
  }
  Result<ConnectionPtr> connect(const std::string& alpn, std::optional<EndpointId> id = {}) {
    return loop.run(client->connect(id.value_or(server->id()), test_relay(), loopback_of(*server), alpn));
  }
  // A failed handshake either fails the server's accept or never shows the attempt to it at all (when its
  // first packet already failed); closing the server ends a pending accept.
  void expect_no_connection(std::future<Result<ConnectionPtr>>& accepted) {
    if (accepted.wait_for(2s) != std::future_status::ready) loop.run_void(server->close());
    auto s = accepted.get();
    EXPECT_FALSE(s.ok());
  }
  // A connected pair: client side first.
  std::pair<ConnectionPtr, ConnectionPtr> connected() {
    auto accepted = accept_one();
    auto c = connect("alpha");
    if (!c) throw std::runtime_error(text(c.error()));
    auto s = accepted.get();
    if (!s) throw std::runtime_error(text(s.error()));
    return {*c, *s};
  }
};

// Reads a stream to its end.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(RecvStream& recv) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = co_await recv.read_some(buf);
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

// Sends `data` on a new stream of `c`, has `s` echo the stream whole, and returns what comes back.
inline asio::awaitable<Result<std::vector<std::uint8_t>>> echo_through(ConnectionPtr c, ConnectionPtr s,
                                                                     std::vector<std::uint8_t> data) {
  auto bi = co_await c->open_bi();
  if (!bi) co_return std::move(bi).error();
  if (auto w = co_await bi->send.write_all(data); !w) co_return std::move(w).error();
  if (auto f = co_await bi->send.finish(); !f) co_return std::move(f).error();
  auto peer = co_await s->accept_bi();
  if (!peer) co_return std::move(peer).error();
  auto got = co_await read_to_end(peer->recv);
  if (!got) co_return got;
  if (auto w = co_await peer->send.write_all(*got); !w) co_return std::move(w).error();
  if (auto f = co_await peer->send.finish(); !f) co_return std::move(f).error();
  co_return co_await read_to_end(bi->recv);
}

}  // namespace vesk::test
