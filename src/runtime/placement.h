// Which worker takes new work (a message's handling, and so the connections it uses): the first,
// in order, that is not busy; when every worker is busy, the least busy. A worker is busy when its
// thread used at least `busy_share` of a CPU over the last sample. A light load then stays on
// one or two workers, whose threads stay awake between completions, and a heavy one spreads over
// as many as it needs: a worker asleep costs a wake-up for each completion it gets (an
// inter-processor interrupt and a context switch), which on a virtual machine costs more than
// the work of that completion.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

namespace corvane {

inline constexpr double busy_share = 0.5;

// `shares[i]`: worker i's share of one CPU over the last sample. Not empty.
std::size_t pick_worker(std::span<const double> shares, double busy = busy_share);

// Each worker's share of one CPU between two readings of the workers' CPU times, with the wall
// time between them.
class WorkerLoad {
 public:
  using Clock = std::chrono::steady_clock;
  // A new reading is taken at most this often; shares stay as they were in between.
  static constexpr auto sample_period = std::chrono::milliseconds(25);

  explicit WorkerLoad(std::size_t workers) : cpu_(workers), shares_(workers, 0.0) {}

  // The shares as of `now`, from `cpu`, the workers' CPU times read at `now`, when the last
  // reading is a sample period old; otherwise the last shares, and `cpu` is not read.
  template <class ReadCpu>
  std::span<const double> at(Clock::time_point now, ReadCpu&& cpu) {
    if (sampled_ && now - sampled_at_ < sample_period) return shares_;
    std::vector<std::chrono::nanoseconds> read = cpu();
    if (sampled_ && read.size() == cpu_.size()) {
      const double wall = std::chrono::duration<double>(now - sampled_at_).count();
      for (std::size_t i = 0; i < cpu_.size(); ++i)
        shares_[i] = wall > 0 ? std::chrono::duration<double>(read[i] - cpu_[i]).count() / wall : 0.0;
    }
    if (read.size() == cpu_.size()) cpu_ = std::move(read);
    sampled_ = true;
    sampled_at_ = now;
    return shares_;
  }

 private:
  std::vector<std::chrono::nanoseconds> cpu_;
  std::vector<double> shares_;
  Clock::time_point sampled_at_{};
  bool sampled_ = false;
};

}  // namespace corvane
