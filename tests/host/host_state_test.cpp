// The running state: building it from a configuration, the access rule, the service-list edits of the console and
// the per-connection records.
#include <gtest/gtest.h>

#include <thread>

#include "fake_peer.hpp"
#include "peer/host_registry.hpp"
#include "peer/host_state.hpp"

namespace quillet::peer {
namespace {

using protocol::ServiceProtocol;
using hostfakes::test_id;

// The fourth field is the port plus 10000, so 8080 gives 18080 and 53 gives 10053, the values the
// descriptor checks expect. The sum is cut back to 16 bits and would wrap for a port above 55535.
config::ServiceConfig svc(std::string name, ServiceProtocol p, std::uint16_t port,
                          std::optional<std::string> password = std::nullopt) {
  return config::ServiceConfig{std::move(name), p, port, static_cast<std::uint16_t>(port + 10000), std::move(password)};
}

// Tests index into these services, so their order matters: web first without a password, dns
// second with one. The 17 second timeout and the IPv6 target are unusual on purpose, so that a
// value not taken from the configuration shows up.
config::HostConfig sample_config() {
  config::HostConfig c = config::default_host_config();
  c.services = {svc("web", ServiceProtocol::Tcp, 8080), svc("dns", ServiceProtocol::Udp, 53, "pw"),
                svc("game", ServiceProtocol::Both, 7777)};
  c.allowed_visitors = {test_id(1), test_id(2)};
  c.blocked_visitors = {test_id(3)};
  c.udp_session_timeout_secs = 17;
  c.local_target_host = "::1";
  return c;
}

TEST(HostState, BuildsFromConfiguration) {
  auto state = build_host_state(sample_config());
  ASSERT_TRUE(state) << state.error().full();
  EXPECT_EQ(state->udp_session_timeout, std::chrono::seconds(17));
  EXPECT_EQ(state->local_target_host, boost::asio::ip::make_address("::1"));
  EXPECT_EQ(service_count(*state), 3u);
  auto descriptors = service_descriptors(*state);
  ASSERT_EQ(descriptors.size(), 3u);
  // The last field says whether a password is needed. Descriptors carry just that flag, while the
  // password text is read from services_snapshot below.
  EXPECT_EQ(descriptors[0], (protocol::ServiceDescriptor{"web", ServiceProtocol::Tcp, 8080, 18080, false}));
  EXPECT_EQ(descriptors[1], (protocol::ServiceDescriptor{"dns", ServiceProtocol::Udp, 53, 10053, true}));
  auto services = services_snapshot(*state);
  ASSERT_TRUE(services[1].password);
  EXPECT_EQ(*services[1].password, "pw");
  EXPECT_FALSE(services[0].password);
  EXPECT_EQ(udp_sessions_in_use(*state), 0u);
  EXPECT_EQ(state->udp_session_permits.available(), 1024u);
  EXPECT_TRUE(snapshot_users(state->connections).empty());
}

TEST(HostState, BuildReturnsTheCheckErrorUnchanged) {
  auto c = sample_config();
  // A host name is refused here, since the target has to be a literal address.
  c.local_target_host = "localhost";
  auto state = build_host_state(c);
  ASSERT_FALSE(state);
  // Comparing with a direct call of the check, not with fixed text, keeps this test valid when the
  // wording of the message changes.
  auto direct = config::validate_host_config(c);
  ASSERT_FALSE(direct);
  EXPECT_EQ(state.error().full(), direct.error().full());

  c = sample_config();
  // Protocol and ports differ from the sample's web entry and the name alone repeats, which is
  // enough to make the build fail.
  c.services.push_back(svc("web", ServiceProtocol::Udp, 9));
  state = build_host_state(c);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), config::validate_host_config(c).error().message());
}

TEST(HostState, CopiesShareTheLists) {
  auto state = build_host_state(sample_config());
  ASSERT_TRUE(state);
  HostState copy = *state;
  // Written through the copy and read through the original, so a copy that held a list of its own
  // would still count 3 services there.
  replace_services(copy, {});
  EXPECT_EQ(service_count(*state), 0u);
  // The permit is kept in a variable because a temporary would be returned before the next line
  // counts it.
  auto permit = copy.udp_session_permits.try_acquire();
  EXPECT_EQ(udp_sessions_in_use(*state), 1u);
}

