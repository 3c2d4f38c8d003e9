// The most events that fall within any window of a given length: how the rate limits that count
// over a sliding window (Discord's identify buckets, its global REST limit) are checked from the
// times a fake recorded.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace corvane::test {

// `times` in any order; a window holds the events at or after its start and before its end.
template <class TimePoint, class Duration>
std::size_t most_within(std::vector<TimePoint> times, Duration window) {
  std::sort(times.begin(), times.end());
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; first < times.size(); ++first) {
    while (last < times.size() && times[last] - times[first] < window) ++last;
    most = std::max(most, last - first);
  }
  return most;
}

}  // namespace corvane::test
