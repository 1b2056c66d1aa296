// Which half-open handshake gives up its place when the budget is full, and the Retry tokens that keep spoofed
// sources out of it.
#include <gtest/gtest.h>

#include <string>

#include "vesk/half_open.hpp"
#include "vesk/quic_conn.hpp"

namespace vesk::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Budget = detail::HalfOpenBudget<std::string, int>;

// Admits one attempt from `source` whose handle is `handle`; the evicted handle, 0 when none, -1 when refused.
int admit(Budget& b, const std::string& source, int handle) {
  auto a = b.admit(source);
  if (!a) return -1;
  EXPECT_TRUE(b.attach(a->ticket, handle));
  return a->evicted.value_or(0);
}

TEST(HalfOpenBudget, ASourceAtItsShareGivesUpItsOwnOldestIdleAttempt) {
  Budget b(100, 3);
  EXPECT_EQ(admit(b, "a", 1), 0);
  EXPECT_EQ(admit(b, "b", 2), 0);
  EXPECT_EQ(admit(b, "a", 3), 0);
  EXPECT_EQ(admit(b, "a", 4), 0);
  // "b" is older than every attempt of "a" but is not the one at its share.
  EXPECT_EQ(admit(b, "a", 5), 1);
  EXPECT_EQ(b.count("a"), 3u);
  EXPECT_EQ(b.count("b"), 1u);
  EXPECT_EQ(b.size(), 4u);
}

TEST(HalfOpenBudget, AFullBudgetTakesThePlaceFromTheSourceHoldingMost) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;  // admitted in this order, handles 1, 2, ...
    std::vector<int> progressed;       // handles that have progressed
    int evicted;                       // of the next admission, from "new"; -1: refused
  };
  const std::vector<Case> cases = {
      {"the largest source pays, not the oldest attempt", {"v", "f", "f", "f", "g"}, {}, 2},
      {"among equals the oldest", {"f", "g", "g", "f", "v"}, {}, 1},
      {"the largest source's attempts that progressed keep their place",
       {"v", "f", "f", "f", "g", "g"},
       {2, 3, 4},
       5},
      {"one that progressed keeps it; the next oldest of its source goes", {"f", "v", "f", "f", "g"}, {1}, 3},
      {"a visitor alone with idle attempts is the last resort", {"v", "f", "f", "f", "f"}, {2, 3, 4, 5}, 1},
      {"when every attempt progressed the newcomer is refused", {"v", "f", "f", "f", "g"}, {1, 2, 3, 4, 5}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Budget b(c.sources.size(), 8);
    std::vector<Budget::Ticket> tickets;
    for (std::size_t i = 0; i < c.sources.size(); ++i) {
      auto a = b.admit(c.sources[i]);
      ASSERT_TRUE(a.has_value());
      ASSERT_FALSE(a->evicted.has_value());
      b.attach(a->ticket, static_cast<int>(i + 1));
      tickets.push_back(a->ticket);
    }
    for (int h : c.progressed) b.progressed(tickets[static_cast<std::size_t>(h - 1)]);
    EXPECT_EQ(admit(b, "new", 99), c.evicted);
    EXPECT_EQ(b.size(), c.sources.size());
    EXPECT_EQ(b.count("new"), c.evicted == -1 ? 0u : 1u);
    if (c.evicted > 0) {
      EXPECT_FALSE(b.holds(tickets[static_cast<std::size_t>(c.evicted - 1)]));
    }
  }
}

TEST(HalfOpenBudget, AnEvictedAttemptsPlaceIsNotGivenBackTwice) {
  Budget b(2, 2);
  auto first = b.admit("f");
  ASSERT_TRUE(first);
  auto second = b.admit("f");
  ASSERT_TRUE(second);
  // Evicted before its connection was named: naming it fails, so the caller ends the connection it made.
  auto third = b.admit("f");
  ASSERT_TRUE(third);
  EXPECT_FALSE(b.attach(first->ticket, 1));
  // The evicted attempt's own end releases nothing: the newcomer's place stays counted.
  EXPECT_FALSE(b.release(first->ticket));
  EXPECT_EQ(b.size(), 2u);
  EXPECT_TRUE(b.release(second->ticket));
  EXPECT_TRUE(b.release(third->ticket));
  EXPECT_FALSE(b.release(third->ticket));
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.count("f"), 0u);
}

