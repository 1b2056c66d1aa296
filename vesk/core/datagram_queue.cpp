#include "vesk/core/datagram_queue.hpp"

#ifdef BOOST_ASIO_VERSION
#error "the core does no I/O: it must not include Asio"
#endif

namespace vesk::core {

void DatagramQueue::push(std::span<const std::uint8_t> data, std::size_t cap) {
  std::vector<std::uint8_t> buf;
  if (!spare_.empty()) {
    buf = std::move(spare_.back());
    spare_.pop_back();
  }
  buf.assign(data.begin(), data.end());
  queue_.push_back(std::move(buf));
  bytes_ += data.size();
  while (bytes_ > cap && queue_.size() > 1) {
    bytes_ -= queue_.front().size();
    keep(std::move(queue_.front()));
    queue_.pop_front();
  }
}

std::vector<std::uint8_t> DatagramQueue::pop(std::vector<std::uint8_t> give_back) {
  keep(std::move(give_back));
  std::vector<std::uint8_t> d = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= d.size();
  return d;
}

void DatagramQueue::clear() {
  queue_.clear();
  bytes_ = 0;
}

void DatagramQueue::keep(std::vector<std::uint8_t> buf) {
  if (buf.capacity() == 0 || spare_.size() >= SPARE_BUFFERS) return;
  buf.clear();
  spare_.push_back(std::move(buf));
}

}  // namespace vesk::core
