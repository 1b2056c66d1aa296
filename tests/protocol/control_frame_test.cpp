#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_stream.hpp"
#include "protocol/protocol.hpp"

namespace {

using namespace quillet::protocol;
using quillet::protocol::testing::be32;
using quillet::protocol::testing::FakeStream;
using quillet::protocol::testing::run;

using RequestResult = Result<std::optional<TunnelControlRequest>>;
using ResponseResult = Result<std::optional<TunnelControlResponse>>;

RequestResult read_request(FakeStream& s) { return run(read_control_frame<TunnelControlRequest>(s)); }
ResponseResult read_response(FakeStream& s) { return run(read_control_frame<TunnelControlResponse>(s)); }

std::string frame(std::string_view body) { return be32(static_cast<std::uint32_t>(body.size())) + std::string(body); }

// A response whose JSON is exactly `size` bytes: the message is padded to fit.
TunnelControlResponse response_of_json_size(std::size_t size) {
  const std::size_t overhead = std::string(R"({"ok":false,"message":"","services":[]})").size();
  return TunnelControlResponse::failure(std::string(size - overhead, 'x'));
}

TEST(ControlFrame, WrittenFramesReadBackOneByOneInOrder) {
  std::vector<ServiceDescriptor> services = {{"web", ServiceProtocol::Tcp, 8080, 18080, true},
                                             {"dns", ServiceProtocol::Udp, 53, 5353, false}};
  FakeStream wire;
  ASSERT_TRUE(run(write_control_frame(wire, TunnelControlResponse::success(services))));
  ASSERT_TRUE(run(write_control_frame(wire, TunnelControlResponse::failure("服务密码错误"))));
  EXPECT_EQ(wire.write_calls, 4u) << "length and body are separate complete writes";

  for (std::vector<std::size_t> chunks : {std::vector<std::size_t>{}, std::vector<std::size_t>(400, 1)}) {
    FakeStream in;
    in.input = wire.written;
    in.chunks = chunks;
    auto first = read_response(in);
    ASSERT_TRUE(first) << first.error().full();
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ(**first, TunnelControlResponse::success(services));
    auto second = read_response(in);
    ASSERT_TRUE(second) << second.error().full();
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ(**second, TunnelControlResponse::failure("服务密码错误"));
    auto end = read_response(in);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value()) << "a clean end between frames is no error";
  }
}

TEST(ControlFrame, ReaderStopsAtTheEndOfItsFrame) {
  std::string one = frame(R"({"operation":"list_services"})");
  FakeStream in = FakeStream::with_input(one + frame(R"(["authorize_services",[]])") + "\xff\xff");
  auto r = read_request(in);
  ASSERT_TRUE(r && r->has_value());
  EXPECT_TRUE((*r)->is_list_services());
  EXPECT_EQ(in.read_pos, one.size());
  auto r2 = read_request(in);
  ASSERT_TRUE(r2 && r2->has_value()) << r2.error().full();
  ASSERT_NE((*r2)->authorize(), nullptr);
  EXPECT_TRUE((*r2)->authorize()->credentials.empty());
}

TEST(ControlFrame, TruncationAndStreamFailures) {
  const std::string body = R"({"operation":"list_services"})";
  const std::string whole = frame(body);
  struct Case {
    const char* what;
    std::string input;
    bool fail_at_end;
    const char* expected;  // full chain
  };
  const Case cases[] = {
      {"end after 1 length byte", whole.substr(0, 1), false, "控制帧长度被截断: early eof"},
      {"end after 2 length bytes", whole.substr(0, 2), false, "控制帧长度被截断: early eof"},
      {"end after 3 length bytes", whole.substr(0, 3), false, "控制帧长度被截断: early eof"},
      {"end inside the body", whole.substr(0, 10), false, "控制帧正文被截断: early eof"},
      {"end right after the length", whole.substr(0, 4), false, "控制帧正文被截断: early eof"},
      {"failure before any byte", "", true, "读取控制帧长度失败: stream reset by peer"},
      {"failure inside the length", whole.substr(0, 2), true, "控制帧长度被截断: stream reset by peer"},
      {"failure inside the body", whole.substr(0, 7), true, "控制帧正文被截断: stream reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStream in = FakeStream::with_input(c.input);
    in.chunks = std::vector<std::size_t>(64, 1);
    if (c.fail_at_end) in.end_error = Error("stream reset by peer");
    auto r = read_request(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.expected);
  }
  FakeStream empty;
  auto r = read_request(empty);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
}

TEST(ControlFrame, LengthLimits) {
  for (std::uint32_t bad : {0u, 65537u, 0xFFFFFFFFu}) {
    FakeStream in = FakeStream::with_input(be32(bad) + std::string(70000, ' '));
    auto r = read_request(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "非法控制帧长度: " + std::to_string(bad));
    EXPECT_EQ(r.error().cause(), nullptr);
    EXPECT_EQ(in.read_pos, 4u) << "nothing of the body is read";
  }

  // 65536 bytes of body: a value padded with trailing white space.
  std::string body = R"({"operation":"list_services"})";
  body.resize(MAX_CONTROL_FRAME_LEN, ' ');
  body.back() = '\n';
  FakeStream in = FakeStream::with_input(frame(body));
  auto r = read_request(in);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->has_value());
}

