// An in-process relay on 127.0.0.1 with short timings, and relay clients attached to it.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "relay/server.hpp"
#include "util/log.hpp"
#include "relay_test_util.hpp"

namespace relay_test {

// Retries start at 50 ms and top out at 200 ms, so a client makes many attempts within the 10 s
// that the wait helpers allow by default. The silence limit of 3 s spans fifteen pings.
inline vesk::relay::ClientConfig fast_client() {
  vesk::relay::ClientConfig c;
  c.ping_interval = 200ms;
  c.silence_timeout = 3s;
  c.connect_timeout = 3s;
  c.backoff_initial = 50ms;
  c.backoff_max = 200ms;
  c.displaced_wait = 60s;
  return c;
}

class RelayFixture : public ::testing::Test {
 protected:
  // QUILLET_LOG=debug shows what the relay and its clients did.
  static void SetUpTestSuite() { quillet::log::init_from_environment(); }

  static quillet::relay::ServerConfig base_config() {
    quillet::relay::ServerConfig cfg;
    // Port 0 gives each relay a free port, so tests do not collide on a fixed one.
    cfg.listen = {tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    return cfg;
  }

  void start_server(quillet::relay::ServerConfig cfg = base_config()) {
    auto s = quillet::relay::RelayServer::start(io_.executor(), std::move(cfg));
    // A failed assertion returns from this function only, and leaves server_ empty, which
    // stop_server() accepts.
    ASSERT_TRUE(s.ok()) << s.error().full();
    server_ = *s;
    // Reads back the port actually bound, since the config usually asks for 0; url_text() depends
    // on it.
    port_ = server_->port();
  }

  void stop_server() {
    if (!server_) return;
    server_->stop();
    // The lambda holds its own reference, independent of server_, which is reset below even if the
    // wait times out.
    auto s = server_;
    EXPECT_TRUE(run_and_wait(io_.io(), [s] { return s->join(); }));
    server_.reset();
  }

  std::string url_text(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const {
    return fmt::format("{}://{}:{}/", scheme, host, port_);
  }
  vesk::RelayUrl url(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const {
    auto u = vesk::RelayUrl::parse(url_text(scheme, host));
    EXPECT_TRUE(u.ok());
    return *u;
  }

  std::shared_ptr<vesk::relay::RelayClient> client(const vesk::SecretKey& key, Inbox& inbox,
                                                   vesk::relay::ClientConfig cc = fast_client(),
                                                   std::optional<vesk::RelayUrl> at = std::nullopt) {
    auto c = vesk::relay::RelayClient::start(io_.executor(), key, at ? *at : url(), inbox.handlers(), std::move(cc));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().full());
    clients_.push_back(*c);
    return *c;
  }

  // Inboxes belong to the fixture so that they outlive the clients that report into them.
  Inbox& inbox() { return *inboxes_.emplace_back(std::make_unique<Inbox>()); }

  void TearDown() override {
    // Clients go before the relay, so none of them sees it vanish and starts reconnecting.
    for (auto& c : clients_) {
      c->stop();
      EXPECT_TRUE(run_and_wait(io_.io(), [c] { return c->join(); }));
    }
    clients_.clear();
    stop_server();
  }

  // Its destructor joins threads that leave run() only when no work remains, so TearDown must have
  // ended the clients and the relay first.
  IoThreads io_;
  std::shared_ptr<quillet::relay::RelayServer> server_;
  std::uint16_t port_ = 0;
  std::vector<std::shared_ptr<vesk::relay::RelayClient>> clients_;
  // Handlers capture the Inbox address, which unique_ptr keeps fixed as the vector grows.
  std::vector<std::unique_ptr<Inbox>> inboxes_;
};

// Waits (bounded) until a condition on something outside an inbox holds.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

}  // namespace relay_test
