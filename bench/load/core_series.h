// The bot pinned to more and more cores, and the reference bot beside it, against the same fakes
// and workload in one run: what a link costs by the machine's size, against the byte floor.
#pragma once

#include "bot_round.h"
#include "byte_floor.h"

#include <cstddef>
#include <vector>

namespace corvane::bench {

// The core counts of the series: 2, 4, 8 and all the usable cores, those the machine has.
std::vector<std::size_t> series_core_counts();

// For each core count, a round of `size` messages with Corvane pinned to that many cores (the
// fakes on the others), and with `reference` (when given) on the fewest and on all of them.
// Prints the series (wall against its bound, CPU per link and its ratio to the first row's,
// context switches, memory, the multiple of the byte floor), then Corvane beside the reference.
void core_series(Bench& bench, int size, const std::vector<std::size_t>& core_counts, const ByteCosts& costs,
                 const BotProgram* reference);

}  // namespace corvane::bench
