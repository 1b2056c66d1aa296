#include "connections/control.hpp"

#include <fmt/format.h>

#include <utility>

#include "config/service_rules.hpp"
#include "util/timeout.hpp"

namespace quillet::connections {

namespace asio = boost::asio;
using protocol::TunnelControlRequest;
using protocol::TunnelControlResponse;

namespace {

constexpr const char* kExchangeFailed = "房主控制请求失败";

// Marks the stream unusable unless the exchange reached its end; runs on every way out, cancellation included,
// while the caller still holds the control lock.
class ExchangeMark {
 public:
  explicit ExchangeMark(ControlStream& stream) : stream_(stream) {}
  ExchangeMark(const ExchangeMark&) = delete;
  ExchangeMark& operator=(const ExchangeMark&) = delete;
  ~ExchangeMark() {
    if (!completed_) stream_.unusable = true;
  }
  void completed() { completed_ = true; }

 private:
  ControlStream& stream_;
  bool completed_ = false;
};

asio::awaitable<util::Result<TunnelControlResponse>> exchange(ControlStream& stream,
                                                              const TunnelControlRequest& request) {
  if (auto written = co_await protocol::write_control_frame(stream.send, request); !written) {
    co_return std::move(written).context("发送控制请求失败").context(kExchangeFailed).error();
  }
  auto answer = co_await protocol::read_control_frame<TunnelControlResponse>(stream.recv);
  if (!answer) co_return std::move(answer).error().context("读取控制响应失败").context(kExchangeFailed);
  if (!*answer) co_return util::Error(kExchangeFailed, util::Error("房主关闭了控制流"));
  co_return std::move(**answer);
}

// The judgement of an accepted authorisation answer, shared by both ways of authorising.
util::Result<void> judge_authorization(const TunnelControlResponse& response, bool sent_empty) {
  if (!response.ok) {
    return util::Error(fmt::format("房主拒绝所选服务: {}", response.message.value_or("服务密码无效")));
  }
  if (sent_empty) {
    if (!response.services.empty()) return util::Error("房主在未授权服务时返回了非空服务列表");
    return {};
  }
  if (response.services.empty()) {
    return util::Error("房主返回的授权服务列表非法",
                       util::Error(fmt::format("服务数量必须为 1..={}", config::MAX_SERVICES)));
  }
  if (auto valid = config::validate_service_list(response.services); !valid) {
    return std::move(valid).context("房主返回的授权服务列表非法");
  }
  return {};
}

}  // namespace

asio::awaitable<util::Result<TunnelControlResponse>> send_control_request(ControlStream& stream,
                                                                          const TunnelControlRequest& request) {
  if (stream.unusable) {
    co_return util::Error(kExchangeFailed, util::Error("控制流状态未知：上一次控制请求未完成"));
  }
  ExchangeMark mark(stream);
  auto result = co_await util::with_timeout(exchange(stream, request), CONTROL_REQUEST_TIMEOUT);
  if (!result) co_return util::Error("房主控制请求超时");
  if (result->ok()) mark.completed();
  co_return std::move(*result);
}

asio::awaitable<util::Result<std::vector<protocol::ServiceDescriptor>>> fetch_service_catalog(
    const VisitorSession& session, const vesk::EndpointId& host) {
  auto connection = co_await connect_to_host(session, host);
  if (!connection) co_return std::move(connection).error();
  util::Result<TunnelControlResponse> response = util::Error("no answer");
  {
    const TunnelControlRequest request = TunnelControlRequest::list_services();
    auto control = co_await (*connection)->lock_control();
    response = co_await send_control_request(control.stream(), request);
  }
  if (!response) {
    invalidate_connection(session, *connection);
    co_return std::move(response).error();
  }
  if (!response->ok) {
    co_return util::Error(fmt::format("房主拒绝提供目录: {}", response->message.value_or("未知错误")));
  }
  if (auto valid = config::validate_service_list(response->services); !valid) {
    co_return std::move(valid).context("房主返回的服务列表非法").error();
  }
  co_return std::move(response->services);
}

asio::awaitable<util::Result<void>> authorize_selected_services(const VisitorSession& session,
                                                                std::vector<protocol::ServiceCredential> credentials) {
  auto connection = co_await connect_to_host(session, session.host_id);
  if (!connection) co_return std::move(connection).error();
  const TunnelControlRequest request = TunnelControlRequest::authorize_services(credentials);
  auto control = co_await (*connection)->lock_control();
  auto response = co_await send_control_request(control.stream(), request);
  if (!response) {
    control.unlock();
    invalidate_connection(session, *connection);
    co_return std::move(response).error();
  }
  if (!response->ok) (void)report_refusal(session, response->message.value_or(""));
  if (auto judged = judge_authorization(*response, credentials.empty()); !judged) co_return judged;
  (void)report_granted(session, std::move(response->services));
  // Stored and flagged before the control lock goes, so an ensure_authorized that waits for it finds the
  // connection authorised and never re-sends an older list over this newer one.
  store_authorized_credentials(session, std::move(credentials));
  (*connection)->authorized.store(true);
  co_return util::Result<void>{};
}

namespace {

// ensure_authorized; `refusal` gets the count of a refusal by the host, which it reports when `report` is set, and
// `grant` the count of an acceptance that listed other services than the one before.
asio::awaitable<util::Result<void>> ensure_authorized_counting(const VisitorSession& session,
                                                               const HostConnectionPtr& connection, bool report,
                                                               std::uint64_t& refusal, std::uint64_t& grant) {
  if (connection->authorized.load()) co_return util::Result<void>{};
  CredentialListPtr snapshot = authorized_credentials(session);
  if (snapshot->empty()) co_return util::Error("当前连接尚未授权任何服务");
  auto control = co_await connection->lock_control();
  if (connection->authorized.load()) co_return util::Result<void>{};
  const TunnelControlRequest request = TunnelControlRequest::authorize_services(*snapshot);
  auto response = co_await send_control_request(control.stream(), request);
  if (!response) co_return std::move(response).error();
  if (!response->ok) {
    refusal = report ? report_refusal(session, response->message.value_or("")) : credential_refusals(session).refused;
  }
  if (auto judged = judge_authorization(*response, false); !judged) co_return judged;
  grant = report_granted(session, std::move(response->services));
  connection->authorized.store(true);
  co_return util::Result<void>{};
}

}  // namespace

asio::awaitable<util::Result<void>> ensure_authorized(const VisitorSession& session,
                                                      const HostConnectionPtr& connection) {
  std::uint64_t refusal = 0;
  std::uint64_t grant = 0;
  co_return co_await ensure_authorized_counting(session, connection, true, refusal, grant);
}

asio::awaitable<ConnectionAuthorization> authorize_for_use(const VisitorSession& session,
                                                           const HostConnectionPtr& connection) {
  std::uint64_t refusal = 0;
  std::uint64_t grant = 0;
  auto first = co_await ensure_authorized_counting(session, connection, true, refusal, grant);
  if (first) {
    // The host now serves a service of the selection under other fields: the owner moves its mapping over before
    // this use goes on, so that a use of a moved mapping ends with it instead of reaching the old port.
    if (grant != 0) (void)co_await wait_grant_followed(session, grant, REFUSAL_ANSWER_LIMIT);
    co_return ConnectionAuthorization{};
  }
  if (refusal == 0) co_return ConnectionAuthorization{std::move(first), true};
  if (!co_await wait_refusal_answered(session, refusal, REFUSAL_ANSWER_LIMIT)) {
    co_return ConnectionAuthorization{std::move(first), false};
  }
  // Once more with what the owner left authorised; a second refusal is not reported, so that one local
  // connection sets off one answer at most.
  refusal = 0;
  auto second = co_await ensure_authorized_counting(session, connection, false, refusal, grant);
  co_return ConnectionAuthorization{std::move(second), !second.ok() && refusal == 0};
}

}  // namespace quillet::connections
