// Authorisation of a visitor's services and the control service that answers its requests.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_peer.hpp"
#include "peer/host_control.hpp"
#include "peer/host_registry.hpp"

namespace quillet::peer {
namespace {

using hostfakes::FakeConn;
using hostfakes::PipeReader;
using hostfakes::PipeState;
using hostfakes::PipeWriter;
using hostfakes::test_id;
using protocol::ServiceCredential;
using protocol::ServiceDescriptor;
using protocol::ServiceProtocol;
using protocol::TunnelControlRequest;
using protocol::TunnelControlResponse;

HostService service(std::string name, std::uint16_t port, ServiceProtocol p = ServiceProtocol::Tcp,
                    std::optional<std::string> password = std::nullopt) {
  HostService s;
  s.descriptor = ServiceDescriptor{std::move(name), p, port, static_cast<std::uint16_t>(port + 1), password.has_value()};
  if (password) s.password = std::make_shared<const std::string>(*password);
  return s;
}

HostState state_with(HostServiceList services) {
  auto state = build_host_state(config::default_host_config());
  EXPECT_TRUE(state);
  replace_services(*state, std::move(services));
  return *state;
}

struct Authz {
  AuthorizedPorts ports = std::make_shared<RwLocked<AuthorizedPortMap>>();
  AuthorizedServices names = std::make_shared<RwLocked<std::set<std::string>>>();
  std::set<std::string> held() const { return names->read([](const auto& s) { return s; }); }
  AuthorizedPortMap map() const { return ports->read([](const auto& m) { return m; }); }
};

std::vector<ServiceCredential> creds(std::initializer_list<std::pair<const char*, std::string>> list) {
  std::vector<ServiceCredential> out;
  for (const auto& [n, p] : list) out.push_back(ServiceCredential{n, p});
  return out;
}

TEST(Authorization, CountLimit) {
  HostServiceList list;
  std::vector<ServiceCredential> all;
  for (int i = 0; i < 64; ++i) {
    list.push_back(service("s" + std::to_string(i), static_cast<std::uint16_t>(1000 + i)));
    all.push_back(ServiceCredential{"s" + std::to_string(i), ""});
  }
  auto state = state_with(list);
  Authz a;
  auto ok = authorize_visitor_services(state, all, a.ports, a.names);
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_EQ(ok->size(), 64u);
  EXPECT_EQ(a.held().size(), 64u);
  // 65 are refused before any name is looked at.
  all.push_back(ServiceCredential{"not offered", ""});
  auto refused = authorize_visitor_services(state, all, a.ports, a.names);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "授权服务数量不能超过 64");
  EXPECT_EQ(a.held().size(), 64u);
}

TEST(Authorization, RefusalTable) {
  auto state = state_with({service("web", 80, ServiceProtocol::Tcp, "secret"), service("open", 90)});
  struct Case {
    std::vector<ServiceCredential> request;
    std::string full_error;
  };
  const std::string long_pw(257, 'x');
  const std::vector<Case> cases = {
      {creds({{"web", "secret"}, {"web", "secret"}}), "授权请求包含重复服务: web"},
      {creds({{"nope", ""}, {"open", ""}, {"open", ""}}), "房主没有提供所选服务: nope"},
      {creds({{"Web", "secret"}}), "房主没有提供所选服务: Web"},
      {creds({{"web", "secre"}}), "服务 web 密码无效"},
      {creds({{"web", "secret!"}}), "服务 web 密码无效"},
      {creds({{"web", ""}}), "服务 web 密码无效"},
      {creds({{"web", "secre\x01"}}), "服务 web 密码无效"},
      {creds({{"open", long_pw}}), "服务 open 的密码格式非法: 服务密码必须为 1..=256 字节，且不能包含控制字符"},
      {creds({{"open", "tab\there"}}), "服务 open 的密码格式非法: 服务密码必须为 1..=256 字节，且不能包含控制字符"},
      {creds({{"open", "\xc2\x85"}}), "服务 open 的密码格式非法: 服务密码必须为 1..=256 字节，且不能包含控制字符"},
      // The first failure decides, even when a later one would fail differently.
      {creds({{"open", ""}, {"web", "bad"}, {"nope", ""}}), "服务 web 密码无效"},
  };
  for (const auto& c : cases) {
    Authz a;
    a.names->write([](auto& s) { s.insert("before"); });
    auto r = authorize_visitor_services(state, c.request, a.ports, a.names);
    ASSERT_FALSE(r) << c.full_error;
    EXPECT_EQ(r.error().full(), c.full_error);
    EXPECT_EQ(a.held(), std::set<std::string>{"before"}) << "a refusal changes nothing";
  }
}

TEST(Authorization, AcceptedPasswords) {
  auto state = state_with({service("web", 80, ServiceProtocol::Tcp, "secret"), service("open", 90)});
  for (const auto& request : {creds({{"web", "secret"}}), creds({{"open", ""}}), creds({{"open", "any thing"}}),
                              creds({{"open", std::string(256, 'y')}})}) {
    Authz a;
    auto r = authorize_visitor_services(state, request, a.ports, a.names);
    EXPECT_TRUE(r) << r.error().full();
  }
}

TEST(Authorization, SharedPortsMergeAndOrderFollowsTheRequest) {
  auto state = state_with({service("web", 80, ServiceProtocol::Tcp), service("dns", 80, ServiceProtocol::Udp),
                           service("game", 7000, ServiceProtocol::Both)});
  Authz a;
  auto r = authorize_visitor_services(state, creds({{"web", ""}, {"game", ""}, {"dns", ""}}), a.ports, a.names);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].name, "web");
  EXPECT_EQ((*r)[1].name, "game");
  EXPECT_EQ((*r)[2].name, "dns");
  auto map = a.map();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[80], (AuthorizedPort{{"dns", "web"}, true, true}));
  EXPECT_EQ(map[7000], (AuthorizedPort{{"game"}, true, true}));
  EXPECT_EQ(a.held(), (std::set<std::string>{"dns", "game", "web"}));

  // A narrower request replaces; a refused one keeps what was there; an empty one clears.
  ASSERT_TRUE(authorize_visitor_services(state, creds({{"dns", ""}}), a.ports, a.names));
  EXPECT_EQ(a.map().size(), 1u);
  EXPECT_EQ(a.map()[80], (AuthorizedPort{{"dns"}, false, true}));
  EXPECT_FALSE(authorize_visitor_services(state, creds({{"web", ""}, {"zzz", ""}}), a.ports, a.names));
  EXPECT_EQ(a.held(), std::set<std::string>{"dns"});
  auto empty = authorize_visitor_services(state, {}, a.ports, a.names);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(a.map().empty());
  EXPECT_TRUE(a.held().empty());
}

