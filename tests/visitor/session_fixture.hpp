// A visitor session wired to the in-memory host.
#pragma once

#include <gtest/gtest.h>

#include "connections/control.hpp"
#include "connections/session.hpp"
#include "visitor/fake_host.hpp"
#include "visitor/test_support.hpp"

namespace visitor_test {

namespace conn = quillet::connections;
using quillet::protocol::ServiceProtocol;

class SessionFixture : public ::testing::Test {
 protected:
  LogCapture logs;
  asio::io_context io;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>(io.get_executor(), host, visitor_id(), host_id());
  conn::UdpSessionTable table{std::chrono::seconds(60)};
  conn::VisitorSession session = make_session(false);

  SessionFixture() {
    host->set_services({{service("web", ServiceProtocol::Tcp, 8080, 18080), std::nullopt},
                        {service("db", ServiceProtocol::Tcp, 5432, 15432, true), std::string("secret")},
                        {service("dns", ServiceProtocol::Udp, 53, 10053), std::nullopt}});
  }

  conn::VisitorSession make_session(bool allow_relay_fallback) {
    return conn::new_visitor_session(io.get_executor(), dialer, conn::HostPeerAddr{host_id(), relay_url(), {}}, table,
                                     {}, allow_relay_fallback);
  }

  conn::HostConnectionPtr connect() {
    auto c = run(io, conn::connect_to_host(session, host_id()));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().full());
    return c.ok() ? *c : nullptr;
  }

  static std::string close_reason_of(const LinkCorePtr& core) {
    std::lock_guard lock(core->mu);
    return core->close_reason ? core->close_reason->reason : "<open>";
  }
};

}  // namespace visitor_test
