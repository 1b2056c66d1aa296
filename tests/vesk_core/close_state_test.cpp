// The session against a scripted QUIC machine: what it makes of each status, with no ngtcp2 behind it.
#include <gtest/gtest.h>

#include <cstring>

#include "vesk/core/session.hpp"

namespace vesk::core::test {
namespace {

using Kind = CloseReason::Kind;

// Stands in for the real machine. Tests set the status, timeout and peer fields to steer the
// session, then read back what it passed to the two close setters. Packet bytes and times are
// ignored, so a result depends only on the fields and on the session's own state.
class ScriptedQuic final : public QuicMachine {
 public:
  ReadStatus next_read = ReadStatus::Ok;
  ExpiryStatus next_expiry = ExpiryStatus::Ok;
  Timestamp expiry_at = NO_EXPIRY;
  PeerClose peer;
  std::size_t close_len = 40;
  Timestamp pto_ns = 100;
  std::string error = "boom";
  std::uint64_t app_code = 0;
  std::string app_reason;
  bool app_close = false;
  bool transport_close = false;
  std::uint64_t transport_code = 0;

  ReadStatus read(std::span<const std::uint8_t>, Timestamp) override { return next_read; }
  Timestamp expiry() const override { return expiry_at; }
  ExpiryStatus handle_expiry(Timestamp) override { return next_expiry; }
  void set_application_close(std::uint64_t code, std::string_view reason) override {
    app_close = true;
    app_code = code;
    app_reason = reason;
  }
  void set_transport_close(std::uint64_t code, std::string_view reason) override {
    transport_close = true;
    transport_code = code;
    // Both setters write the same reason field, so the two flags are what tell an application
    // close from a transport one.
    app_reason = reason;
  }
  bool close_set() const override { return app_close || transport_close; }
  std::size_t write_close(std::uint8_t* buf, std::size_t len, Timestamp) override {
    // Capped to the caller's buffer, so the fill can't overrun it. A close_len of 0 plays a
    // machine that fails to produce a close packet.
    const std::size_t n = std::min(close_len, len);
    std::memset(buf, 0xc1, n);
    return n;
  }
  PeerClose peer_close() const override { return peer; }
  const std::string& failure() const override { return error; }
  Timestamp pto() const override { return pto_ns; }
  // Knows one alert, enough for the 0x100 + 42 case below: QUIC carries a TLS alert as 0x100 plus
  // the alert number.
  std::string alert_name(unsigned alert) const override { return alert == 42 ? "bad certificate" : "?"; }
  void extend_offset(std::uint64_t) override {}
  void extend_stream_offset(std::int64_t, std::uint64_t) override {}
  void extend_max_streams(bool, std::size_t) override {}
};

const std::uint8_t PKT[1] = {0x40};

TEST(SessionClose, ClosingRepeatsItsCloseOnTheOneTwoFourEighthPacket) {
  ScriptedQuic q;
  Session s;
  s.attach(q);
  ASSERT_TRUE(s.close(CloseReason{Kind::LocallyClosed, 9, "done"}, 1000));
  EXPECT_EQ(q.app_code, 9u);
  EXPECT_EQ(q.app_reason, "done");
  EXPECT_EQ(s.close_packet().size(), q.close_len);
  // With a probe timeout of 100, closing at 1000 gives a deadline of 1300.
  EXPECT_EQ(s.deadline(), 1000 + 3 * q.pto_ns);
  std::vector<int> repeated;
  // The packets land at 1001 to 1016, well before 1300, so the count alone decides which of them
  // are answered.
  for (int i = 1; i <= 16; ++i)
    if (s.receive(PKT, 1000 + i) == Session::Received::RepeatClose) repeated.push_back(i);
  EXPECT_EQ(repeated, (std::vector<int>{1, 2, 4, 8, 16}));
  // A second close, or a failure, changes neither the reason nor the deadline.
  EXPECT_FALSE(s.close(CloseReason{Kind::LocallyClosed, 1, "again"}, 2000));
  EXPECT_FALSE(s.fail(2000));
  EXPECT_EQ(s.end()->code, 9u);
  // The deadline itself counts as due: 1299 is too early, 1300 is not.
  EXPECT_FALSE(s.teardown_due(1000 + 3 * q.pto_ns - 1));
  EXPECT_TRUE(s.teardown_due(1000 + 3 * q.pto_ns));
  // The driver has to report the teardown. From then on packets are answered with Gone and there
  // is no deadline left to wait for.
  s.torn_down();
  EXPECT_EQ(s.receive(PKT, 3000), Session::Received::Gone);
  EXPECT_EQ(s.deadline(), NO_EXPIRY);
}

TEST(SessionClose, NoCloseIsRepeatedWhenNoneCouldBeWritten) {
  ScriptedQuic q;
  q.close_len = 0;
  Session s;
  s.attach(q);
  ASSERT_TRUE(s.fail(1000));
  EXPECT_EQ(s.end()->kind, Kind::TransportError);
  EXPECT_EQ(s.end()->reason, "boom");
  // Packets 1, 2 and 4 would each have drawn a repeat had there been a close to send.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(s.receive(PKT, 1000 + i), Session::Received::Ignored);
}

TEST(SessionClose, APeerCloseIsReportedInTheseWords) {
  struct Case {
    PeerClose peer;
    CloseReason expected;
  };
  using T = PeerClose::Type;
  // An empty reason is replaced by a name for the code, or by the code in hex when it has none. In
  // the flow control case the peer's own words come first and the name follows in brackets.
  const Case cases[] = {
      {{T::Application, 7, "bye"}, {Kind::ApplicationClosed, 7, "bye"}},
      {{T::Idle, 0, ""}, {Kind::TimedOut, 0, "idle timeout"}},
      {{T::VersionNegotiation, 0, ""}, {Kind::TransportError, 0, "no QUIC version in common"}},
      {{T::Transport, 0x2, "refused"}, {Kind::Refused, 0x2, "refused"}},
      {{T::Transport, 0xa, ""}, {Kind::TransportError, 0xa, "protocol violation"}},
      {{T::Transport, 0x3, "window"}, {Kind::TransportError, 0x3, "window (flow control error)"}},
      {{T::Transport, 0x100 + 42, ""}, {Kind::TransportError, 0x100 + 42, "TLS alert bad certificate"}},
      {{T::Transport, 0x99, ""}, {Kind::TransportError, 0x99, "error 0x99"}},
  };
  for (const Case& c : cases) {
    ScriptedQuic q;
    q.next_read = QuicMachine::ReadStatus::Draining;
    q.peer = c.peer;
    Session s;
    s.attach(q);
    s.establish();
    // Must stop the test on failure, since the lines below dereference end(), which is empty until
    // the session has ended.
    ASSERT_EQ(s.receive(PKT, 500), Session::Received::PeerClosed);
    SCOPED_TRACE(s.end()->to_string());
    EXPECT_EQ(s.end()->kind, c.expected.kind);
    EXPECT_EQ(s.end()->code, c.expected.code);
    EXPECT_EQ(s.end()->reason, c.expected.reason);
    // Draining: nothing more is read, nothing is sent, and it ends three probe timeouts on.
    EXPECT_EQ(s.phase(), Session::Phase::Draining);
    EXPECT_EQ(s.receive(PKT, 501), Session::Received::Ignored);
    EXPECT_TRUE(s.close_packet().empty());
    // Counted from the packet that brought the close, so 500 + 300 = 800; the ignored packet at
    // 501 doesn't push it back.
    EXPECT_EQ(s.deadline(), 500 + 3 * q.pto_ns);
  }
}

TEST(SessionClose, DeadlinesAreServedOnlyWhenDue) {
  ScriptedQuic q;
  Session s;
  s.attach(q);
  // Set after attach on purpose: the session must ask the machine for its expiry afresh, not keep
  // an earlier answer.
  q.expiry_at = 5000;
  EXPECT_EQ(s.deadline(), 5000u);
  q.next_expiry = QuicMachine::ExpiryStatus::IdleTimeout;
  // The machine would already report an idle timeout here, so NotDue shows that the session checks
  // the time first.
  EXPECT_EQ(s.service_expiry(4999), Session::Expiry::NotDue);
  EXPECT_FALSE(s.end());
  EXPECT_EQ(s.service_expiry(5000), Session::Expiry::Ended);
  EXPECT_EQ(s.end()->to_string(), "timed out (idle timeout)");
}

// A refusal goes out as CONNECTION_REFUSED even once the handshake is over, never twice; an eviction ends only a
// handshake, and sends nothing.
TEST(SessionClose, RefuseAndEvictActOnlyWhileTheyMay) {
  ScriptedQuic q;
  Session s;
  s.attach(q);
  s.establish();
  ASSERT_TRUE(s.refuse(1000));
  EXPECT_TRUE(q.transport_close);
  EXPECT_EQ(q.transport_code, 0x2u);
  EXPECT_FALSE(q.app_close);
  EXPECT_EQ(s.phase(), Session::Phase::Closing);
  EXPECT_EQ(s.end()->kind, Kind::Refused);
  EXPECT_FALSE(s.refuse(1001));
  EXPECT_FALSE(s.evict());

  ScriptedQuic q2;
  Session handshaking;
  handshaking.attach(q2);
  ASSERT_TRUE(handshaking.evict());
  EXPECT_FALSE(q2.transport_close || q2.app_close);
  // An evicted handshake is reported as timed out, and only the reason text tells it from a real
  // timeout.
  EXPECT_EQ(handshaking.end()->kind, Kind::TimedOut);
  EXPECT_EQ(handshaking.end()->reason, "handshake dropped to make room for newer attempts");

  ScriptedQuic q3;
  Session established;
  established.attach(q3);
  established.establish();
  EXPECT_FALSE(established.evict());
  EXPECT_FALSE(established.end());
}

}  // namespace
}  // namespace vesk::core::test
