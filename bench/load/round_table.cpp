/*
 * Computes the rank statistics of a load bench and prints a workload's rounds as a table. Both
 * statistics take their vector by value, so their sorting leaves the caller's samples in order;
 * the row printer draws its latency columns from the quantile.
 */
#include "round_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvane::bench {

// With three values, q 0.5 gives ceil(1.5) = 2, the second smallest, and q 0.95 gives ceil(2.85) =
// 3, the largest.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  // The clamp keeps q = 0 from giving rank 0, whose index would wrap around.
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// `single_wall` divides every row's wall time, so it must not be zero.
void print_rounds(const std::string& workload, const std::vector<RoundResult>& rounds, double single_wall,
                  std::size_t single_links_total, double single_cpu_total) {
  std::printf("\nworkload: %s\n", workload.c_str());
  std::printf("%9s %9s %8s %9s %9s %14s %9s %9s %10s %11s %12s %10s\n", "messages", "wall s", "ratio", "p50 ms",
              "p95 ms", "CPU/link ms", "peak MB", "idle MB", "posts", "handshakes", "fakes CPU s", "most/s");
  for (const auto& r : rounds) {
    // A warm one-message round keeps its own figures; only the cold one takes the totals.
    const bool single = r.messages == 1 && !r.warm;
    const double wall = single ? single_wall : r.wall_seconds;
    const double cpu_per_link =
        single ? single_cpu_total * 1e3 / static_cast<double>(single_links_total) : r.cpu_ms_per_link();
    char posts[64];
    std::snprintf(posts, sizeof posts, "%zu/%zu%s%s", r.posts, r.expected, r.duplicates ? " DUP" : "",
                  r.wrong || !r.complete ? " BAD" : "");
    char handshakes[32];
    std::snprintf(handshakes, sizeof handshakes, "%zu+%zu", r.site_handshakes, r.image_handshakes);
    char messages[16];
    std::snprintf(messages, sizeof messages, "%d%s", r.messages, r.warm ? " warm" : "");
    std::printf("%9s %9.3f %8.2f %9.0f %9.0f %14.2f %9.1f %9.1f %10s %11s %12.2f %10zu\n", messages, wall,
                wall / single_wall, quantile(r.latencies, 0.5) * 1e3, quantile(r.latencies, 0.95) * 1e3,
                cpu_per_link, r.peak_mb, r.idle_mb, posts, handshakes, r.fakes_cpu_seconds, r.most_in_a_second);
  }
}

}  // namespace corvane::bench
