// Counters, gauges and histograms: plain atomics, cheap enough for every request's path. Reads
// for an exposition are relaxed too: a scrape may see one observation counted in one series and
// not yet in another, never a torn number.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace corvane::metrics {

// Only ever goes up (from 0 at the start of the process).
class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Time spent, summed in nanoseconds (exact under concurrent adds) and shown in seconds.
class SecondsCounter {
 public:
  void add(std::chrono::nanoseconds spent) noexcept {
    if (spent.count() > 0) nanoseconds_.fetch_add(static_cast<std::uint64_t>(spent.count()), std::memory_order_relaxed);
  }
  double seconds() const noexcept { return static_cast<double>(nanoseconds_.load(std::memory_order_relaxed)) / 1e9; }

 private:
  std::atomic<std::uint64_t> nanoseconds_{0};
};

// Goes up and down.
class Gauge {
 public:
  void add(std::int64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void sub(std::int64_t n = 1) noexcept { value_.fetch_sub(n, std::memory_order_relaxed); }
  void set(std::int64_t n) noexcept { value_.store(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// The latest of a measured duration, shown in seconds; unknown until the first is set.
class LatestSeconds {
 public:
  void set(std::chrono::nanoseconds duration) noexcept {
    nanoseconds_.store(duration.count() < 0 ? 0 : duration.count(), std::memory_order_relaxed);
  }
  bool known() const noexcept { return nanoseconds_.load(std::memory_order_relaxed) >= 0; }
  double seconds() const noexcept { return static_cast<double>(nanoseconds_.load(std::memory_order_relaxed)) / 1e9; }

 private:
  std::atomic<std::int64_t> nanoseconds_{-1};
};

// Durations in fixed buckets. Each observation lands in one bucket (the first whose upper bound
// holds it, or the last, unbounded one); the cumulative counts Prometheus wants are summed when
// read, so the +Inf bucket always equals the count.
class Histogram {
 public:
  static constexpr std::size_t max_bounds = 16;

  // Upper bounds in seconds, ascending, at most max_bounds of them.
  Histogram(std::initializer_list<double> bounds_seconds) noexcept;

  void observe(std::chrono::nanoseconds duration) noexcept;

  std::size_t bound_count() const noexcept { return bound_count_; }
  double bound_seconds(std::size_t i) const noexcept { return static_cast<double>(bounds_ns_[i]) / 1e9; }
  // Observations in bucket i alone (i == bound_count(): above the last bound).
  std::uint64_t bucket(std::size_t i) const noexcept { return buckets_[i].load(std::memory_order_relaxed); }
  double sum_seconds() const noexcept { return static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9; }

 private:
  std::array<std::int64_t, max_bounds> bounds_ns_{};
  std::size_t bound_count_ = 0;
  std::array<std::atomic<std::uint64_t>, max_bounds + 1> buckets_{};
  std::atomic<std::uint64_t> sum_ns_{0};
};

// One counter per value of an enumeration that ends with `count`, indexed by the enumeration.
template <class Enum, class Instrument = Counter>
class ByLabel {
 public:
  static constexpr std::size_t size = static_cast<std::size_t>(Enum::count);
  Instrument& operator[](Enum e) noexcept { return items_[static_cast<std::size_t>(e)]; }
  const Instrument& at(std::size_t i) const noexcept { return items_[i]; }

 private:
  std::array<Instrument, size> items_{};
};

}  // namespace corvane::metrics
