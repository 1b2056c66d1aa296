// The console's tables: ls, users, access and status, byte for byte.
#include <gtest/gtest.h>

#include "fake_peer.hpp"
#include "peer/host_output.hpp"

namespace quillet::peer {
namespace {

using forwarding::ConnectionMode;
using hostfakes::test_id;
using protocol::ServiceDescriptor;
using protocol::ServiceProtocol;

// Each table is compared as one whole string, so a changed tab, header or final newline fails
// here. With no services the header row is still printed.
TEST(HostOutput, Services) {
  EXPECT_EQ(format_host_services({}), "NAME\tPROTOCOL\tSOURCE\tLOCAL\tPASSWORD\n");
  // The last field picks the PASSWORD text: true prints "required", false prints "none". The two
  // ports keep their order, so web's 80 lands under SOURCE and 8080 under LOCAL.
  EXPECT_EQ(format_host_services({ServiceDescriptor{"web", ServiceProtocol::Tcp, 80, 8080, false},
                                  ServiceDescriptor{"dns", ServiceProtocol::Udp, 53, 5353, true},
                                  ServiceDescriptor{"game", ServiceProtocol::Both, 7777, 7777, false}}),
            "NAME\tPROTOCOL\tSOURCE\tLOCAL\tPASSWORD\n"
            "web\tTCP\t80\t8080\tnone\n"
            "dns\tUDP\t53\t5353\trequired\n"
            "game\tBoth\t7777\t7777\tnone\n");
}

TEST(HostOutput, Users) {
  EXPECT_EQ(format_users_table({}),
            "ID\tENDPOINT\tMODE\tSERVICES\n\n连接统计: 总计 0, P2P 直连 0, Relay 0, 等待直连 0\n");
  const auto a = test_id(1).to_string();
  const auto b = test_id(2).to_string();
  // Visitor 1 appears under IDs 1 and 5 and keeps two rows, since the table goes by connection. An
  // empty service list prints "-", and several names are joined by a comma without a space. One
  // connection in each mode gives the totals 3, 1, 1, 1.
  std::vector<ConnectionSummary> rows = {
      {1, test_id(1), ConnectionMode::Undetermined, {}},
      {2, test_id(2), ConnectionMode::Direct, {"dns", "web"}},
      {5, test_id(1), ConnectionMode::Relay, {"web"}},
  };
  EXPECT_EQ(format_users_table(rows), "ID\tENDPOINT\tMODE\tSERVICES\n"
                                      "1\t" + a + "\t等待直连\t-\n"
                                      "2\t" + b + "\tP2P 直连\tdns,web\n"
                                      "5\t" + a + "\tRelay 代理\tweb\n"
                                      "\n连接统计: 总计 3, P2P 直连 1, Relay 1, 等待直连 1\n");
}

TEST(HostOutput, AccessLists) {
  EXPECT_EQ(format_access_lists({}, {}), "允许名单（为空时允许所有未拉黑访客）:\n  (空)\n黑名单:\n  (空)\n");
  const auto a = test_id(1).to_string();
  const auto b = test_id(2).to_string();
  // Both lists keep their heading at all times, and an empty one shows the "(空)" line in place of
  // IDs.
  EXPECT_EQ(format_access_lists({test_id(1), test_id(2)}, {}),
            "允许名单（为空时允许所有未拉黑访客）:\n  " + a + "\n  " + b + "\n黑名单:\n  (空)\n");
  EXPECT_EQ(format_access_lists({}, {test_id(2)}), "允许名单（为空时允许所有未拉黑访客）:\n  (空)\n黑名单:\n  " + b + "\n");
}

TEST(HostOutput, RelayState) {
  // Error text left over from an earlier failure is dropped once the relay is connected; it is
  // shown only while disconnected, in full-width brackets.
  EXPECT_EQ(relay_state_text({true, std::string("stale")}), "已连接");
  EXPECT_EQ(relay_state_text({false, std::string("connection refused")}), "未连接（connection refused）");
  EXPECT_EQ(relay_state_text({false, std::nullopt}), "未连接");
}

TEST(HostOutput, Status) {
  auto c = config::default_host_config();
  c.services = {config::ServiceConfig{"web", ServiceProtocol::Tcp, 80, 80, std::nullopt},
                config::ServiceConfig{"dns", ServiceProtocol::Udp, 53, 53, std::nullopt}};
  c.allowed_visitors = {test_id(1), test_id(2)};
  c.blocked_visitors = {test_id(3)};
  auto state = build_host_state(c);
  ASSERT_TRUE(state);
  // Three permits are taken before formatting, which gives the "3 / 1024" in the UDP line.
  auto p1 = state->udp_session_permits.try_acquire();
  auto p2 = state->udp_session_permits.try_acquire();
  auto p3 = state->udp_session_permits.try_acquire();
  std::vector<ConnectionSummary> rows = {
      {1, test_id(1), ConnectionMode::Undetermined, {}},
      {2, test_id(2), ConnectionMode::Direct, {"web"}},
  };
  const auto host = test_id(200);
  // The connection line is counted from the rows passed in: one undetermined and one direct make
  // 2.
  EXPECT_EQ(format_host_status(*state, HostIdentityView{host, {false, std::nullopt}}, "http://relay.test:3340", rows),
            "房主 EndpointId: " + host.to_string() + "\n"
            "Relay: http://relay.test:3340\n"
            "Relay 状态: 未连接\n"
            "服务数量: 2\n"
            "房主连接: 2 / 1024（P2P 直连 1, Relay 0, 等待直连 1）\n"
            "房主 UDP 会话: 3 / 1024\n"
            "允许名单: 2（0 表示不限制）\n"
            "黑名单: 1\n");
  hostfakes::FakeEndpoint endpoint;
  endpoint.status = {true, std::nullopt};
  // This overload takes the relay state from the endpoint. With no rows the connection count is 0,
  // although the state is the same as above.
  auto text = format_host_status(*state, endpoint, "x", {});
  EXPECT_NE(text.find("Relay 状态: 已连接\n"), std::string::npos);
  EXPECT_NE(text.find("房主连接: 0 / 1024（P2P 直连 0, Relay 0, 等待直连 0）\n"), std::string::npos);
}

}  // namespace
}  // namespace quillet::peer
