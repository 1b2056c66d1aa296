// Datagrams waiting to be sent or read, oldest first, within a byte budget. Not locked: its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace vesk::core {

class DatagramQueue {
 public:
  // Emptied buffers kept for reuse: enough for a burst, little for a connection that has one.
  static constexpr std::size_t SPARE_BUFFERS = 16;

  // Queues a copy of `data`; while the queue holds more than `cap` bytes its oldest datagrams (the stalest) are
  // dropped, never the one just queued.
  void push(std::span<const std::uint8_t> data, std::size_t cap);
  // The oldest datagram, in a buffer of its own; `give_back` (one the caller is done with) serves a later one, so a
  // steady flow allocates none.
  std::vector<std::uint8_t> pop(std::vector<std::uint8_t> give_back);
  bool empty() const { return queue_.empty(); }
  std::size_t size() const { return queue_.size(); }
  std::size_t bytes() const { return bytes_; }
  void clear();

 private:
  void keep(std::vector<std::uint8_t> buf);

  std::deque<std::vector<std::uint8_t>> queue_;
  std::size_t bytes_ = 0;
  std::vector<std::vector<std::uint8_t>> spare_;
};

}  // namespace vesk::core