TEST(ControlFrame, WriteSizeLimitIsInclusive) {
  FakeStream out;
  auto exact = response_of_json_size(MAX_CONTROL_FRAME_LEN);
  ASSERT_EQ(json::to_json(exact)->size(), MAX_CONTROL_FRAME_LEN);
  ASSERT_TRUE(run(write_control_frame(out, exact)));
  EXPECT_EQ(out.written.size(), 4 + MAX_CONTROL_FRAME_LEN);
  EXPECT_EQ(out.written_text().substr(0, 4), be32(65536));
  FakeStream in;
  in.input = out.written;
  auto back = read_response(in);
  ASSERT_TRUE(back && back->has_value()) << back.error().full();
  EXPECT_EQ(**back, exact);

  FakeStream over;
  auto r = run(write_control_frame(over, response_of_json_size(MAX_CONTROL_FRAME_LEN + 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "控制消息超过 65536 字节");
  EXPECT_EQ(r.error().cause(), nullptr);
  EXPECT_EQ(over.write_calls, 0u);
}

TEST(ControlFrame, WriteFailures) {
  auto request = TunnelControlRequest::list_services();
  for (std::size_t failing : {0u, 1u}) {
    FakeStream out;
    out.fail_write = failing;
    auto r = run(write_control_frame(out, request));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), std::string(failing == 0 ? "写入控制帧长度失败" : "写入控制帧正文失败") +
                                    ": stream reset by peer");
  }

  // A password that is not UTF-8 cannot be written as JSON text: nothing goes out.
  FakeStream out;
  auto r = run(write_control_frame(out, TunnelControlRequest::authorize_services({{"web", "pa\xffss"}})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "序列化控制消息失败");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(out.write_calls, 0u);
}

TEST(ControlFrame, BodyMustBeOneValueOfTheMessageType) {
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"operation":"list_services"} )", true},
      {"{\"operation\":\"list_services\"}\n\r\t", true},
      {" \n{\"operation\":\"list_services\"}", true},
      {R"({"operation":"list_services"}x)", false},
      {R"({"operation":"list_services"}{})", false},
      {"{\"operation\":\"list_services\"}\f", false},
      {std::string("{\"operation\":\"list_services\"}\0", 30), false},
      {R"({"ok":true,"message":null,"services":[]})", false},  // a response where a request is expected
      {" ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeStream in = FakeStream::with_input(frame(c.body));
    auto r = read_request(in);
    EXPECT_EQ(r.ok(), c.ok) << (r ? "" : r.error().full());
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "反序列化控制消息失败");
      EXPECT_NE(r.error().cause(), nullptr);
    }
  }
}

TEST(ControlFrame, HostileBodiesAreRefusedNotFatal) {
  const std::string deep = R"({"operation":"list_services","x":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
  const std::string bad_utf8 = "{\"operation\":\"authorize_services\",\"credentials\":[{\"name\":\"w\xc3\",\"password\":\"\"}]}";
  for (const std::string& body : {deep, bad_utf8}) {
    FakeStream in = FakeStream::with_input(frame(body));
    auto r = read_request(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "反序列化控制消息失败");
  }
}

TEST(ControlFrame, AlpnIdentifiers) {
  EXPECT_EQ(TUNNEL_ALPN.size(), 29u);
  EXPECT_EQ(TUNNEL_ALPN_RELAY_FALLBACK.size(), 44u);
  EXPECT_TRUE(alpn_allows_relay_fallback("/quillet-p2p-tunnel/forward/4-relay-fallback"));
  EXPECT_FALSE(alpn_allows_relay_fallback(TUNNEL_ALPN));
  EXPECT_FALSE(alpn_allows_relay_fallback("/quillet-p2p-tunnel/forward/4-relay-fallbacK"));
  EXPECT_FALSE(alpn_allows_relay_fallback(std::string_view("/quillet-p2p-tunnel/forward/4-relay-fallback\0", 45)));
}

}  // namespace
