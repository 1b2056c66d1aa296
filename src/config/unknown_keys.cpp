#include "config/unknown_keys.hpp"

namespace quillet::config {

void sort_by_line(std::vector<UnknownKey>& keys) {
  std::stable_sort(keys.begin(), keys.end(), [](const UnknownKey& a, const UnknownKey& b) { return a.line < b.line; });
}

}  // namespace quillet::config
