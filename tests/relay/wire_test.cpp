#include <gtest/gtest.h>

#include "vesk/core/token_bucket.hpp"
#include "vesk/core/relay_wire.hpp"

namespace {

using namespace vesk::relay;

RawId raw(std::uint8_t fill) {
  RawId id;
  id.fill(fill);
  return id;
}

TEST(RelayWire, EveryMessageRoundTrips) {
  Challenge ch;
  ch.nonce = raw(7);
  auto m = decode(encode(ch));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<Challenge>(*m).version, PROTOCOL_VERSION);
  EXPECT_EQ(std::get<Challenge>(*m).nonce, ch.nonce);
  EXPECT_EQ(encode(ch).size(), 34u);

  Auth a;
  a.id = raw(1);
  a.signature.fill(9);
  a.host = "relay.example.com";
  auto frame = encode(a);
  EXPECT_EQ(frame.size(), 2 + 32 + 64 + 1 + a.host.size());
  m = decode(frame);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<Auth>(*m).id, a.id);
  EXPECT_EQ(std::get<Auth>(*m).signature, a.signature);
  EXPECT_EQ(std::get<Auth>(*m).host, a.host);

  m = decode(encode(AuthOk{1500, "[::1]:3340"}));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<AuthOk>(*m).max_frame, 1500);
  EXPECT_EQ(std::get<AuthOk>(*m).stun, "[::1]:3340");
  m = decode(encode(AuthOk{4096, ""}));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<AuthOk>(*m).stun, "");

  m = decode(encode(AuthRefused{"bad signature"}));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<AuthRefused>(*m).reason, "bad signature");

  const std::vector<std::uint8_t> payload{0xc0, 1, 2, 3};
  frame = encode(SendPacket{raw(2), true, payload});
  EXPECT_EQ(frame.size(), SEND_HEADER + payload.size());
  m = decode(frame);
  ASSERT_TRUE(m.ok());
  const auto& sp = std::get<SendPacket>(*m);
  EXPECT_EQ(sp.dest, raw(2));
  EXPECT_TRUE(sp.priority);
  EXPECT_EQ(std::vector<std::uint8_t>(sp.payload.begin(), sp.payload.end()), payload);
  EXPECT_FALSE(std::get<SendPacket>(*decode(encode(SendPacket{raw(2), false, payload}))).priority);

  frame = encode(RecvPacket{raw(3), payload});
  EXPECT_EQ(frame.size(), RECV_HEADER + payload.size());
  m = decode(frame);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<RecvPacket>(*m).source, raw(3));
  EXPECT_EQ(std::vector<std::uint8_t>(std::get<RecvPacket>(*m).payload.begin(),
                                      std::get<RecvPacket>(*m).payload.end()),
            payload);

  m = decode(encode(PeerGone{raw(4)}));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(std::get<PeerGone>(*m).id, raw(4));

  m = decode(encode(Displaced{}));
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(std::holds_alternative<Displaced>(*m));
}

TEST(RelayWire, UnknownTypesAreReportedNotRefused) {
  for (std::uint8_t type : {0x00, 0x09, 0x7f, 0xff}) {
    const std::vector<std::uint8_t> frame{type, 1, 2, 3};
    auto m = decode(frame);
    ASSERT_TRUE(m.ok()) << int(type);
    EXPECT_EQ(std::get<UnknownMessage>(*m).type, type);
  }
}

TEST(RelayWire, MalformedFramesAreErrors) {
  auto with = [](std::uint8_t type, std::size_t size) {
    std::vector<std::uint8_t> f(size, 0);
    f[0] = type;
    return f;
  };
  auto auth_with_host_len = [](std::uint8_t declared, std::size_t actual) {
    std::vector<std::uint8_t> f(2 + 32 + 64 + 1 + actual, 'a');
    f[0] = 0x02;
    f[2 + 32 + 64] = declared;
    return f;
  };
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"empty", {}},
      {"challenge short", with(0x01, 33)},
      {"challenge long", with(0x01, 35)},
      {"auth short", with(0x02, 98)},
      {"auth host longer than declared", auth_with_host_len(3, 4)},
      {"auth host shorter than declared", auth_with_host_len(5, 4)},
      {"auth without host", auth_with_host_len(0, 0)},
      {"auth ok short", with(0x03, 3)},
      {"auth ok stun length wrong", {0x03, 0x10, 0x00, 0x05, 'a'}},
      {"send packet without payload", with(0x05, SEND_HEADER)},
      {"send packet short", with(0x05, 10)},
      {"recv packet without payload", with(0x06, RECV_HEADER)},
      {"peer gone short", with(0x07, 32)},
      {"peer gone long", with(0x07, 34)},
      {"displaced with body", with(0x08, 2)},
  };
  for (const auto& [name, frame] : cases) EXPECT_FALSE(decode(frame).ok()) << name;
}

