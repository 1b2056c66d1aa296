// A FIFO of bytes in fixed-size chunks drawn from a pool, so stream buffers neither reallocate (sent but
// unacknowledged bytes must stay where QUIC saw them) nor allocate in the steady state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace vesk::detail {

class ChunkPool {
 public:
  static constexpr std::size_t CHUNK = 16 * 1024;
  explicit ChunkPool(std::size_t max_free = 256) : max_free_(max_free) {}
  ~ChunkPool() {
    for (auto* c : free_) delete[] c;
  }
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  std::uint8_t* get() {
    if (free_.empty()) return new std::uint8_t[CHUNK];
    auto* c = free_.back();
    free_.pop_back();
    return c;
  }
  void put(std::uint8_t* c) {
    if (free_.size() >= max_free_) {
      delete[] c;
      return;
    }
    free_.push_back(c);
  }

 private:
  std::size_t max_free_;
  std::vector<std::uint8_t*> free_;
};

struct ConstBuf {
  const std::uint8_t* data;
  std::size_t len;
};

class ByteQueue {
 public:
  explicit ByteQueue(std::shared_ptr<ChunkPool> pool) : pool_(std::move(pool)) {}
  ~ByteQueue() { clear(); }
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      std::size_t tail = (head_ + size_) % ChunkPool::CHUNK;
      if (tail == 0 && head_ + size_ == chunks_.size() * ChunkPool::CHUNK) chunks_.push_back(pool_->get());
      std::size_t n = std::min(data.size(), ChunkPool::CHUNK - tail);
      std::memcpy(chunks_.back() + tail, data.data(), n);
      size_ += n;
      data = data.subspan(n);
    }
  }

  // Up to `max_vecs` pieces covering at most `max_bytes` bytes, starting `skip` bytes after the head.
  std::size_t peek(std::size_t skip, ConstBuf* out, std::size_t max_vecs, std::size_t max_bytes) const {
    if (skip >= size_) return 0;
    std::size_t pos = head_ + skip;
    std::size_t left = std::min(size_ - skip, max_bytes);
    std::size_t n = 0;
    while (left > 0 && n < max_vecs) {
      std::size_t ci = pos / ChunkPool::CHUNK, off = pos % ChunkPool::CHUNK;
      std::size_t len = std::min(left, ChunkPool::CHUNK - off);
      out[n++] = ConstBuf{chunks_[ci] + off, len};
      pos += len;
      left -= len;
    }
    return n;
  }

  // Copies from the head into `dst` and removes what was copied.
  std::size_t read(std::span<std::uint8_t> dst) {
    std::size_t total = 0;
    while (total < dst.size() && size_ > 0) {
      std::size_t n = std::min({dst.size() - total, size_, ChunkPool::CHUNK - head_});
      std::memcpy(dst.data() + total, chunks_.front() + head_, n);
      total += n;
      consume(n);
    }
    return total;
  }

  void consume(std::size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    head_ += n;
    while (head_ >= ChunkPool::CHUNK) {
      pool_->put(chunks_.front());
      chunks_.pop_front();
      head_ -= ChunkPool::CHUNK;
    }
    if (size_ == 0 && !chunks_.empty()) {
      // Keep one chunk for the next append instead of returning it to the pool and taking it back.
      while (chunks_.size() > 1) {
        pool_->put(chunks_.back());
        chunks_.pop_back();
      }
      head_ = 0;
    }
  }

  void clear() {
    for (auto* c : chunks_) pool_->put(c);
    chunks_.clear();
    head_ = 0;
    size_ = 0;
  }

 private:
  std::shared_ptr<ChunkPool> pool_;
  std::deque<std::uint8_t*> chunks_;
  std::size_t head_ = 0;  // offset of the first byte within chunks_.front()
  std::size_t size_ = 0;
};

}  // namespace vesk::detail
