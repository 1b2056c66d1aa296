// Which stream sends next: round robin over the streams with something to send, so that a bulk stream never
// starves a small one (QUIC itself has no scheduler).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "vesk/core/byte_queue.hpp"

namespace vesk::core {

// A stream's send half as the scheduler sees it. `send_buf` holds the bytes from `send_acked` on; those before
// `send_sent` went to QUIC.
struct SendHalf {
  SendHalf(std::int64_t stream_id, const std::shared_ptr<detail::ChunkPool>& pool)
      : id(stream_id), send_buf(pool) {}

  const std::int64_t id;
  detail::ByteQueue send_buf;
  std::uint64_t send_acked = 0;
  std::uint64_t send_sent = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_done = false;  // reset by us, stopped by the peer, or closed: nothing more is sent
  bool in_sched = false;
  bool flow_blocked = false;

  std::size_t unsent() const { return send_buf.size() - static_cast<std::size_t>(send_sent - send_acked); }
  bool wants_send() const { return !send_done && (unsent() > 0 || (fin_requested && !fin_sent)); }
};

class SendScheduler {
 public:
  // Puts `s` in the rotation if it has something to send and flow control lets it.
  void schedule(SendHalf& s);
  void unschedule(SendHalf& s);
  // The stream whose turn it is; those that no longer want to send leave the rotation on the way.
  SendHalf* current();
  // The turn of stream `id` (the current one) is over: `n` bytes went into a packet, and the FIN if `fin`. A
  // stream with more goes behind every other stream with data.
  void written(std::int64_t id, std::size_t n, bool fin);
  // Stream `id` (the current one) cannot send now, for want of flow-control credit: it leaves the rotation until
  // schedule() puts it back. None when `id` is not the current one.
  SendHalf* block(std::int64_t id);
  // Stream `id` (the current one) can never send again: it leaves the rotation for good.
  SendHalf* shut(std::int64_t id);
  // Forgets every stream without touching one (they may be on their way out): their owner resets `in_sched`.
  void clear();

 private:
  SendHalf* end_turn(std::int64_t id);

  std::deque<SendHalf*> queue_;
};

}  // namespace vesk::core