// An empty allowed list lets in everyone who is not blocked, while one entry turns it into a
// strict list. Identity 9 shows both: Allowed at first, NotAllowed once 1 and 2 have been added.
TEST(HostState, AccessRule) {
  AccessLists lists;
  EXPECT_EQ(access_decision(lists, test_id(9)), AccessDecision::Allowed);
  lists.blocked.insert(test_id(1));
  EXPECT_EQ(access_decision(lists, test_id(1)), AccessDecision::Blocked);
  EXPECT_EQ(access_decision(lists, test_id(9)), AccessDecision::Allowed);
  lists.allowed.insert(test_id(1));
  lists.allowed.insert(test_id(2));
  // Blocked wins over allowed.
  EXPECT_EQ(access_decision(lists, test_id(1)), AccessDecision::Blocked);
  EXPECT_EQ(access_decision(lists, test_id(2)), AccessDecision::Allowed);
  EXPECT_EQ(access_decision(lists, test_id(9)), AccessDecision::NotAllowed);

  // Repeats the last decision through the locked lists, the form in which a shared state holds
  // them.
  auto shared = std::make_shared<RwLocked<AccessLists>>(lists);
  EXPECT_EQ(check_visitor_access(shared, test_id(9)), AccessDecision::NotAllowed);
}

TEST(HostState, AccessSnapshotIsSorted) {
  auto c = sample_config();
  // The sample's identities 1 to 3 would otherwise add to the counts of 15 checked below.
  c.allowed_visitors.clear();
  c.blocked_visitors.clear();
  // Of the identities 10 to 39 the odd ones are allowed and the even ones blocked, 15 in each
  // list.
  for (std::uint8_t i = 10; i < 40; ++i) (i % 2 ? c.allowed_visitors : c.blocked_visitors).push_back(test_id(i));
  auto state = build_host_state(c);
  ASSERT_TRUE(state);
  auto snap = access_lists_snapshot(*state);
  ASSERT_EQ(snap.allowed.size(), 15u);
  ASSERT_EQ(snap.blocked.size(), 15u);
  // The order is that of the printed text, not of the raw bytes. The comparison is strict, so a
  // repeated identity fails too.
  auto text_sorted = [](const std::vector<vesk::EndpointId>& ids) {
    for (std::size_t i = 1; i < ids.size(); ++i) {
      if (!(ids[i - 1].to_string() < ids[i].to_string())) return false;
    }
    return true;
  };
  EXPECT_TRUE(text_sorted(snap.allowed));
  EXPECT_TRUE(text_sorted(snap.blocked));
}