TEST(Authorization, PasswordComparison) {
  EXPECT_TRUE(detail::passwords_equal("abc", "abc"));
  EXPECT_FALSE(detail::passwords_equal("abc", "abd"));
  EXPECT_FALSE(detail::passwords_equal("abc", "ab"));
  EXPECT_FALSE(detail::passwords_equal("abc", "abcd"));
  EXPECT_FALSE(detail::passwords_equal("abc", std::string_view("abc\0", 4)));
  EXPECT_TRUE(detail::passwords_equal("", ""));
}

// A console `remove` that runs while an authorisation is between its checks and its installation must wait for
// it, and then find the connection's new names and evict it.
TEST(Authorization, ServicesLockIsHeldUntilBothSetsAreReplaced) {
  auto state = state_with({service("web", 80), service("dns", 53, ServiceProtocol::Udp)});
  auto conn = std::make_shared<FakeConn>(test_id(1));
  auto reg = register_connection(state.connections, test_id(1), peer_connection_handle(conn));
  Authz a;
  a.names = reg.authorized_services;

  std::future<std::size_t> removal;
  bool removal_finished_early = false;
  auto hook = [&] {
    removal = std::async(std::launch::async, [&] {
      HostServiceList copy = services_snapshot(state);
      EXPECT_TRUE(remove_service(copy, "web"));
      replace_services(state, std::move(copy));
      return kick_by_service(state.connections, "web");
    });
    removal_finished_early = removal.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
  };
  auto r = detail::authorize_visitor_services_with(state, creds({{"web", ""}}), a.ports, a.names, hook);
  ASSERT_TRUE(r);
  EXPECT_FALSE(removal_finished_early) << "the removal did not wait for the authorisation";
  EXPECT_EQ(removal.get(), 1u);
  EXPECT_EQ(conn->close_text(), "service access revoked by host");
}

