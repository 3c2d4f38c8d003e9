#include "core_series.h"
#include "load_average.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

namespace corvane::bench {
namespace {

// Corvane's request slots a host: the burst's requests to one host go through this many
// connections at once, each answer `latency` late.
constexpr std::size_t connections_a_host = 16;

// The least wall time of a round: its busiest host's requests, `connections_a_host` at a time.
double wall_bound_seconds(const RoundResult& r) {
  const std::size_t busiest = std::max(r.site_requests, r.image_requests);
  return static_cast<double>(busiest) / connections_a_host * std::chrono::duration<double>(latency).count();
}

// "4/20": the bot's threads when idle and at the round's end.
std::string threads_of(const RoundResult& r) {
  return std::to_string(r.idle_threads) + "/" + std::to_string(r.end_threads);
}

std::string posts_of(const RoundResult& r) {
  return std::to_string(r.posts) + "/" + std::to_string(r.expected) + (r.duplicates ? " DUP" : "") +
         (r.wrong || !r.complete ? " BAD" : "");
}

// Goals: CPU per link on all cores within this multiple of the fewest cores' figure; the
// reference's CPU per link and peak memory at least this multiple of Corvane's.
constexpr double cpu_growth_goal = 1.25;
constexpr double leaner_goal = 10;

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

std::vector<std::size_t> series_core_counts() {
  const std::size_t all = usable_cores().size();
  std::vector<std::size_t> counts;
  for (std::size_t n : {std::size_t{2}, std::size_t{4}, std::size_t{8}})
    if (n < all) counts.push_back(n);
  counts.push_back(all);
  return counts;
}

void core_series(Bench& bench, int size, const std::vector<std::size_t>& core_counts, const ByteCosts& costs,
                 const BotProgram* reference) {
  std::map<std::size_t, RoundResult> corvane, other;
  std::map<std::size_t, std::string> placements;  // as asked, and the bot's cores as it has them
  for (std::size_t cores : core_counts) {
    const CorePlacement placement = place(cores);
    corvane[cores] = bench.round(size, {.placement = placement});
    if (reference && (cores == core_counts.front() || cores == core_counts.back()))
      other[cores] = bench.round(size, {.program = reference, .placement = placement});
    // The placement as the bots have it: a bot on other cores than asked says so in its row.
    placements[cores] = placement.describe();
    for (const auto* r : {&corvane[cores], other.contains(cores) ? &other[cores] : nullptr})
      if (r && r->bot_cores != placement.bot_list()) placements[cores] += " (a bot on " + r->bot_cores + "!)";
  }

  // The bytes a link moves, from Corvane's first round: the same workload moves the same bytes.
  const RoundResult& first = corvane.begin()->second;
  const double received = static_cast<double>(first.bytes_received) / first.links();
  const double sent = static_cast<double>(first.bytes_sent) / first.links();
  const double floor_ms = costs.floor_ms(received, sent);
  std::printf("\nworkload: %s; %d messages of %d links at once, each bot pinned to its cores "
              "(sched_setaffinity at its start: its worker count follows), the fakes' threads on the cores left\n",
              bench.workload().name.c_str(), size, links_per_message);
  std::printf("byte floor: a link receives %.0f KB (pages, API answers, images) and sends %.0f KB (requests to "
              "Discord): %.3f ms a link\n",
              received / 1e3, sent / 1e3, floor_ms);
  std::printf("%6s %-36s %8s %8s %8s %7s %12s %8s %11s %9s %9s %8s %11s\n", "cores", "placement", "threads", "wall s",
              "bound s", "wall/b", "CPU/link ms", "ratio", "switch/link", "peak MB", "idle MB", "x floor", "posts");
  const double base = first.cpu_ms_per_link();
  for (const auto& [cores, r] : corvane)
    std::printf("%6zu %-36s %8s %8.3f %8.3f %7.2f %12.2f %8.2f %11.1f %9.1f %9.1f %8.1f %11s\n", cores,
                placements[cores].c_str(), threads_of(r).c_str(), r.wall_seconds, wall_bound_seconds(r),
                ratio(r.wall_seconds, wall_bound_seconds(r)), r.cpu_ms_per_link(), ratio(r.cpu_ms_per_link(), base),
                static_cast<double>(r.context_switches) / r.links(), r.peak_mb, r.idle_mb,
                ratio(r.cpu_ms_per_link(), floor_ms), posts_of(r).c_str());
  const double widest = ratio(corvane.rbegin()->second.cpu_ms_per_link(), base);
  std::printf("(ratio: CPU per link against the %zu-core row; goal at most %.2f on all cores: %s; the load average: "
              "%s)\n",
              corvane.begin()->first, cpu_growth_goal, widest <= cpu_growth_goal ? "met" : "not met",
              load_average().c_str());
  if (other.empty()) return;

  std::printf("\nCorvane beside %s, same fakes and workload, one after the other on the same cores "
              "(x: the reference's figure over Corvane's)\n",
              reference->name.c_str());
  std::printf("%6s %-10s %12s %9s %9s %8s %11s %8s %9s\n", "cores", "bot", "CPU/link ms", "peak MB", "idle MB", "wall s",
              "switch/link", "threads", "posts");
  for (const auto& [cores, theirs] : other) {
    const RoundResult& ours = corvane[cores];
    for (const auto* r : {&ours, &theirs})
      std::printf("%6zu %-10s %12.2f %9.1f %9.1f %8.3f %11.1f %8s %9s\n", cores,
                  r == &ours ? "corvane" : reference->name.c_str(), r->cpu_ms_per_link(), r->peak_mb, r->idle_mb,
                  r->wall_seconds, static_cast<double>(r->context_switches) / r->links(), threads_of(*r).c_str(),
                  posts_of(*r).c_str());
    const double cpu = ratio(theirs.cpu_ms_per_link(), ours.cpu_ms_per_link()), peak = ratio(theirs.peak_mb, ours.peak_mb);
    std::printf("%6zu %-10s %11.1fx %8.1fx %8.1fx %7.2fx %10.2fx   goal %.0fx: CPU %s, peak %s\n", cores, "x", cpu, peak,
                ratio(theirs.idle_mb, ours.idle_mb), ratio(theirs.wall_seconds, ours.wall_seconds),
                ratio(static_cast<double>(theirs.context_switches), static_cast<double>(ours.context_switches)),
                leaner_goal, cpu >= leaner_goal ? "met" : "not met", peak >= leaner_goal ? "met" : "not met");
  }
  std::printf("(the load average: %s)\n", load_average().c_str());
}

}  // namespace corvane::bench
