// Why a connection ended: decided by the core, reported through the public API.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

struct CloseReason {
  enum class Kind {
    LocallyClosed,       // close() on this side
    ApplicationClosed,   // the peer closed with an application code
    TransportError,      // a QUIC or TLS error, either side
    TimedOut,            // idle or handshake timeout
    EndpointClosed,      // Endpoint::close()
    Refused,             // the peer refused the attempt
  };
  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;
  std::string reason;
  std::string to_string() const;
};

}  // namespace vesk
