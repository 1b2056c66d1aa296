#include "vesk/identity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Accepted {
  std::string in;
  std::string text;
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> effective_port;
  std::string path;
};

}  // namespace

TEST(RelayUrl, NormalisesAcceptedUrls) {
  using P = std::optional<std::uint16_t>;
  const std::vector<Accepted> cases = {
      {"http://127.0.0.1:3340/", "http://127.0.0.1:3340/", "http", "127.0.0.1", P(3340), P(3340), "/"},
      {"https://relay.example.com", "https://relay.example.com/", "https", "relay.example.com", {}, P(443), "/"},
      {"HTTPS://Relay.Example.COM:443/Path?Q=1", "https://relay.example.com/Path?Q=1", "https", "relay.example.com",
       {}, P(443), "/Path?Q=1"},
      {"http://relay.example.com:80", "http://relay.example.com/", "http", "relay.example.com", {}, P(80), "/"},
      {"http://relay.example.com:443/", "http://relay.example.com:443/", "http", "relay.example.com", P(443), P(443),
       "/"},
      {"wss://relay.example.com:443/x", "wss://relay.example.com/x", "wss", "relay.example.com", {}, P(443), "/x"},
      {"ws://relay.example.com:80/", "ws://relay.example.com/", "ws", "relay.example.com", {}, P(80), "/"},
      {"http://relay.example.com:/", "http://relay.example.com/", "http", "relay.example.com", {}, P(80), "/"},
      {"http://relay.example.com:08080", "http://relay.example.com:8080/", "http", "relay.example.com", P(8080),
       P(8080), "/"},
      {"http://[::1]:3340/", "http://[::1]:3340/", "http", "::1", P(3340), P(3340), "/"},
      {"http://[2001:DB8:0:0::1]", "http://[2001:db8::1]/", "http", "2001:db8::1", {}, P(80), "/"},
      {"quic://relay.example.com:65535", "quic://relay.example.com:65535/", "quic", "relay.example.com", P(65535),
       P(65535), "/"},
      {"foo://relay.example.com:443", "foo://relay.example.com:443/", "foo", "relay.example.com", P(443), P(443), "/"},
      // Without "//" the text before the colon is a scheme: a valid absolute URL with no host.
      {"relay.example.com:443", "relay.example.com:443", "relay.example.com", "", {}, {}, "443"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com", "mailto", "", {}, {}, "Someone@Example.com"},
  };
  for (const auto& c : cases) {
    auto r = vesk::RelayUrl::parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().full();
    EXPECT_EQ(r->str(), c.text) << c.in;
    EXPECT_EQ(fmt::format("{}", *r), c.text) << c.in;
    EXPECT_EQ(r->scheme(), c.scheme) << c.in;
    EXPECT_EQ(r->host(), c.host) << c.in;
    EXPECT_EQ(r->port(), c.port) << c.in;
    EXPECT_EQ(r->effective_port(), c.effective_port) << c.in;
    EXPECT_EQ(r->path_and_query(), c.path) << c.in;
    // The printed form reads back as itself.
    auto again = vesk::RelayUrl::parse(r->str());
    ASSERT_TRUE(again.ok()) << r->str();
    EXPECT_EQ(*again, *r) << c.in;
  }
}

TEST(RelayUrl, RefusesWhatIsNotAnAbsoluteUrl) {
  const std::vector<std::string> cases = {
      "",
      "relay.example.com",
      "/relative/path",
      "//relay.example.com/",
      "http://relay.example.com:99999/",
      "http://relay.example.com:65536/",
      "http://relay.example.com:123456789012345678901234567890/",
      "http://relay example.com/",
      " http://relay.example.com/",
      "http://relay.example.com/ ",
      "http://relay.example.com/#frag",
      "http://[::1/",
      // A port that is not all digits: read as an empty port and a path without "/", which the normalised text
      // would have joined to the host ("https://relay.example:8443/").
      "https://rela:y.example:8443/",
      "http://relay.example.com:abc/",
      "http://relay.example.com:12x/",
  };
  for (const auto& text : cases) {
    auto r = vesk::RelayUrl::parse(text);
    EXPECT_FALSE(r.ok()) << "accepted: '" << text << "' as " << (r.ok() ? r->str() : "");
    if (!r.ok()) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

TEST(RelayUrl, EqualWhenNormalFormsAgree) {
  auto a = vesk::RelayUrl::parse("HTTP://Relay.Example.com:80");
  auto b = vesk::RelayUrl::parse("http://relay.example.com/");
  auto c = vesk::RelayUrl::parse("http://relay.example.com:81/");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(*a == *c);
}
