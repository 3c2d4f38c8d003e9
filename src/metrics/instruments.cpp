/*
 * Converts bounds to nanoseconds once, so that observe() compares and sums integers only.
 */
#include "metrics/instruments.h"

#include <algorithm>

namespace corvane::metrics {

Histogram::Histogram(std::initializer_list<double> bounds_seconds) noexcept {
  for (double bound : bounds_seconds) {
    if (bound_count_ == max_bounds) break;
    bounds_ns_[bound_count_++] = static_cast<std::int64_t>(bound * 1e9);
  }
}

void Histogram::observe(std::chrono::nanoseconds duration) noexcept {
  // A negative duration counts as zero; otherwise it would lower the sum.
  const std::int64_t ns = std::max<std::int64_t>(duration.count(), 0);
  const auto first = bounds_ns_.cbegin(), last = first + static_cast<std::ptrdiff_t>(bound_count_);
  // A bound includes its own value: with 0.1 and 0.25, 0.1 s gives bucket 0, 0.3 s bucket 2.
  const auto bucket = static_cast<std::size_t>(std::lower_bound(first, last, ns) - first);
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(static_cast<std::uint64_t>(ns), std::memory_order_relaxed);
}

}  // namespace corvane::metrics
