// When a connection ends and what it owes its peer on the way: the close state machine (a local close with code
// and reason, a peer's close, draining), and QUIC's timers (idle timeout, keep-alive, loss recovery) as one
// deadline. It does no I/O and reads no clock: its driver feeds it packets and `now`, sends the close packet it
// keeps, and arms a timer for deadline().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vesk/core/close_reason.hpp"
#include "vesk/core/quic_machine.hpp"

namespace vesk::core {

class Session {
 public:
  enum class Phase { Handshaking, Established, Closing, Draining, Closed };
  // The base packet size: whatever route the close takes carries it.
  static constexpr std::size_t CLOSE_PACKET_SIZE = 1200;

  // What one packet that came in did.
  enum class Received {
    Authentic,    // it decrypted: the peer is alive
    Ignored,      // it proves nothing, or we no longer listen
    RepeatClose,  // we are closing: send close_packet() again
    PeerClosed,   // the peer closed (end() says how): draining until deadline()
    Failed,       // a fatal error: fail()
    Dropped,      // ended without a word (end() says how): tear down now
    Gone,         // torn down: nothing more is read
  };
  // What serving a due deadline did.
  enum class Expiry {
    NotDue,   // nothing was due
    Handled,  // QUIC acted on it (a probe or keep-alive may want writing)
    Ended,    // a timeout ended the connection (end() says how): tear down now
    Failed,   // a fatal error: fail()
  };

  void attach(QuicMachine& quic) { quic_ = &quic; }
  Phase phase() const { return phase_; }
  // Handshaking or established: packets flow both ways.
  bool open() const { return quic_ && (phase_ == Phase::Handshaking || phase_ == Phase::Established); }
  bool winding_down() const { return phase_ == Phase::Closing || phase_ == Phase::Draining; }
  // The first reason the connection ended for, once it has.
  const std::optional<CloseReason>& end() const { return end_; }

  void establish() { phase_ = Phase::Established; }
  Received receive(std::span<const std::uint8_t> pkt, Timestamp now);
  // When the driver must call service_expiry() (or, winding down, teardown_due()) next.
  Timestamp deadline() const;
  Expiry service_expiry(Timestamp now);
  bool teardown_due(Timestamp now) const { return winding_down() && now >= teardown_at_; }

  // A local close with `reason`'s code and text (unless the QUIC close is already set): false when the connection
  // is not open, so nothing is sent. Otherwise close_packet() is to go out, and the session closes until deadline().
  bool close(const CloseReason& reason, Timestamp now);
  // A fatal local error: as close(), with the error as a transport error.
  bool fail(Timestamp now);
  // Server: refuses the attempt with CONNECTION_REFUSED, also after the handshake (the attempt may have completed
  // while it waited for the application); as close(), with refused()'s reason.
  bool refuse(Timestamp now);
  static CloseReason refused();
  // Server: a half-open attempt whose place a newer one took ends without a word to the peer, which may not be at
  // the address it claims: tear down now (end() says how). False once the handshake is over.
  bool evict();
  // The driver lets go of the QUIC state next.
  void torn_down() {
    phase_ = Phase::Closed;
    quic_ = nullptr;
  }
  // Our CONNECTION_CLOSE; empty when none could be written.
  std::span<const std::uint8_t> close_packet() const { return close_pkt_; }

 private:
  void end_with(CloseReason reason);
  void start_closing(Timestamp now);
  void wind_down(Phase phase, Timestamp now);
  CloseReason peer_close_reason() const;

  QuicMachine* quic_ = nullptr;
  Phase phase_ = Phase::Handshaking;
  std::optional<CloseReason> end_;
  std::vector<std::uint8_t> close_pkt_;
  std::uint64_t closing_rx_ = 0;
  Timestamp teardown_at_ = NO_EXPIRY;
};

}  // namespace vesk::core