TEST(ControlHelpers, DebugList) {
  EXPECT_EQ(detail::debug_list({}), "[]");
  EXPECT_EQ(detail::debug_list({"web", "a\"b", "c\\d"}), "[\"web\", \"a\\\"b\", \"c\\\\d\"]");
}

// ---- The control service over in-memory streams ----

class ControlService : public ::testing::Test {
 protected:
  void SetUp() override {
    HostTimings t;
    t.first_request = std::chrono::milliseconds(300);
    set_host_timings_for_tests(t);
  }
  void TearDown() override { set_host_timings_for_tests(HostTimings{}); }

  boost::asio::io_context ctx;
  hostfakes::LogCapture logs;
  HostState state = state_with({service("web", 80, ServiceProtocol::Tcp, "secret"), service("dns", 53,
                                                                                              ServiceProtocol::Udp)});
  std::shared_ptr<FakeConn> conn = std::make_shared<FakeConn>(test_id(4));
  Authz authz;
  std::shared_ptr<PipeState> up = std::make_shared<PipeState>();    // visitor -> host
  std::shared_ptr<PipeState> down = std::make_shared<PipeState>();  // host -> visitor
  PipeWriter visitor_send{up};
  PipeReader visitor_recv{down};
  std::optional<util::Result<void>> outcome;

  void start() {
    boost::asio::co_spawn(ctx,
                          [this]() -> boost::asio::awaitable<void> {
                            outcome = co_await serve_control_stream(PipeWriter(down), PipeReader(up), state, conn,
                                                                    authz.ports, authz.names);
                          },
                          boost::asio::detached);
  }

  TunnelControlResponse exchange(const TunnelControlRequest& request) {
    return quillet::test::run(ctx, [this, request]() -> boost::asio::awaitable<TunnelControlResponse> {
      auto w = co_await protocol::write_control_frame(visitor_send, request);
      EXPECT_TRUE(w);
      auto r = co_await protocol::read_control_frame<TunnelControlResponse>(visitor_recv);
      EXPECT_TRUE(r) << (r ? "" : r.error().full());
      if (!r || !*r) co_return TunnelControlResponse{};
      co_return std::move(**r);
    }());
  }

  util::Result<void> finish_outcome() {
    EXPECT_TRUE(hostfakes::run_until(ctx, [&] { return outcome.has_value(); }));
    return outcome.value_or(util::Error("still running"));
  }
};

TEST_F(ControlService, ListAuthorizeList) {
  start();
  auto first = exchange(TunnelControlRequest::list_services());
  EXPECT_TRUE(first.ok);
  EXPECT_FALSE(first.message);
  EXPECT_EQ(first.services, service_descriptors(state));
  auto auth = exchange(TunnelControlRequest::authorize_services(creds({{"dns", ""}, {"web", "secret"}})));
  EXPECT_TRUE(auth.ok);
  ASSERT_EQ(auth.services.size(), 2u);
  EXPECT_EQ(auth.services[0].name, "dns");
  EXPECT_EQ(authz.held(), (std::set<std::string>{"dns", "web"}));
  auto again = exchange(TunnelControlRequest::list_services());
  EXPECT_EQ(again.services.size(), 2u);
  EXPECT_EQ(authz.held().size(), 2u) << "a list changes no authorisation";
  auto lines = logs.matching("访客服务授权已更新");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("services=[\"dns\", \"web\"]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("visitor=" + test_id(4).to_string()), std::string::npos);

  visitor_send.end();
  auto r = finish_outcome();
  EXPECT_TRUE(r) << r.error().full();
}

TEST_F(ControlService, RefusalSendsTheTopMessageAndKeepsServing) {
  start();
  ASSERT_TRUE(exchange(TunnelControlRequest::authorize_services(creds({{"dns", ""}}))).ok);
  auto refused = exchange(TunnelControlRequest::authorize_services(creds({{"dns", "\x01"}})));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, std::optional<std::string>("服务 dns 的密码格式非法"));
  EXPECT_TRUE(refused.services.empty());
  EXPECT_EQ(authz.held(), std::set<std::string>{"dns"});
  auto wrong = exchange(TunnelControlRequest::authorize_services(creds({{"web", "nope"}})));
  EXPECT_EQ(wrong.message, std::optional<std::string>("服务 web 密码无效"));
  auto empty = exchange(TunnelControlRequest::authorize_services({}));
  EXPECT_TRUE(empty.ok);
  EXPECT_TRUE(authz.held().empty());
  auto lines = logs.matching("访客服务授权已更新");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("services=[]"), std::string::npos);
}

