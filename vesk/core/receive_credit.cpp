#include "vesk/core/receive_credit.hpp"

namespace vesk::core {

void return_credit(QuicMachine& quic, std::int64_t id, const RecvHalf& s, std::size_t n) {
  if (n == 0) return;
  quic.extend_offset(n);
  if (!s.quic_closed) quic.extend_stream_offset(id, n);
}

PlaceBack give_place_back(QuicMachine* quic, RecvHalf& s, bool recv_failed, bool established) {
  // ngtcp2 0.12 never closes a peer's unidirectional stream (it waits for an acknowledged FIN of a send half
  // that does not exist), so for those the end of the incoming data is the end of the stream.
  const bool quic_done = s.quic_closed || (!s.bidi && (s.fin_received || recv_failed));
  if (s.local || s.credited || !quic_done || !s.accepted || s.handles > 0) return {};
  s.credited = true;
  PlaceBack out;
  // The peer may open another stream in place of this one.
  if (quic && established) {
    quic->extend_max_streams(s.bidi, 1);
    out.granted = true;
  }
  // Nor does it ever report such a stream closed, so ours would stay in the table for the life of the connection.
  out.forget = !s.bidi && !s.quic_closed;
  return out;
}

}  // namespace vesk::core
