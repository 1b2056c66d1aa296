/*
 * Draws the random choices for fair races.
 */
#include "util/timeout.hpp"

#include <random>

namespace quillet::util::detail {

bool coin_flip() {
  // Per thread, so calls need no lock.
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(engine);
}

}  // namespace quillet::util::detail
