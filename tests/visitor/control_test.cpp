/*
 * Drives the visitor's connection code against an in-memory host and checks results, error texts,
 * stored credentials and the fate of the connection. A test usually scripts the host or the
 * current link first, runs one coroutine to its end on `io`, then reads what the host, the dialer,
 * the session and the logs recorded. Two kinds of failure are kept apart throughout: an answer
 * that arrives whole but is refused or invalid leaves the connection in place, while a broken
 * exchange makes it unusable. The later tests cover opening streams and sending UDP packets, where
 * a failure may lead to a second attempt on a new connection.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "connections/control.hpp"
#include "connections/host_send.hpp"
#include "protocol/json.hpp"
#include "util/task.hpp"
#include "util/timeout.hpp"
#include "visitor/session_fixture.hpp"

namespace {

using namespace visitor_test;
namespace util = quillet::util;
namespace protocol = quillet::protocol;
using protocol::ServiceCredential;
using protocol::TunnelControlResponse;

// Writes the number most significant byte first, as the control frame's length prefix needs: 65537
// becomes the bytes 00 01 00 01. The casts keep the low eight bits of each shifted value.
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
// The prefix counts the body alone, not its own four bytes. Tests that need a wrong length call
// be32 directly instead.
std::string frame(std::string_view body) { return be32(static_cast<std::uint32_t>(body.size())) + std::string(body); }
// Dereferences the serialised text without a check, so it is only for responses that can be turned
// into JSON.
std::string response_frame(const TunnelControlResponse& r) { return frame(*protocol::json::to_json(r)); }

class ControlTest : public SessionFixture {
 protected:
  // Goes through the session, so it dials when there is no current connection and reuses the one
  // that is there.
  util::Result<std::vector<protocol::ServiceDescriptor>> fetch() {
    return run(io, conn::fetch_service_catalog(session, host_id()));
  }
  util::Result<void> authorize(std::vector<ServiceCredential> credentials) {
    return run(io, conn::authorize_selected_services(session, std::move(credentials)));
  }
  // Answers every list request with these raw bytes.
  void answer_lists_with(std::string raw) {
    // The host holds a single override, so this replaces one set by answer_authorizations_with,
    // and the other way round. Returning nullopt leaves the other kinds of request to the host's
    // standard answer.
    host->set_override([raw](const protocol::TunnelControlRequest& r) -> std::optional<std::string> {
      if (r.is_list_services()) return raw;
      return std::nullopt;
    });
  }
  void answer_authorizations_with(std::string raw) {
    // List requests still get the standard answer. The bytes are captured by value because the
    // host calls the function long after this method has returned.
    host->set_override([raw](const protocol::TunnelControlRequest& r) -> std::optional<std::string> {
      if (r.authorize()) return raw;
      return std::nullopt;
    });
  }
};

TEST_F(ControlTest, TheCatalogueComesInTheHostsOrder) {
  auto catalogue = fetch();
  ASSERT_TRUE(catalogue.ok()) << catalogue.error().full();
  ASSERT_EQ(catalogue->size(), 3u);
  EXPECT_EQ((*catalogue)[0].name, "web");
  EXPECT_EQ((*catalogue)[2].name, "dns");
  // The middle entry is the one with a password, so its flag also shows that the order was kept.
  EXPECT_TRUE((*catalogue)[1].requires_password);
  // The second fetch must ask the host again: a catalogue remembered from the first would still
  // have three entries.
  host->set_services({});
  auto empty = fetch();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty()) << "an empty catalogue is a catalogue";
  EXPECT_EQ(dialer->attempts.load(), 1) << "the connection was reused";
}

// Answers that are judged, not failed exchanges: the connection stays.
TEST_F(ControlTest, RefusalsAndInvalidCataloguesKeepTheConnection) {
  // One more than the limit of 64. Names and ports differ from entry to entry and no port is 0, so
  // the count is the only thing that can be rejected.
  std::vector<protocol::ServiceDescriptor> sixty_five;
  for (int i = 0; i < 65; ++i) sixty_five.push_back(service(fmt::format("s{}", i), ServiceProtocol::Tcp, 1000 + i, 2000 + i));
  struct Case {
    std::string raw;
    std::string error;
  };
  // In the first three the host says no, and its reason is appended to the prefix; an absent
  // reason is replaced by a default text. In the others the host says yes, but the list breaks a
  // rule: count, unique names, non-zero ports or allowed characters in a name. The duplicate pair
  // differs in protocol and ports, which shows that the name alone must be unique.
  const std::vector<Case> cases = {
      {response_frame({false, std::string(""), {}}), "房主拒绝提供目录: "},
      {response_frame({false, std::nullopt, {}}), "房主拒绝提供目录: 未知错误"},
      {response_frame({false, std::string("busy"), {}}), "房主拒绝提供目录: busy"},
      {response_frame(TunnelControlResponse::success(sixty_five)), "房主返回的服务列表非法: 服务数量不能超过 64"},
      {response_frame(TunnelControlResponse::success({service("a", ServiceProtocol::Tcp, 1, 2),
                                                      service("a", ServiceProtocol::Udp, 3, 4)})),
       "房主返回的服务列表非法: 存在重复服务名: a"},
      {response_frame(TunnelControlResponse::success({service("a", ServiceProtocol::Tcp, 0, 2)})),
       "房主返回的服务列表非法: 服务 a 的端口不能为 0"},
      {response_frame(TunnelControlResponse::success({service("bad name", ServiceProtocol::Tcp, 1, 2)})),
       "房主返回的服务列表非法: 服务名必须非空、不超过 96 字节，且不能包含空白、控制字符或 '='"},
  };
  // Connecting up front gives a pointer to compare with after each case. An equal pointer proves
  // that the same connection was kept, not that an equivalent one was dialled.
  auto first = connect();
  for (const auto& c : cases) {
    answer_lists_with(c.raw);
    auto r = fetch();
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().full(), c.error);
    EXPECT_EQ(conn::current_connection(session), first) << c.error;
  }
}

// Garbage from a hostile host is an exchange failure: the connection is retired.
TEST_F(ControlTest, GarbageFramesRetireTheConnection) {
  struct Case {
    std::string raw;
    std::string error;
  };
  // The lengths 0 and 65537 lie just outside the accepted range, and they are sent without a body
  // because the prefix alone must be enough to reject them. The framed cases have a correct
  // length, so they get as far as the JSON parser. The word "close" is not sent: it tells the fake
  // host to finish the control stream.
  const std::vector<Case> cases = {
      {be32(0), "房主控制请求失败: 读取控制响应失败: 非法控制帧长度: 0"},
      {be32(65537), "房主控制请求失败: 读取控制响应失败: 非法控制帧长度: 65537"},
      {frame("not json"), "房主控制请求失败: 读取控制响应失败: 反序列化控制消息失败"},
      {frame(R"({"message":null})"), "房主控制请求失败: 读取控制响应失败: 反序列化控制消息失败: missing field `ok`"},
      {frame(R"({"ok":true,"services":null})"), "房主控制请求失败: 读取控制响应失败: 反序列化控制消息失败"},
      {"close", "房主控制请求失败: 房主关闭了控制流"},
  };
  for (const auto& c : cases) {
    answer_lists_with(c.raw);
    // Each case starts without a current connection, since the one before retired it. The fetch
    // therefore dials exactly once, and the failure itself does not trigger another dial.
    auto before = dialer->attempts.load();
    auto r = fetch();
    ASSERT_FALSE(r.ok()) << c.error;
    // Compares only the beginning, because the parser may add its own detail after the expected
    // text.
    EXPECT_EQ(r.error().full().substr(0, c.error.size()), c.error);
    EXPECT_EQ(conn::current_connection(session), nullptr) << c.error;
    EXPECT_EQ(close_reason_of(dialer->last_link()), "connection invalidated");
    EXPECT_EQ(dialer->attempts.load(), before + 1);
  }
}

// 65536 is the last accepted length; the garbage frame test covers 65537.
TEST_F(ControlTest, AFrameOfTheLargestLengthIsRead) {
  // Pad a valid answer with white space up to exactly 65536 bytes.
  std::string body = *protocol::json::to_json(TunnelControlResponse::success({service("a", ServiceProtocol::Tcp, 1, 2)}));
  // JSON allows white space after the value, so the padding changes the length but not the
  // meaning. The one-service body is far shorter than 65536 bytes, so resize only adds and never
  // cuts.
  body.resize(65536, ' ');
  answer_lists_with(frame(body));
  auto r = fetch();
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->size(), 1u);
}

TEST_F(ControlTest, AuthorisationStoresTheListAndFlagsTheConnection) {
  // No connection exists yet, so this call also dials. The flag checked below therefore belongs to
  // a connection made by the authorisation itself.
  auto ok = authorize({{"web", ""}, {"db", "secret"}});
  ASSERT_TRUE(ok.ok()) << ok.error().full();
  auto c = conn::current_connection(session);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->authorized.load());
  EXPECT_EQ(*conn::authorized_credentials(session), (std::vector<ServiceCredential>{{"web", ""}, {"db", "secret"}}));
  auto sent = host->authorizations();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (std::vector<ServiceCredential>{{"web", ""}, {"db", "secret"}}));
}

TEST_F(ControlTest, AuthorisationAnswersAreJudged) {
  struct Case {
    std::vector<ServiceCredential> sent;
    std::string raw;
    std::string error;
  };
  const auto one = TunnelControlResponse::success({service("web", ServiceProtocol::Tcp, 8080, 18080)});
  std::vector<protocol::ServiceDescriptor> many;
  for (int i = 0; i < 65; ++i) many.push_back(service(fmt::format("s{}", i), ServiceProtocol::Tcp, 1000 + i, 2000 + i));
  // The first two are refusals by the host, without and with a reason. The others are acceptances
  // that do not fit the request: services granted when none were asked for, none granted when one
  // was asked for, and more than 64. An empty catalogue is valid, but an empty grant for a
  // non-empty selection is not.
  const std::vector<Case> cases = {
      {{{"db", "wrong"}}, response_frame({false, std::nullopt, {}}), "房主拒绝所选服务: 服务密码无效"},
      {{{"db", "wrong"}}, response_frame({false, std::string("服务 db 密码无效"), {}}), "房主拒绝所选服务: 服务 db 密码无效"},
      {{}, response_frame(one), "房主在未授权服务时返回了非空服务列表"},
      {{{"web", ""}}, response_frame(TunnelControlResponse::success({})), "房主返回的授权服务列表非法: 服务数量必须为 1..=64"},
      {{{"web", ""}}, response_frame(TunnelControlResponse::success(many)), "房主返回的授权服务列表非法: 服务数量不能超过 64"},
  };
  // Puts a known list in place, so that the check after each case can tell an untouched list from
  // one overwritten with the credentials just sent.
  store_authorized_credentials(session, {{"web", ""}});
  for (const auto& c : cases) {
    answer_authorizations_with(c.raw);
    auto r = authorize(c.sent);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().full(), c.error);
    // Nothing changes on a judged failure.
    auto current = conn::current_connection(session);
    ASSERT_TRUE(current) << c.error;
    EXPECT_FALSE(current->authorized.load());
    EXPECT_EQ(*conn::authorized_credentials(session), (std::vector<ServiceCredential>{{"web", ""}}));
  }
}

TEST_F(ControlTest, AnEmptyAuthorisationClearsTheStoredListAndLeavesNothingToResend) {
  ASSERT_TRUE(authorize({{"web", ""}}).ok());
  ASSERT_TRUE(authorize({}).ok());
  EXPECT_TRUE(conn::authorized_credentials(session)->empty());
  // The old connection may not serve here: the check needs a connection that has yet to be
  // authorised, so that ensure_authorized has to look at the stored list and finds it empty.
  conn::invalidate_connection(session, conn::current_connection(session));
  auto fresh = connect();
  auto r = run(io, conn::ensure_authorized(session, fresh));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "当前连接尚未授权任何服务");
  EXPECT_TRUE(fresh->active.load()) << "ensure_authorized never retires";
}

// Counts the requests seen by the host: one from the first authorisation and one more for the new
// connection, however many callers ask for it at the same time.
TEST_F(ControlTest, EnsureAuthorizedSendsOnceForManyCallersAndNothingWhenAuthorised) {
  ASSERT_TRUE(authorize({{"web", ""}}).ok());
  conn::invalidate_connection(session, conn::current_connection(session));
  auto fresh = connect();
  // Holds the answer back, so that all three callers overlap while the one request is still in
  // flight.
  host->set_override([](const protocol::TunnelControlRequest& r) -> std::optional<std::string> {
    if (r.authorize()) return std::string("gate");
    return std::nullopt;
  });
  std::vector<util::AbortableTask> tasks;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 3; ++i) {
    // The tasks refer to the local variables, which must outlive them; the session is captured as
    // a copy.
    tasks.push_back(util::AbortableTask::spawn(io.get_executor(), [&, s = session]() -> asio::awaitable<void> {
      auto r = co_await conn::ensure_authorized(s, fresh);
      if (r) ++succeeded;
    }));
  }
  ASSERT_TRUE(run_until(io, [&] { return host->authorizations().size() == 2; }));
  // Gives the other two callers time to send a request of their own, if they were going to, before
  // the count is read again.
  run_for(io, std::chrono::milliseconds(30));
  EXPECT_EQ(host->authorizations().size(), 2u) << "the waiting callers sent nothing";
  // One opening is enough, because one request is waiting at the gate. A second request would stay
  // blocked there and `succeeded` would not reach 3.
  host->open_gate();
  ASSERT_TRUE(run_until(io, [&] { return succeeded.load() == 3; }));
  EXPECT_EQ(host->authorizations().size(), 2u);
  // The override is still in place, so a request sent now would wait at the closed gate. The call
  // can return only because the connection is already marked as authorised.
  ASSERT_TRUE(run(io, conn::ensure_authorized(session, fresh)).ok());
  EXPECT_EQ(host->authorizations().size(), 2u);
}

TEST_F(ControlTest, OneRequestAndItsAnswerHoldTheControlStream) {
  auto c = connect();
  // The counter sits behind a shared_ptr because the host copies the override for each request. A
  // plain int would start again from 0 in each copy, and the second request would be gated too.
  host->set_override([n = std::make_shared<int>(0)](const protocol::TunnelControlRequest&) -> std::optional<std::string> {
    if ((*n)++ == 0) return std::string("gate");
    return std::nullopt;
  });
  std::vector<util::Result<std::vector<protocol::ServiceDescriptor>>> results;
  std::vector<util::AbortableTask> tasks;
  for (int i = 0; i < 2; ++i) {
    tasks.push_back(util::AbortableTask::spawn(io.get_executor(), [&, s = session]() -> asio::awaitable<void> {
      results.push_back(co_await conn::fetch_service_catalog(s, s.host_id));
    }));
  }
  ASSERT_TRUE(run_until(io, [&] { return host->requests().size() == 1; }));
  // Without this pause the second request might merely be late, and a count of 1 would prove
  // nothing.
  run_for(io, std::chrono::milliseconds(30));
  EXPECT_EQ(host->requests().size(), 1u) << "the second request waits for the first answer";
  host->open_gate();
  ASSERT_TRUE(run_until(io, [&] { return results.size() == 2; }));
  for (auto& r : results) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 3u);
  }
  EXPECT_EQ(conn::current_connection(session), c);
}

// An exchange abandoned midway (its task stopped) must not let the next request read the late answer as its own.
TEST_F(ControlTest, ALateAnswerToAnAbandonedExchangeIsNeverTakenForTheNextOne) {
  // Gives ensure_authorized something to send; with an empty list it would fail before any request
  // reached the host.
  store_authorized_credentials(session, {{"web", ""}});
  auto c = connect();
  host->set_override([](const protocol::TunnelControlRequest& r) -> std::optional<std::string> {
    if (r.authorize()) return std::string("gate");
    return std::nullopt;
  });
  auto task = util::AbortableTask::spawn(io.get_executor(), [s = session, c]() -> asio::awaitable<void> {
    (void)co_await conn::ensure_authorized(s, c);
  });
  // The abort has to fall between the request and its answer. Waiting until the host has recorded
  // the request makes sure that it was fully sent.
  ASSERT_TRUE(run_until(io, [&] { return host->authorizations().size() == 1; }));
  task.abort();
  ASSERT_TRUE(run_until(io, [&] { return task.is_finished(); }));
  // The host now answers the abandoned request: {"ok":true,"services":[web]} sits on the stream.
  host->open_gate();
  run_for(io, std::chrono::milliseconds(20));

  auto catalogue = fetch();
  ASSERT_FALSE(catalogue.ok()) << "the stale one-service answer was taken for the catalogue";
  EXPECT_EQ(catalogue.error().full(), "房主控制请求失败: 控制流状态未知：上一次控制请求未完成");
  // The request is turned down before it is written. Had it been sent, its reader would have met
  // the one-service answer first.
  EXPECT_EQ(host->list_requests(), 0u) << "nothing more was sent on that stream";
  EXPECT_EQ(close_reason_of(dialer->links().front()), "connection invalidated");
  // The next fetch reconnects and gets the real catalogue.
  auto again = fetch();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 3u);
}

// Runs in real time, so it takes at least 15 seconds.
TEST_F(ControlTest, AnUnansweredRequestTimesOutAfterFifteenSecondsAndLeavesTheStreamUnusable) {
  auto c = connect();
  host->set_override([](const protocol::TunnelControlRequest&) -> std::optional<std::string> { return "hang"; });
  store_authorized_credentials(session, {{"web", ""}});
  const auto start = std::chrono::steady_clock::now();
  // Waiting for the lock is not part of the 15 s: hold it for a moment first.
  auto r = run(io, [](conn::VisitorSession s, conn::HostConnectionPtr c) -> asio::awaitable<util::Result<void>> {
    co_return co_await conn::ensure_authorized(s, c);
  }(session, c));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "房主控制请求超时");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(c->active.load()) << "ensure_authorized leaves retiring to its callers";
  host->set_override({});
  // The connection still counts as active, so the request is sent on its control stream directly.
  // The refusal must come from the state of that stream, not from the session having dropped the
  // connection.
  auto next = run(io, [](conn::HostConnectionPtr c) -> asio::awaitable<util::Result<TunnelControlResponse>> {
    // The guard has to live until the answer is in, since it is what keeps other requests off the
    // stream.
    auto control = co_await c->lock_control();
    co_return co_await conn::send_control_request(control.stream(), protocol::TunnelControlRequest::list_services());
  }(c));
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().full(), "房主控制请求失败: 控制流状态未知：上一次控制请求未完成");
}

// ---- streams to the host ----

TEST_F(ControlTest, AStreamIsOpenedOnAnAuthorisedConnection) {
  ASSERT_TRUE(authorize({{"web", ""}}).ok());
  // Forces the open to reconnect. On the first connection the authorised flag is already set and
  // no second request would be seen.
  conn::invalidate_connection(session, conn::current_connection(session));
  auto s = run(io, conn::open_stream_to_host(session, host_id()));
  ASSERT_TRUE(s.ok()) << s.error().full();
  // The new connection was authorised with the stored list before the stream.
  ASSERT_EQ(host->authorizations().size(), 2u);
  EXPECT_TRUE(conn::current_connection(session)->authorized.load());
}

TEST_F(ControlTest, AFailedOpenIsRetriedOnceOnANewConnection) {
  ASSERT_TRUE(authorize({{"web", ""}}).ok());
  // Uses up one refusal on the current link. The new link starts with none, so the sequence is:
  // open refused, connection retired, dial, authorise, open succeeds.
  dialer->last_link()->fail_open_bi = 1;
  auto s = run(io, conn::open_stream_to_host(session, host_id()));
  ASSERT_TRUE(s.ok()) << s.error().full();
  EXPECT_EQ(logs.count("打开隧道双向流失败 attempt=1 error=stream limit reached"), 1u);
  EXPECT_EQ(close_reason_of(dialer->links()[0]), "connection invalidated");
  EXPECT_EQ(dialer->links().size(), 2u);
  EXPECT_EQ(host->authorizations().size(), 2u) << "the second connection was authorised before its open";

}

TEST_F(ControlTest, TwoFailedOpensGiveTheSecondFailureWithoutContext) {
  ASSERT_TRUE(authorize({{"web", ""}}).ok());
  dialer->last_link()->fail_open_bi = 1;
  // Each attempt meets one refusal: the first on the present link, the second on the link dialled
  // for it. The new link's control stream is unaffected, as a link refuses only streams after its
  // first.
  dialer->new_link_fail_open_bi = 1;
  auto s = run(io, conn::open_stream_to_host(session, host_id()));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "stream limit reached");
  EXPECT_EQ(logs.count("打开隧道双向流失败 attempt=1"), 1u);
  EXPECT_EQ(logs.count("打开隧道双向流失败 attempt=2"), 1u);
  for (const auto& link : dialer->links()) EXPECT_EQ(close_reason_of(link), "connection invalidated");
}

TEST_F(ControlTest, AUdpPacketGoesAsADatagramAndIsRetriedOnANewConnection) {
  ASSERT_TRUE(authorize({{"dns", ""}}).ok());
  const std::string payload = "query";
  // A view into `payload`, which must stay alive and unchanged until both sends are done.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  ASSERT_TRUE(run(io, conn::send_udp_to_host(session, host_id(), 7, 53, bytes)).ok());
  // The first attempt fails both ways (datagram refused, fallback stream refused); the second goes through.
  dialer->last_link()->fail_send_datagram = 1;
  dialer->last_link()->fail_open_uni = 1;
  ASSERT_TRUE(run(io, conn::send_udp_to_host(session, host_id(), 7, 53, bytes)).ok());
  EXPECT_EQ(logs.count("UDP 隧道发送失败 attempt=1 error=打开 UDP 大包兜底单向流失败"), 1u);
  EXPECT_EQ(logs.count("UDP 隧道发送失败 attempt=2"), 0u);
  EXPECT_EQ(dialer->links().size(), 2u);
  // The first send and the successful retry make two. The refused attempt leaves no record,
  // because the link turned it down before the packet reached the host.
  ASSERT_TRUE(run_until(io, [&] { return host->udp_packets().size() == 2; }));
  for (const auto& p : host->udp_packets()) {
    EXPECT_EQ(p.slot_id, 7u);
    EXPECT_EQ(p.target_port, 53);
    EXPECT_EQ(std::string(p.payload.begin(), p.payload.end()), "query");
  }
}

TEST_F(ControlTest, ARefusedAuthorisationEndsTheAttemptsAndKeepsTheConnection) {
  // The stored password does not match, so the host's standard answer is a refusal and no override
  // is needed.
  store_authorized_credentials(session, {{"db", "wrong"}});
  auto s = run(io, conn::open_stream_to_host(session, host_id()));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "房主服务授权失败: 房主拒绝所选服务: 服务 db 密码无效");
  EXPECT_EQ(dialer->attempts.load(), 1);
  // The connection is sound; retiring it would only reconnect to the same refusal, over and over.
  EXPECT_EQ(close_reason_of(dialer->last_link()), "<open>");
  EXPECT_TRUE(conn::current_connection(session) != nullptr);
  const conn::CredentialRefusals refusals = conn::credential_refusals(session);
  EXPECT_EQ(refusals.refused, 1u);
  // Holds the host's own reason, without the prefixes that the returned error carries.
  EXPECT_EQ(refusals.message, "服务 db 密码无效");
}

TEST_F(ControlTest, AFailedReauthorisationExchangeStillRetiresTheConnection) {
  ASSERT_TRUE(authorize({{"web", ""}}).ok());
  // Closing the link's shared core plays the host's part. The wait that follows is needed because
  // the session drops the connection only once its own tasks have noticed.
  dialer->last_link()->close(vesk::CloseReason::Kind::ApplicationClosed, 0, "kicked by host");
  ASSERT_TRUE(run_until(io, [&] { return conn::current_connection(session) == nullptr; }));
  // The length prefix is right but the JSON stops midway, so the exchange itself fails and no
  // verdict is reached.
  answer_authorizations_with(frame("{\"ok\":"));
  auto s = run(io, conn::open_stream_to_host(session, host_id()));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(close_reason_of(dialer->last_link()), "connection invalidated");
  EXPECT_EQ(conn::credential_refusals(session).refused, 0u) << "a broken answer is no refusal";
}

// An owner of the selection that answers the first refusal by authorising web alone.
asio::awaitable<void> answer_by_keeping_web(conn::VisitorSession s,
                                            util::WatchReceiver<conn::CredentialRefusals>& refusals) {
  // A refusal is open while more have been counted than answered: 1 > 0 is pending, 1 > 1 is not.
  const auto pending = [](const conn::CredentialRefusals& v) { return v.refused > v.answered; };
  std::optional<conn::CredentialRefusals> refusal = co_await refusals.wait_for(pending);
  EXPECT_EQ(refusal->message, "房主没有提供所选服务: dns");
  std::vector<ServiceCredential> web{{"web", ""}};
  auto authorized = co_await conn::authorize_selected_services(s, std::move(web));
  EXPECT_TRUE(authorized.ok());
  // Comes after the authorisation, because it releases the waiting forwarder, which must then find
  // the new credentials in place.
  conn::answer_refusals(s, conn::credential_refusals(s).refused);
}

// The owner of the selection answers a refusal by authorising what is left; the forwarder that met the refusal
// waits for that answer and goes on with the new credentials instead of failing its local connection.
TEST_F(ControlTest, AForwarderWaitsForTheAnswerToARefusalAndTriesOnce) {
  ASSERT_TRUE(authorize({{"dns", ""}, {"web", ""}}).ok());
  // Takes dns away while the stored selection still names it, so the next authorisation is
  // refused.
  host->set_services({{service("web", protocol::ServiceProtocol::Tcp, 8080, 18080), std::nullopt}});
  dialer->last_link()->close(vesk::CloseReason::Kind::ApplicationClosed, 0, "service access revoked by host");
  ASSERT_TRUE(run_until(io, [&] { return conn::current_connection(session) == nullptr; }));

  // Taken before the stream is opened, so that the refusal finds an owner. In the tests without
  // this call a refusal is returned to the caller at once. The receiver is passed by reference and
  // must outlive the task.
  auto refusals = conn::own_refusals(session);
  auto answering = util::AbortableTask::spawn(io.get_executor(), answer_by_keeping_web(session, refusals));
  auto s = run(io, conn::open_stream_to_host(session, host_id()));
  ASSERT_TRUE(s.ok()) << s.error().full();
  EXPECT_EQ(dialer->links().size(), 2u) << "one reconnect, no more";
  EXPECT_EQ(close_reason_of(dialer->last_link()), "<open>");
  // The host sees both services, both again on the new connection, which it refuses, and then web
  // alone.
  EXPECT_EQ(host->authorizations().back(), (std::vector<ServiceCredential>{{"web", ""}}));
}

// An owner of the selection that takes its time to follow the host's change of web.
asio::awaitable<void> follow_moved_web(conn::VisitorSession s, util::WatchReceiver<conn::CredentialRefusals>& events,
                                       protocol::ServiceDescriptor moved) {
  const auto pending = [](const conn::CredentialRefusals& v) { return v.granted > v.followed; };
  std::optional<conn::CredentialRefusals> grant = co_await events.wait_for(pending);
  EXPECT_EQ(grant->services, std::vector{moved});
  // Makes the wait visible: a stream opened without waiting would return with `followed` still at
  // 1.
  co_await util::sleep_for(std::chrono::milliseconds(50));
  conn::follow_grants(s, grant->granted);
}

// An acceptance reports the services the host listed whenever they are not the ones it listed before; a forwarder
// whose acceptance showed such a change waits for the owner to follow it before it opens its stream.
TEST_F(ControlTest, AForwarderWhoseAcceptanceShowsAChangedServiceWaitsForTheOwnerToFollow) {
  const auto web = service("web", protocol::ServiceProtocol::Tcp, 8080, 18080);
  ASSERT_TRUE(authorize({{"web", ""}}).ok());
  ASSERT_TRUE(authorize({{"web", ""}}).ok());
  EXPECT_EQ(conn::credential_refusals(session).granted, 1u) << "the same services again are no change";
  EXPECT_EQ(conn::credential_refusals(session).services, std::vector{web});
  // Settles the first grant, so that the owner's condition is false (1 > 1) until the moved port
  // raises `granted` to 2.
  conn::follow_grants(session, 1);

  // web is served from another port; its name still passes.
  const auto moved = service("web", protocol::ServiceProtocol::Tcp, 9090, 18080);
  host->set_services({{moved, std::nullopt}});
  dialer->last_link()->close(vesk::CloseReason::Kind::ApplicationClosed, 0, "service access revoked by host");
  ASSERT_TRUE(run_until(io, [&] { return conn::current_connection(session) == nullptr; }));
  auto events = conn::own_refusals(session);
  auto following = util::AbortableTask::spawn(io.get_executor(), follow_moved_web(session, events, moved));
  auto s = run(io, conn::open_stream_to_host(session, host_id()));
  ASSERT_TRUE(s.ok()) << s.error().full();
  const conn::CredentialRefusals after = conn::credential_refusals(session);
  EXPECT_EQ(after.granted, 2u);
  EXPECT_EQ(after.followed, 2u) << "the stream waited for the owner";
  EXPECT_EQ(after.refused, 0u);

  // Once followed, a new connection that lists the same services opens at once.
  conn::invalidate_connection(session, conn::current_connection(session));
  ASSERT_TRUE(run(io, conn::open_stream_to_host(session, host_id())).ok());
  EXPECT_EQ(conn::credential_refusals(session).granted, 2u);
}

TEST_F(ControlTest, AConnectFailureIsReturnedAtOnce) {
  // More failures than there could be attempts. A retry would fail as well, but it would show in
  // the attempt count.
  dialer->fail_connects = 5;
  auto s = run(io, conn::open_stream_to_host(session, host_id()));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full(), "relay unreachable");
  EXPECT_EQ(dialer->attempts.load(), 1);
}

}  // namespace