TEST_F(ControlService, AVisitorThatEndsItsSideAfterARequestGetsTheAnswerAndACleanEnd) {
  start();
  quillet::test::run(ctx, [this]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await protocol::write_control_frame(visitor_send, TunnelControlRequest::list_services()));
  }());
  visitor_send.end();
  auto r = finish_outcome();
  EXPECT_TRUE(r) << r.error().full();
  auto answer = quillet::test::run(ctx, [this]() -> boost::asio::awaitable<bool> {
    auto got = co_await protocol::read_control_frame<TunnelControlResponse>(visitor_recv);
    co_return got && *got && (*got)->ok;
  }());
  EXPECT_TRUE(answer);
  std::lock_guard lock(down->mu);
  EXPECT_TRUE(down->fin) << "the host's side is finished, not dropped";
  EXPECT_FALSE(down->error) << *down->error;
}

TEST_F(ControlService, StreamEndedBeforeAnyRequest) {
  start();
  visitor_send.end();
  auto r = finish_outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "访客未发送控制请求");
}

TEST_F(ControlService, FirstRequestTimeLimit) {
  start();
  visitor_send.put(std::string("\x00\x00", 2));  // half a length prefix, then silence
  auto r = finish_outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "等待访客首个控制请求超时");
}

TEST_F(ControlService, LaterRequestsHaveNoTimeLimit) {
  start();
  ASSERT_TRUE(exchange(TunnelControlRequest::list_services()).ok);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ctx.poll();
  EXPECT_FALSE(outcome.has_value());
  EXPECT_TRUE(exchange(TunnelControlRequest::list_services()).ok);
}

TEST_F(ControlService, BadFramesEndTheService) {
  struct Case {
    std::string bytes;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {std::string("\x00\x00\x00\x00", 4), "读取控制请求失败: 非法控制帧长度: 0"},
      {std::string("\x00\x01\x00\x01", 4), "读取控制请求失败: 非法控制帧长度: 65537"},
      {std::string("\x00\x00\x00\x05hello", 9), "读取控制请求失败: 反序列化控制消息失败"},
      {std::string("\x00\x00\x00\x20", 4) + "{\"operation\":\"list_services\"}x", "读取控制请求失败: 控制帧正文被截断"},
  };
  for (const auto& c : cases) {
    auto up2 = std::make_shared<PipeState>();
    auto down2 = std::make_shared<PipeState>();
    std::optional<util::Result<void>> result;
    boost::asio::co_spawn(ctx,
                          [&]() -> boost::asio::awaitable<void> {
                            result = co_await serve_control_stream(PipeWriter(down2), PipeReader(up2), state, conn,
                                                                   authz.ports, authz.names);
                          },
                          boost::asio::detached);
    PipeWriter w(up2);
    w.put(c.bytes);
    w.end();
    ASSERT_TRUE(hostfakes::run_until(ctx, [&] { return result.has_value(); }));
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().full().rfind(c.prefix, 0), 0u) << result->error().full();
  }
  EXPECT_FALSE(conn->is_closed());
}

