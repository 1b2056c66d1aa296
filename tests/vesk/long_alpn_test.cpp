// Application protocol names longer than the TLS library's 32-byte limit, such as the tunnel's relay-fallback
// identifier, are negotiated under a short token and reported under their full name.
#include <gtest/gtest.h>

#include "tests/vesk/pair.hpp"

namespace vesk::test {
namespace {

const std::string kShort = "/quillet-p2p-tunnel/forward/4";
const std::string kLong = "/quillet-p2p-tunnel/forward/4-relay-fallback";

TEST(VeskLongAlpn, EitherTunnelIdentifierIsNegotiatedByItsFullName) {
  for (const std::string& offered : {kShort, kLong}) {
    Loop loop;
    auto server = *Endpoint::bind(loop.ex(), SecretKey::generate(), test_relay(), {kShort, kLong});
    auto client = *Endpoint::bind(loop.ex(), SecretKey::generate(), test_relay(), {kShort, kLong});
    auto accepted = loop.spawn([](EndpointPtr ep) -> asio::awaitable<Result<ConnectionPtr>> {
      auto inc = co_await ep->accept();
      if (!inc) co_return Error("no attempt");
      co_return co_await inc->accept();
    }(server));
    auto c = loop.run(client->connect(server->id(), test_relay(), loopback_of(*server), offered));
    ASSERT_TRUE(c.ok()) << offered << ": " << text(c.error());
    auto s = accepted.get();
    ASSERT_TRUE(s.ok()) << text(s.error());
    EXPECT_EQ((*c)->alpn(), offered);
    EXPECT_EQ((*s)->alpn(), offered);
    loop.run_void(client->close());
    loop.run_void(server->close());
  }
}

TEST(VeskLongAlpn, AServerWithoutTheLongNameRefusesIt) {
  Loop loop;
  auto server = *Endpoint::bind(loop.ex(), SecretKey::generate(), test_relay(), {kShort});
  auto client = *Endpoint::bind(loop.ex(), SecretKey::generate(), test_relay(), {kShort, kLong});
  auto c = loop.run(client->connect(server->id(), test_relay(), loopback_of(*server), kLong));
  EXPECT_FALSE(c.ok());
  loop.run_void(client->close());
  loop.run_void(server->close());
}

}  // namespace
}  // namespace vesk::test
