// Receive-side flow control: what the peer may send again once our application has taken bytes off a stream, and
// when one of the peer's streams gives its place back so that it may open another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk/core/quic_machine.hpp"

namespace vesk::core {

// A stream's receive half as flow control sees it.
struct RecvHalf {
  RecvHalf(bool is_local, bool is_bidi) : local(is_local), bidi(is_bidi) {}

  const bool local;
  const bool bidi;
  bool fin_received = false;
  bool quic_closed = false;
  // A peer's stream counts against its limit until QUIC is done with it and our handles are gone, so streams
  // the application has not taken (or still holds) keep the peer waiting.
  int handles = 0;
  bool accepted = false;
  bool credited = false;
};

// `n` bytes of stream `id` left our receive buffer, read or thrown away unread: the peer may send as much again,
// on the connection and, while QUIC still has the stream, on the stream.
void return_credit(QuicMachine& quic, std::int64_t id, const RecvHalf& s, std::size_t n);

struct PlaceBack {
  bool granted = false;  // the peer was told it may open another stream: something to send
  bool forget = false;   // QUIC will never report the stream closed: the driver drops it once QUIC's call is over
};
// A peer's stream whose end QUIC is done with (`recv_failed`: the peer reset it) and our application has let go
// of gives its place back, once. The peer hears of it only on an established connection (`quic` present).
PlaceBack give_place_back(QuicMachine* quic, RecvHalf& s, bool recv_failed, bool established);

}  // namespace vesk::core