TEST(RelayWire, LoginMessageBindsDomainHostAndNonce) {
  Nonce nonce = raw(0xab);
  auto msg = login_message("relay.example", nonce);
  ASSERT_EQ(msg.size(), LOGIN_DOMAIN.size() + 1 + 13 + 32);
  EXPECT_EQ(std::string(msg.begin(), msg.begin() + static_cast<long>(LOGIN_DOMAIN.size())), LOGIN_DOMAIN);
  EXPECT_EQ(msg[LOGIN_DOMAIN.size()], 13);
  EXPECT_EQ(std::string(msg.begin() + static_cast<long>(LOGIN_DOMAIN.size()) + 1, msg.end() - 32), "relay.example");
  // The length prefix keeps "ab" + nonce from meeting "a" + ("b" + nonce) as the same bytes.
  EXPECT_NE(login_message("ab", nonce), login_message("a", nonce));
  EXPECT_NE(login_message("relay.example", nonce), login_message("relay.example", raw(0xac)));
}

TEST(RelayWire, WebSocketTargetFollowsTheUrlPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/relay"},
      {"/", "/relay"},
      {"/relay", "/relay"},
      {"/prefix", "/prefix/relay"},
      {"/prefix/", "/prefix/relay"},
      {"/prefix/relay", "/prefix/relay"},
      {"/?a=1", "/relay?a=1"},
      {"/p?x", "/p/relay?x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(websocket_target(in), out) << in;
}

TEST(RelayWire, HostPortText) {
  EXPECT_EQ(join_host_port("127.0.0.1", 3340), "127.0.0.1:3340");
  EXPECT_EQ(join_host_port("::1", 3340), "[::1]:3340");
  auto hp = split_host_port("[2001:db8::1]:443");
  ASSERT_TRUE(hp.ok());
  EXPECT_EQ(hp->host, "2001:db8::1");
  EXPECT_EQ(hp->port, 443);
  hp = split_host_port("relay.example:0");
  ASSERT_TRUE(hp.ok());
  EXPECT_EQ(hp->port, 0);
  for (const char* bad : {"", "relay", "relay:", ":80", "relay:65536", "relay:8x", "::1:80", "[::1]80", "[::1]:",
                          "[[::1]:80", "[::1]]:80", "[a[b]:80", "a]b:80", "[[\x10" "5]:3340"})
    EXPECT_FALSE(split_host_port(bad).ok()) << bad;
}

TEST(TokenBucket, BurstThenRate) {
  using Clock = TokenBucket::Clock;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  TokenBucket b(100, 10, t0);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(b.try_take(1, t0));
  EXPECT_FALSE(b.try_take(1, t0));
  EXPECT_TRUE(b.try_take(1, t0 + std::chrono::milliseconds(10)));
  EXPECT_FALSE(b.try_take(1, t0 + std::chrono::milliseconds(10)));
  // Never more than the burst, however long it rested.
  const auto later = t0 + std::chrono::hours(1);
  EXPECT_TRUE(b.full(later));
  EXPECT_TRUE(b.try_take(10, later));
  EXPECT_FALSE(b.try_take(1, later));
}

TEST(TokenBucket, DebtTellsHowLongToPause) {
  using Clock = TokenBucket::Clock;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  TokenBucket b(1000, 1000, t0);
  EXPECT_EQ(b.take(1000, t0), Clock::duration::zero());
  const auto pause = b.take(500, t0);
  EXPECT_NEAR(std::chrono::duration<double>(pause).count(), 0.5, 1e-6);
  EXPECT_FALSE(b.full(t0 + std::chrono::milliseconds(1400)));
  EXPECT_TRUE(b.full(t0 + std::chrono::milliseconds(1500)));
}

}  // namespace