TEST(HostState, BuildHostServiceChecksInOrder) {
  // A bad password is reported before a bad name.
  auto r = build_host_service("bad name", ServiceProtocol::Tcp, 1, 1, std::string("a\x01"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "服务密码必须为 1..=256 字节，且不能包含控制字符");
  // Name and port are both wrong here and the name is reported, which makes the order password,
  // name, port.
  r = build_host_service("bad name", ServiceProtocol::Tcp, 0, 1, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "服务名必须非空、不超过 96 字节，且不能包含空白、控制字符或 '='");
  // A zero in the second port is refused just like one in the first.
  r = build_host_service("web", ServiceProtocol::Tcp, 80, 0, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "服务 web 的端口不能为 0");
  r = build_host_service("web", ServiceProtocol::Both, 80, 8080, std::string("secret"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->descriptor, (protocol::ServiceDescriptor{"web", ServiceProtocol::Both, 80, 8080, true}));
  EXPECT_EQ(*r->password, "secret");
  // Turning the service back into a configuration entry must lose nothing, the password included.
  EXPECT_EQ(host_service_to_config(*r), (config::ServiceConfig{"web", ServiceProtocol::Both, 80, 8080, "secret"}));
  r = build_host_service("web", ServiceProtocol::Udp, 80, 81, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->descriptor.requires_password);
  EXPECT_FALSE(host_service_to_config(*r).password);
}

// Fills the structure directly instead of through build_host_service, so that tests can hand
// add_service a bad name or a zero port. Both ports are equal and a null password means none is
// set.
HostService plain(std::string name, std::uint16_t port = 1, ServiceProtocol p = ServiceProtocol::Tcp) {
  return HostService{protocol::ServiceDescriptor{std::move(name), p, port, port, false}, nullptr};
}

TEST(HostState, AddServiceLimitsAndNames) {
  HostServiceList list;
  // Names s0 to s62 leave one free place below the limit of 64, which S0 then takes.
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(add_service(list, plain("s" + std::to_string(i))));
  // Letter case makes another name.
  auto added = add_service(list, plain("S0"));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->name, "S0");
  ASSERT_EQ(list.size(), 64u);
  // Full: a bad name and a zero port are still reported first, the limit before a repeated name.
  EXPECT_EQ(add_service(list, plain("a b")).error().message(),
            "服务名必须非空、不超过 96 字节，且不能包含空白、控制字符或 '='");
  EXPECT_EQ(add_service(list, plain("zero", 0)).error().message(), "服务 zero 的端口不能为 0");
  // s1 is already in the list, so both refusals would apply, and the limit is the one reported.
  EXPECT_EQ(add_service(list, plain("s1")).error().message(), "房主服务数量已达到上限 64");
  // None of the three refused calls may have changed the list.
  EXPECT_EQ(list.size(), 64u);

  HostServiceList small;
  ASSERT_TRUE(add_service(small, plain("web", 80, ServiceProtocol::Tcp)));
  EXPECT_EQ(add_service(small, plain("web", 81)).error().message(), "服务已存在: web");
  // One port for a TCP and a UDP service is fine.
  EXPECT_TRUE(add_service(small, plain("web-udp", 80, ServiceProtocol::Udp)));
}

TEST(HostState, RemoveServiceKeepsOrder) {
  HostServiceList list{plain("a"), plain("b"), plain("c")};
  auto removed = remove_service(list, "b");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->name, "b");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].descriptor.name, "a");
  EXPECT_EQ(list[1].descriptor.name, "c");
  auto missing = remove_service(list, "B");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "服务不存在: B");
  EXPECT_EQ(list.size(), 2u);
}

TEST(HostState, LookupReturnsACopy) {
  auto targets = new_connection_targets(boost::asio::ip::make_address("127.0.0.1"));
  EXPECT_FALSE(lookup_authorized_port(targets.authorized_ports, 80));
  // The two flags are TCP first, then UDP: this entry accepts TCP and refuses UDP.
  targets.authorized_ports->write([](AuthorizedPortMap& m) { m[80] = AuthorizedPort{{"web"}, true, false}; });
  auto copy = targets;
  auto found = lookup_authorized_port(copy.authorized_ports, 80);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (AuthorizedPort{{"web"}, true, false}));
}

TEST(HostState, ClosedMarkIsSeenByLaterSubscribers) {
  util::TrySemaphore permits(1024);
  auto ctx = new_host_udp_context(std::chrono::seconds(5), permits);
  EXPECT_FALSE(*ctx.closed->borrow());
  // With no receiver at the time of the mark, the value has to be stored in the channel itself, or
  // a later subscriber would miss the closing.
  EXPECT_EQ(ctx.closed->receiver_count(), 0u);
  mark_connection_closed(ctx);
  auto late = ctx.closed->subscribe();
  EXPECT_TRUE(late.current());
  HostUdpContext copy = ctx;
  EXPECT_TRUE(*copy.closed->borrow());
}

TEST(HostState, ElapsedMillis) {
  const auto now = std::chrono::steady_clock::now();
  // A time in the future gives 0 instead of a negative span wrapped into a huge unsigned number.
  EXPECT_EQ(elapsed_millis(now + std::chrono::seconds(5)), 0u);
  // 1999 microseconds round down to 1 millisecond. The upper bound is loose because the clock
  // moves on between taking the time and the call.
  const auto ms = elapsed_millis(now - std::chrono::microseconds(1999));
  EXPECT_GE(ms, 1u);
  EXPECT_LT(ms, 1000u);
  EXPECT_GE(elapsed_millis(now - std::chrono::hours(1)), 3600u * 1000u);
}

}  // namespace
}  // namespace quillet::peer