// ---- Retry tokens ----

struct TokenFixture {
  std::array<std::uint8_t, detail::RETRY_SECRET_LEN> secret{};
  const std::uint32_t version = 1;
  const UdpAddr client{asio::ip::make_address("127.0.2.7"), 40001};
  const detail::Cid retry_scid = detail::random_cid(), odcid = detail::random_cid();
  const detail::Timestamp issued = detail::now_ts();
  std::vector<std::uint8_t> token;
  TokenFixture() {
    secret.fill(0x5a);
    token = detail::make_retry_token(secret, version, client, retry_scid, odcid, issued);
  }
  std::optional<detail::Cid> verify(const std::vector<std::uint8_t>& t, const UdpAddr& from, const detail::Cid& dcid,
                                    detail::Timestamp at) const {
    return detail::verify_retry_token(t, secret, version, from, dcid, 10s, at);
  }
};

TEST(RetryToken, ComesBackWithTheOriginalIdOnlyFromTheAddressAndIdItWasIssuedTo) {
  TokenFixture f;
  ASSERT_FALSE(f.token.empty());
  auto good = f.verify(f.token, f.client, f.retry_scid, f.issued + 1'000'000'000);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(*good, f.odcid);

  const std::uint64_t second = 1'000'000'000;
  EXPECT_FALSE(f.verify(f.token, f.client, f.retry_scid, f.issued + 11 * second)) << "expired";
  EXPECT_FALSE(f.verify(f.token, UdpAddr(f.client.address(), 40002), f.retry_scid, f.issued)) << "other port";
  EXPECT_FALSE(f.verify(f.token, UdpAddr(asio::ip::make_address("127.0.2.8"), 40001), f.retry_scid, f.issued))
      << "other address";
  EXPECT_FALSE(f.verify(f.token, UdpAddr(asio::ip::make_address("::ffff:127.0.2.7"), 40001), f.retry_scid, f.issued))
      << "other family";
  EXPECT_FALSE(f.verify(f.token, f.client, f.odcid, f.issued)) << "the id the Retry answered, not the one it gave";
  EXPECT_FALSE(f.verify({}, f.client, f.retry_scid, f.issued)) << "empty";

  std::array<std::uint8_t, detail::RETRY_SECRET_LEN> other{};
  EXPECT_FALSE(detail::verify_retry_token(f.token, other, f.version, f.client, f.retry_scid, 10s, f.issued))
      << "another endpoint's secret";
}

TEST(RetryToken, EveryTamperedByteIsRefused) {
  TokenFixture f;
  for (std::size_t i = 0; i < f.token.size(); ++i) {
    auto t = f.token;
    t[i] ^= 0x01;
    EXPECT_FALSE(f.verify(t, f.client, f.retry_scid, f.issued)) << "byte " << i;
  }
  auto shorter = f.token;
  shorter.pop_back();
  EXPECT_FALSE(f.verify(shorter, f.client, f.retry_scid, f.issued));
  auto longer = f.token;
  longer.push_back(0);
  EXPECT_FALSE(f.verify(longer, f.client, f.retry_scid, f.issued));
}

TEST(RetryToken, TheRetryPacketIsSmallerThanAnyInitialItAnswers) {
  TokenFixture f;
  std::array<std::uint8_t, 256> buf{};
  const std::size_t n = detail::write_retry(buf, f.version, detail::random_cid(), f.retry_scid, f.odcid, f.token);
  ASSERT_GT(n, 0u);
  EXPECT_LT(n, detail::QUIC_PACKET_SIZE / 4);
  EXPECT_EQ(buf[0] & 0xf0, 0xf0);  // long header, fixed bit, type Retry
  // It is what the endpoint routes as a long-header packet for the client's id, never as an Initial to accept.
  auto h = detail::decode_packet_header({buf.data(), n});
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->long_header);
  EXPECT_FALSE(detail::initial_token({buf.data(), n}).has_value());
  std::array<std::uint8_t, 64> small{};
  EXPECT_EQ(detail::write_retry(small, f.version, detail::random_cid(), f.retry_scid, f.odcid, f.token), 0u);
}

}  // namespace
}  // namespace vesk::test
