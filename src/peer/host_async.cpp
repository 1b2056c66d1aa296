#include "peer/host_async.hpp"

#include <random>

namespace quillet::peer::detail {

bool coin_flip() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(engine);
}

}  // namespace quillet::peer::detail
