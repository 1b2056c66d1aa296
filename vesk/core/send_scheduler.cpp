#include "vesk/core/send_scheduler.hpp"

#ifdef BOOST_ASIO_VERSION
#error "the core does no I/O: it must not include Asio"
#endif

namespace vesk::core {

void SendScheduler::schedule(SendHalf& s) {
  if (s.in_sched || s.flow_blocked || !s.wants_send()) return;
  s.in_sched = true;
  queue_.push_back(&s);
}

void SendScheduler::unschedule(SendHalf& s) {
  if (!s.in_sched) return;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (*it == &s) {
      queue_.erase(it);
      break;
    }
  }
  s.in_sched = false;
}

SendHalf* SendScheduler::current() {
  while (!queue_.empty()) {
    SendHalf* s = queue_.front();
    if (!s->flow_blocked && s->wants_send()) return s;
    queue_.pop_front();
    s->in_sched = false;
  }
  return nullptr;
}

void SendScheduler::written(std::int64_t id, std::size_t n, bool fin) {
  if (queue_.empty() || queue_.front()->id != id) return;
  SendHalf* s = queue_.front();
  queue_.pop_front();
  s->send_sent += n;
  if (fin) s->fin_sent = true;
  // Its turn is over: a bulk stream goes behind every other stream with data.
  if (s->wants_send() && !s->flow_blocked)
    queue_.push_back(s);
  else
    s->in_sched = false;
}

SendHalf* SendScheduler::block(std::int64_t id) {
  SendHalf* s = end_turn(id);
  if (s) s->flow_blocked = true;
  return s;
}

SendHalf* SendScheduler::shut(std::int64_t id) {
  SendHalf* s = end_turn(id);
  if (s) s->send_done = true;
  return s;
}

void SendScheduler::clear() { queue_.clear(); }

SendHalf* SendScheduler::end_turn(std::int64_t id) {
  if (queue_.empty() || queue_.front()->id != id) return nullptr;
  SendHalf* s = queue_.front();
  queue_.pop_front();
  s->in_sched = false;
  return s;
}

}  // namespace vesk::core
