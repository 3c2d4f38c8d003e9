// The table of a workload's rounds by size, and the statistics the tables share.
#pragma once

#include "round_result.h"

#include <cstddef>
#include <string>
#include <vector>

namespace corvane::bench {

// The `q` quantile of `values` (0.5: the median), by the nearest rank.
double quantile(std::vector<double> values, double q);
// The middle value (the upper one of an even count).
double median(std::vector<double> values);

// One row per round: wall time and its ratio to one message's, latency, CPU per link, memory,
// posts, handshakes, the fakes' CPU and the most REST requests in a second. The one-message row
// takes its wall time and CPU from all its runs (`single_*`).
void print_rounds(const std::string& workload, const std::vector<RoundResult>& rounds, double single_wall,
                  std::size_t single_links_total, double single_cpu_total);

}  // namespace corvane::bench
