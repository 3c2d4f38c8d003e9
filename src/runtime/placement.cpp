/*
 * Scans the shares in order, with the lowest index winning among equal shares when none is below
 * `busy`.
 */
#include "runtime/placement.h"

#include <algorithm>

namespace corvane {

std::size_t pick_worker(std::span<const double> shares, double busy) {
  for (std::size_t i = 0; i < shares.size(); ++i)
    if (shares[i] < busy) return i;
  return static_cast<std::size_t>(std::min_element(shares.begin(), shares.end()) - shares.begin());
}

}  // namespace corvane
