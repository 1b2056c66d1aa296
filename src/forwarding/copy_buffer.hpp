// The buffer of one direction of a TCP copy.
//
// It starts at 8 KiB, so an idle or interactive connection holds little memory, and doubles (up to 256 KiB) each
// time a read fills it: a bulk transfer then moves large chunks per wake-up instead of paying a read, a stream write
// and their hand-offs between threads for every 8 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillet::forwarding {

class CopyBuffer {
 public:
  static constexpr std::size_t INITIAL_SIZE = 8 * 1024;
  static constexpr std::size_t MAX_SIZE = 256 * 1024;

  CopyBuffer() : bytes_(INITIAL_SIZE) {}

  // Where the next read goes.
  std::span<std::uint8_t> space() { return std::span<std::uint8_t>(bytes_); }
  // The first `n` bytes, as read.
  std::span<const std::uint8_t> data(std::size_t n) const { return std::span<const std::uint8_t>(bytes_.data(), n); }
  std::size_t size() const { return bytes_.size(); }

  // After a read of `n` bytes has been passed on: a full read means more was waiting.
  void consumed(std::size_t n) {
    if (n == bytes_.size() && bytes_.size() < MAX_SIZE) bytes_.resize(bytes_.size() * 2);
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace quillet::forwarding