TEST_F(ControlService, FailedResponseWriteEndsTheService) {
  start();
  {
    PipeReader gone(std::move(visitor_recv));
  }  // the visitor stops reading its side
  quillet::test::run(ctx, [this]() -> boost::asio::awaitable<void> {
    auto request = TunnelControlRequest::authorize_services(creds({{"dns", ""}}));
    auto written = co_await protocol::write_control_frame(visitor_send, request);
    EXPECT_TRUE(written);
  }());
  auto r = finish_outcome();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "发送控制响应失败");
  // Installed and logged before the answer was written.
  EXPECT_EQ(authz.held(), std::set<std::string>{"dns"});
  EXPECT_EQ(logs.matching("访客服务授权已更新").size(), 1u);
}


// A wrong password is logged without the password, and once the service's budget is spent its refusals wait for
// their turn, on every connection; a right password is answered at once meanwhile.
TEST_F(ControlService, WrongPasswordsAreLoggedAndSlowedWhileTheRightOneAnswers) {
  state.password_guard = std::make_shared<PasswordGuard>(PasswordGuardRule{2, std::chrono::hours(1), std::chrono::hours(1),
                                                                           20, std::chrono::seconds(60)});
  start();
  for (int i = 0; i < 2; ++i) {
    auto wrong = exchange(TunnelControlRequest::authorize_services(creds({{"dns", ""}, {"web", "guess-1"}})));
    EXPECT_EQ(wrong.message, std::optional<std::string>("服务 web 密码无效"));
  }
  auto lines = logs.matching("访客服务密码错误，拒绝授权");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("visitor=" + test_id(4).to_string()), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("service=web"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("guess-1"), std::string::npos) << "never the password";
  EXPECT_TRUE(logs.matching("服务 dns").empty()) << "other refusals and services are not logged";

  // The third refusal waits its turn: no answer comes while the io_context runs.
  quillet::test::run(ctx, [this]() -> boost::asio::awaitable<void> {
    const auto request = TunnelControlRequest::authorize_services(creds({{"web", "guess-3"}}));
    EXPECT_TRUE(co_await protocol::write_control_frame(visitor_send, request));
  }());
  hostfakes::run_until(ctx, [] { return false; }, std::chrono::milliseconds(200));
  {
    std::lock_guard lock(down->mu);
    EXPECT_TRUE(down->data.empty()) << "the refusal is held back";
  }

  // Another connection: the right password answers at once, a wrong one waits behind the first.
  auto up2 = std::make_shared<PipeState>();
  auto down2 = std::make_shared<PipeState>();
  Authz other;
  boost::asio::co_spawn(ctx,
                        serve_control_stream(PipeWriter(down2), PipeReader(up2), state,
                                             std::make_shared<FakeConn>(test_id(5)), other.ports, other.names),
                        boost::asio::detached);
  PipeWriter send2(up2);
  PipeReader recv2(down2);
  auto ask2 = [&](std::string password) {
    return quillet::test::run(ctx, [&, password]() -> boost::asio::awaitable<std::optional<TunnelControlResponse>> {
      const auto request = TunnelControlRequest::authorize_services(creds({{"web", password}}));
      EXPECT_TRUE(co_await protocol::write_control_frame(send2, request));
      auto r = co_await protocol::read_control_frame<TunnelControlResponse>(recv2);
      if (!r || !*r) co_return std::nullopt;
      co_return std::move(**r);
    }());
  };
  auto right = ask2("secret");
  ASSERT_TRUE(right);
  EXPECT_TRUE(right->ok);
  EXPECT_EQ(other.held(), std::set<std::string>{"web"});
  quillet::test::run(ctx, [&]() -> boost::asio::awaitable<void> {
    const auto request = TunnelControlRequest::authorize_services(creds({{"web", "guess-4"}}));
    EXPECT_TRUE(co_await protocol::write_control_frame(send2, request));
  }());
  hostfakes::run_until(ctx, [] { return false; }, std::chrono::milliseconds(100));
  std::lock_guard lock(down2->mu);
  EXPECT_EQ(down2->data.size(), 0u) << "the budget is the service's, not the connection's";
}

}  // namespace
}  // namespace quillet::peer
