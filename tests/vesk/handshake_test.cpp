// Handshake, identity and application protocols between two endpoints on loopback.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "tests/vesk/pair.hpp"

namespace vesk::test {
namespace {

TEST(VeskHandshake, BothSidesLearnTheOthersIdAndTheProtocol) {
  Pair p;
  auto accepted = p.accept_one();
  auto c = p.connect("beta");
  ASSERT_TRUE(c.ok()) << fmt::format("{:#}", c.error());
  auto s = accepted.get();
  ASSERT_TRUE(s.ok()) << fmt::format("{:#}", s.error());
  EXPECT_EQ((*c)->remote_id(), p.server->id());
  EXPECT_EQ((*s)->remote_id(), p.client->id());
  EXPECT_EQ((*c)->alpn(), "beta");
  EXPECT_EQ((*s)->alpn(), "beta");

  // One stream each way proves the keys work.
  auto echo = p.loop.spawn([](ConnectionPtr conn) -> asio::awaitable<Result<std::string>> {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return std::move(bi).error();
    std::string got(5, '\0');
    auto r = co_await bi->recv.read_exact(std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
    if (!r) co_return std::move(r).error();
    auto w = co_await bi->send.write_all(bytes("world"));
    if (!w) co_return std::move(w).error();
    auto f = co_await bi->send.finish();
    if (!f) co_return std::move(f).error();
    co_return got;
  }(*s));
  auto reply = p.loop.run([](ConnectionPtr conn) -> asio::awaitable<Result<std::string>> {
    auto bi = co_await conn->open_bi();
    if (!bi) co_return std::move(bi).error();
    auto w = co_await bi->send.write_all(bytes("hello"));
    if (!w) co_return std::move(w).error();
    (void)co_await bi->send.finish();
    std::string out;
    std::uint8_t buf[64];
    for (;;) {
      auto n = co_await bi->recv.read_some(buf);
      if (!n) co_return std::move(n).error();
      if (*n == 0) break;
      out.append(reinterpret_cast<char*>(buf), *n);
    }
    co_return out;
  }(*c));
  ASSERT_TRUE(reply.ok()) << fmt::format("{:#}", reply.error());
  EXPECT_EQ(*reply, "world");
  auto got = echo.get();
  ASSERT_TRUE(got.ok()) << fmt::format("{:#}", got.error());
  EXPECT_EQ(*got, "hello");
}

TEST(VeskHandshake, ADialledIdThatIsNotTheServersKeyIsRefused) {
  Pair p;
  auto accepted = p.accept_one();
  auto wrong = SecretKey::generate().public_id();
  auto c = p.connect("alpha", wrong);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(fmt::format("{:#}", c.error()).find("not the dialled endpoint"), std::string::npos)
      << fmt::format("{:#}", c.error());
  // The server does not get a connection out of it either.
  p.expect_no_connection(accepted);
}

TEST(VeskHandshake, AnUnknownApplicationProtocolIsRefused) {
  Pair p;
  auto accepted = p.accept_one();
  auto c = p.connect("gamma");
  ASSERT_FALSE(c.ok());
  EXPECT_NE(fmt::format("{:#}", c.error()).find("application protocol"), std::string::npos)
      << fmt::format("{:#}", c.error());
  // The very first packet failed: the server's application never even sees an attempt.
  EXPECT_EQ(accepted.wait_for(300ms), std::future_status::timeout);
  p.expect_no_connection(accepted);
}

TEST(VeskHandshake, EachOfTheServersProtocolsCanBeChosen) {
  Pair p;
  for (std::string alpn : {"alpha", "beta"}) {
    auto accepted = p.accept_one();
    auto c = p.connect(alpn);
    ASSERT_TRUE(c.ok()) << fmt::format("{:#}", c.error());
    auto s = accepted.get();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*c)->alpn(), alpn);
    EXPECT_EQ((*s)->alpn(), alpn);
  }
}

TEST(VeskHandshake, AServerPresentingX509IsRefused) {
  Pair p;
  p.server->set_test_hooks(TestHooks{false, true});
  auto accepted = p.accept_one();
  auto c = p.connect("alpha");
  ASSERT_FALSE(c.ok());
  p.expect_no_connection(accepted);
}

TEST(VeskHandshake, AClientPresentingX509IsRefused) {
  Pair p;
  p.client->set_test_hooks(TestHooks{false, true});
  auto accepted = p.accept_one();
  auto c = p.connect("alpha");
  ASSERT_FALSE(c.ok());
  p.expect_no_connection(accepted);
}

TEST(VeskHandshake, ARefusedAttemptTellsTheClient) {
  Pair p;
  auto refused = p.loop.spawn([](EndpointPtr ep) -> asio::awaitable<bool> {
    auto inc = co_await ep->accept();
    if (!inc) co_return false;
    inc->refuse();
    co_return true;
  }(p.server));
  auto c = p.connect("alpha");
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(refused.get());
  EXPECT_NE(fmt::format("{:#}", c.error()).find("refused"), std::string::npos) << fmt::format("{:#}", c.error());
}

TEST(VeskHandshake, ConnectByIdWithoutARelayFailsClearly) {
  Pair p;
  auto c = p.loop.run(p.client->connect(p.server->id(), test_relay(), std::nullopt, "alpha"));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(fmt::format("{:#}", c.error()).find("through the relay"), std::string::npos) << fmt::format("{:#}", c.error());
}

TEST(VeskBind, RefusesRelayUrlsThatCannotServeAsARelay) {
  Loop loop;
  for (const char* url : {"ftp://relay.example/", "mailto:someone@example.com", "file:///tmp/x"}) {
    auto u = RelayUrl::parse(url);
    ASSERT_TRUE(u.ok()) << url;
    auto ep = Endpoint::bind(loop.ex(), SecretKey::generate(), *u, {"a"});
    EXPECT_FALSE(ep.ok()) << url;
  }
  for (const char* url : {"http://127.0.0.1:3340/", "https://relay.example/", "ws://h/", "wss://h:1/x"}) {
    auto ep = Endpoint::bind(loop.ex(), SecretKey::generate(), *RelayUrl::parse(url), {"a"});
    ASSERT_TRUE(ep.ok()) << url;
    // Nothing listens there: never connected (the error text comes once the first attempt has failed).
    EXPECT_FALSE((*ep)->relay_status().connected);
    loop.run_void((*ep)->close());
  }
}

}  // namespace
}  // namespace vesk::test
