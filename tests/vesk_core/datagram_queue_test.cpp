#include <gtest/gtest.h>

#include <string>

#include "vesk/core/datagram_queue.hpp"

namespace vesk::core::test {
namespace {

std::vector<std::uint8_t> of(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

// Pushes datagrams of the given sizes (each filled with its index) under `cap`, then reads what is left.
std::vector<std::uint8_t> survivors(const std::vector<std::size_t>& sizes, std::size_t cap, std::size_t& bytes) {
  DatagramQueue q;
  for (std::size_t i = 0; i < sizes.size(); ++i) q.push(of(sizes[i], static_cast<std::uint8_t>(i)), cap);
  bytes = q.bytes();
  std::vector<std::uint8_t> left;
  while (!q.empty()) {
    auto d = q.pop({});
    left.push_back(d.empty() ? 0xff : d.front());
  }
  return left;
}

TEST(DatagramQueue, AFullQueueDropsTheOldestAndKeepsTheNewest) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t cap;
    std::vector<std::uint8_t> left;  // indexes of the datagrams still queued, oldest first
    std::size_t bytes;
  };
  const Case cases[] = {
      {{100, 100, 100}, 300, {0, 1, 2}, 300},  // exactly full: nothing goes
      {{100, 100, 100}, 299, {1, 2}, 200},     // one byte over: the oldest goes
      {{100, 100, 250}, 300, {2}, 250},        // a large one pushes out several
      {{100, 500}, 300, {1}, 500},             // larger than the budget alone: still queued, the rest goes
      {{0, 0, 10}, 5, {2}, 10},                // empty datagrams count as datagrams
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap << ", " << c.sizes.size() << " datagrams");
    std::size_t bytes = 0;
    EXPECT_EQ(survivors(c.sizes, c.cap, bytes), c.left);
    EXPECT_EQ(bytes, c.bytes);
  }
}

// A reader that hands back each buffer it is done with, and datagrams dropped from a full queue, leave their
// memory to the next datagram in: a steady flow allocates nothing.
TEST(DatagramQueue, BuffersGoRoundInASteadyFlow) {
  DatagramQueue q;
  q.push(of(64, 1), 1000);
  std::vector<std::uint8_t> held = q.pop({});
  const std::uint8_t* mem = held.data();
  q.push(of(64, 2), 1000);
  held = q.pop(std::move(held));
  EXPECT_EQ(held.front(), 2);
  q.push(of(64, 3), 1000);  // in the buffer datagram 1 came in

  // A full queue: 5 drops 4, 6 drops 5 and comes in 4's buffer, which was 3's.
  std::vector<std::uint8_t> three = q.pop({});
  EXPECT_EQ(three.data(), mem);
  const std::uint8_t* three_mem = three.data();
  q.push(of(64, 0), 1000);
  q.pop(std::move(three));
  q.push(of(64, 4), 64);
  q.push(of(64, 5), 64);
  q.push(of(64, 6), 64);
  EXPECT_EQ(q.size(), 1u);
  std::vector<std::uint8_t> six = q.pop({});
  EXPECT_EQ(six.front(), 6);
  EXPECT_EQ(six.data(), three_mem);
  EXPECT_EQ(q.bytes(), 0u);
}

}  // namespace
}  // namespace vesk::core::test
