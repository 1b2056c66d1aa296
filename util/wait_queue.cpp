#include "util/wait_queue.hpp"

#include <vector>

namespace quillet::util::detail {

boost::asio::execution_context::id ParkedService::id;

bool ParkedRegistry::add(const std::shared_ptr<Parked>& op) {
  Lock lock(mutex_);
  if (closed_) return false;
  parked_.emplace(op.get(), op);
  return true;
}

void ParkedRegistry::remove(Parked* op) {
  Lock lock(mutex_);
  parked_.erase(op);
}

void ParkedRegistry::shutdown() {
  std::unordered_map<Parked*, std::weak_ptr<Parked>> parked;
  {
    Lock lock(mutex_);
    closed_ = true;
    parked.swap(parked_);
  }
  // Unwinding a frame may park nothing new (the registry is closed) but may complete other waiters; neither needs
  // the registry's lock.
  for (auto& [raw, weak] : parked) {
    if (auto op = weak.lock()) op->abandon();
  }
}

}  // namespace quillet::util::detail
