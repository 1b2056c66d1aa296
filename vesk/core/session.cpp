/*
 * Drives a connection from open to torn down, recording why it ended and turning that record into
 * text for people. Packets enter through receive() and due timers through service_expiry(); both
 * ask the QUIC machine what happened and map its answer to what the driver must do next. Local
 * endings go through close(), fail() or refuse(), which write one close packet and start the
 * closing period, while a peer's close starts draining. The first reason recorded stays, whatever
 * follows.
 */
#include "vesk/core/session.hpp"

#include <fmt/format.h>

#ifdef BOOST_ASIO_VERSION
#error "the core does no I/O: it must not include Asio"
#endif

namespace vesk {

std::string CloseReason::to_string() const {
  switch (kind) {
    case Kind::LocallyClosed:
      return reason.empty() ? fmt::format("closed locally with code {}", code)
                            : fmt::format("closed locally with code {}: {}", code, reason);
    case Kind::ApplicationClosed:
      return reason.empty() ? fmt::format("closed by the peer with code {}", code)
                            : fmt::format("closed by the peer with code {}: {}", code, reason);
    case Kind::TransportError:
      // Code 0 is left out of the text: fail() and a dropped connection record 0 because they have
      // no wire code to show.
      return code == 0 ? fmt::format("transport error: {}", reason)
                       : fmt::format("transport error {:#x}: {}", code, reason);
    case Kind::TimedOut:
      return reason.empty() ? std::string("timed out") : fmt::format("timed out ({})", reason);
    case Kind::EndpointClosed:
      return "the endpoint was closed";
    case Kind::Refused:
      return "the peer refused the connection";
  }
  return "closed";
}

namespace core {

namespace {

constexpr std::uint64_t CONNECTION_REFUSED = 0x2;

std::string describe_transport_error(const QuicMachine& quic, std::uint64_t code) {
  // The low byte of a code in this range is the TLS alert number: 0x128 gives alert 0x28, which is
  // 40.
  if (code >= 0x100 && code < 0x200)
    return fmt::format("TLS alert {}", quic.alert_name(static_cast<unsigned>(code - 0x100)));
  switch (code) {
    case 0x0:
      return "no error";
    case 0x1:
      return "internal error";
    case 0x2:
      return "connection refused";
    case 0x3:
      return "flow control error";
    case 0x4:
      return "stream limit error";
    case 0x7:
      return "frame encoding error";
    case 0x8:
      return "transport parameter error";
    case 0xa:
      return "protocol violation";
    case 0xc:
      return "application error";
    default:
      return fmt::format("error {:#x}", code);
  }
}

}  // namespace

Session::Received Session::receive(std::span<const std::uint8_t> pkt, Timestamp now) {
  if (phase_ == Phase::Closed) return Received::Gone;
  if (phase_ == Phase::Draining) return Received::Ignored;
  if (phase_ == Phase::Closing) {
    // Repeat our close, ever more sparingly (1st, 2nd, 4th, 8th... packet), as the peer may have lost it.
    ++closing_rx_;
    // A power of two shares no bit with the number below it: 8 & 7 is 0, so the 8th packet repeats
    // the close, while 6 & 5 is 4, so the 6th does not.
    if (!close_pkt_.empty() && (closing_rx_ & (closing_rx_ - 1)) == 0) return Received::RepeatClose;
    return Received::Ignored;
  }
  if (!quic_) return Received::Ignored;
  switch (quic_->read(pkt, now)) {
    case QuicMachine::ReadStatus::Ok:
      return Received::Authentic;
    case QuicMachine::ReadStatus::Discarded:
    case QuicMachine::ReadStatus::Closing:
      return Received::Ignored;
    case QuicMachine::ReadStatus::Draining:
      end_with(peer_close_reason());
      wind_down(Phase::Draining, now);
      return Received::PeerClosed;
    case QuicMachine::ReadStatus::Failed:
      // The phase is still open here, so that the driver's call to fail() can write a close
      // packet; fail() would return false otherwise.
      return Received::Failed;
    case QuicMachine::ReadStatus::Dropped:
      end_with(CloseReason{CloseReason::Kind::TransportError, 0, "the connection was dropped"});
      return Received::Dropped;
  }
  return Received::Ignored;
}

Timestamp Session::deadline() const {
  if (phase_ == Phase::Closed || !quic_) return NO_EXPIRY;
  return winding_down() ? teardown_at_ : quic_->expiry();
}

Session::Expiry Session::service_expiry(Timestamp now) {
  // open() is tested first because it also rules out a null quic_, which the expiry check
  // dereferences.
  if (!open() || quic_->expiry() > now) return Expiry::NotDue;
  switch (quic_->handle_expiry(now)) {
    case QuicMachine::ExpiryStatus::Ok:
      break;
    case QuicMachine::ExpiryStatus::IdleTimeout:
      end_with(CloseReason{CloseReason::Kind::TimedOut, 0, "idle timeout"});
      return Expiry::Ended;
    case QuicMachine::ExpiryStatus::HandshakeTimeout:
      end_with(CloseReason{CloseReason::Kind::TimedOut, 0, "handshake timed out"});
      return Expiry::Ended;
    case QuicMachine::ExpiryStatus::Failed:
      return Expiry::Failed;
  }
  return Expiry::Handled;
}

bool Session::close(const CloseReason& reason, Timestamp now) {
  if (!open()) return false;
  // refuse() has already set a transport close by the time it gets here, and an application close
  // must not replace it.
  if (!quic_->close_set()) quic_->set_application_close(reason.code, reason.reason);
  start_closing(now);
  end_with(reason);
  return true;
}

bool Session::fail(Timestamp now) {
  if (!open()) return false;
  start_closing(now);
  end_with(CloseReason{CloseReason::Kind::TransportError, 0, quic_->failure()});
  return true;
}

bool Session::refuse(Timestamp now) {
  if (!open()) return false;
  quic_->set_transport_close(CONNECTION_REFUSED, "");
  return close(refused(), now);
}

CloseReason Session::refused() { return CloseReason{CloseReason::Kind::Refused, CONNECTION_REFUSED, "refused"}; }

bool Session::evict() {
  if (phase_ != Phase::Handshaking) return false;
  end_with(CloseReason{CloseReason::Kind::TimedOut, 0, "handshake dropped to make room for newer attempts"});
  return true;
}

void Session::end_with(CloseReason reason) {
  // A dropped or timed-out session keeps its phase until torn_down(), so a close() in between may
  // still run; its reason must not hide the real one.
  if (!end_) end_ = std::move(reason);
}

void Session::start_closing(Timestamp now) {
  close_pkt_.resize(CLOSE_PACKET_SIZE);
  // Room for a full packet is made first, then cut to the length written. A length of 0 leaves the
  // buffer empty, and receive() then never asks for a repeat.
  close_pkt_.resize(quic_->write_close(close_pkt_.data(), close_pkt_.size(), now));
  wind_down(Phase::Closing, now);
}

void Session::wind_down(Phase phase, Timestamp now) {
  // Leaving the open phases makes any later close(), fail() or refuse() return false. With a probe
  // timeout of 100 ms, teardown falls due 300 ms from now.
  phase_ = phase;
  // Three probe timeouts of closing or draining period, so late packets meet our close instead of a reset.
  teardown_at_ = now + 3 * quic_->pto();
}

CloseReason Session::peer_close_reason() const {
  PeerClose pc = quic_->peer_close();
  switch (pc.type) {
    case PeerClose::Type::Application:
      return CloseReason{CloseReason::Kind::ApplicationClosed, pc.code, pc.reason};
    case PeerClose::Type::Idle:
      return CloseReason{CloseReason::Kind::TimedOut, 0, "idle timeout"};
    case PeerClose::Type::VersionNegotiation:
      return CloseReason{CloseReason::Kind::TransportError, 0, "no QUIC version in common"};
    case PeerClose::Type::Transport:
      break;
  }
  // Only a transport close gets this far, so an application that closes with its own code 2 is not
  // mistaken for a refusal.
  if (pc.code == CONNECTION_REFUSED) return CloseReason{CloseReason::Kind::Refused, pc.code, pc.reason};
  const std::string what = describe_transport_error(*quic_, pc.code);
  return CloseReason{CloseReason::Kind::TransportError, pc.code,
                     pc.reason.empty() ? what : fmt::format("{} ({})", pc.reason, what)};
}

}  // namespace core

}  // namespace vesk
