// Load benchmark: the real corvane binary, inside a private network namespace, against the fake
// Discord and a fake artwork site whose pages and images answer after a fixed latency, and whose
// TLS handshakes start after a delay of their own (a path of real round trips). For 1, 50 and 200
// request messages at once (each ".p" with three links, each in its own channel) it prints the
// wall time and its ratio to one message, the median and 95th percentile time from a message's
// dispatch to its last request, the bot's CPU per handled link, its peak resident memory, the
// posts received against those expected, the TLS handshakes the page and image hosts made, and
// the fakes' CPU; and the bot's idle resident memory. The one-message round runs once more on a
// warm bot ("1 warm": one message handled first, not counted), as a user meets a running bot.
// Two workloads: pages holding the preload element, and today's road (pages without it, each
// artwork's record from the JSON API). These rounds measure the bot's own cost, so they lift
// Discord's global limit on REST requests (CORVANE_GLOBAL_RATE, 50 a second by default) out of
// the way. One more round runs at the default rate and shows the pacing: the most requests the
// fake received in any one second. Needs root (unshare); run it from anywhere:
// bench/load/load_bench [preload|today] [handshake=MS] [bot=PATH] [unpaced] [ROUNDS...]
// (the handshake delay is 100 ms by default; `bot=` runs another build of corvane, for A/B runs;
// `unpaced` leaves out the round at the default rate)
//
// `load_bench monitored [preload|today] [ROUNDS...]` prices the operators' view instead: each
// round runs in pairs, a bot without settings and one with CORVANE_HTTP_ADDR set and a scraper
// reading its /metrics every 100 ms, one after the other, and it prints the bot's CPU per link
// of each and their ratio.
//
// `load_bench commands [ROUNDS...]` sets the slash command beside ".p": for each size, a round of
// ".p" messages and a round of /pixiv commands with the same links (CORVANE_COMMANDS=1), on the
// preload pages; it prints the bot's CPU per link of each, and the time from each command's
// dispatch to its deferred answer at the fake (median, 95th percentile, most; Discord allows 3 s).
//
// `load_bench pages [ROUNDS...]` prices every page: works of 10 pages each (one record a page, the
// page list from the site's JSON API), for each size a round at the default of one page a work and
// one with CORVANE_PAGES=10 (a message of ten files a link); it prints the bot's CPU per posted
// image of each, their ratio, and the peak resident memory of each.
//
// `load_bench cores [preload|today] [reference=PATH] [ROUNDS...]` prices the machine's size: it
// first measures the byte floor (AES-256-GCM and loopback TCP over 16 KiB records, the CPU the
// bytes of a link must cost), then for each workload and size (200 by default) runs a round with
// the bot alone pinned to 2, 4, 8 and all the usable cores (its worker count follows), the fakes'
// threads on the cores left (or on all when none are). It prints the wall time beside its bound
// (the busiest host's requests through 16 connections, each answer 50 ms late), the CPU per link
// and its ratio to the 2-core row's, the bot's threads (idle and at the end) and context switches
// per link, its peak and idle memory, and its CPU per link as a multiple of the byte floor. With `reference=PATH` (a folder
// holding the discord.js reference bot: bot.js and package-lock.json; implies `cores`), it copies
// the folder into a scratch folder ($XDG_CACHE_HOME or ~/.cache, /corvane-load-bench/reference),
// runs `npm ci` there when the copy's lock differs, and runs `node bot.js TOKEN` against the same
// fakes and workload on 2 and on all the cores, pinned as Corvane is, right after Corvane's round,
// its posts checked as Corvane's are; it prints both bots' CPU per link, peak and idle memory,
// wall time and context switches, and the reference's over Corvane's.
#include "bot_round.h"
#include "byte_floor.h"
#include "comparisons.h"
#include "core_placement.h"
#include "core_series.h"
#include "e2e/private_network.h"
#include "load_average.h"
#include "reference_bot.h"
#include "round_table.h"
#include "support/test_pki.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace corvane::bench {
namespace {

constexpr const char* system_bundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr int single_message_repeats = 5;  // the one-message round, run alone this many times
constexpr int paced_messages = 50;         // the round at the default rate

enum class Mode { rounds, monitored, commands, pages, cores };

struct Arguments {
  Mode mode = Mode::rounds;
  std::vector<int> sizes;
  std::string only;  // both workloads unless one is named
  bool paced = true;
  std::chrono::milliseconds handshake_delay{100};
  std::string bot_path = CORVANE_BOT_PATH;
  std::string reference;  // the reference bot's folder; empty: none
};

// The rounds by size: the one-message round alone a few times and warm, the others once.
void rounds_by_size(Bench& bench, const std::vector<int>& sizes) {
  std::vector<RoundResult> rounds;
  double single_wall = 0, single_cpu = 0;
  std::size_t single_links = 0;
  for (int size : sizes) {
    if (size != 1) {
      rounds.push_back(bench.round(size));
      continue;
    }
    // Alone, one message is short: the median of a few runs, CPU summed over all of them.
    std::vector<double> walls, latencies;
    RoundResult kept;
    for (int i = 0; i < single_message_repeats; ++i) {
      kept = bench.round(1);
      walls.push_back(kept.wall_seconds);
      latencies.insert(latencies.end(), kept.latencies.begin(), kept.latencies.end());
      single_cpu += kept.bot_cpu_seconds;
      single_links += links_per_message;
    }
    single_wall = median(walls);
    kept.latencies = std::move(latencies);
    rounds.push_back(kept);
    // The same message on a bot that has handled one: what a user meets on a running bot.
    RoundResult warm;
    std::vector<double> warm_latencies;
    for (int i = 0; i < single_message_repeats; ++i) {
      warm = bench.round(1, {.warm = true});
      warm_latencies.insert(warm_latencies.end(), warm.latencies.begin(), warm.latencies.end());
    }
    warm.latencies = std::move(warm_latencies);
    rounds.push_back(warm);
  }
  if (single_wall == 0) single_wall = 1;
  print_rounds(bench.workload().name, rounds, single_wall, std::max<std::size_t>(single_links, 1), single_cpu);
}

int run(const Arguments& args) {
  usable_cores();  // read before any pinning narrows them
  std::optional<ReferenceInstall> reference;
  if (!args.reference.empty()) reference = install_reference(args.reference, default_reference_scratch());
  const auto problem = test::enter_private_network(test::service_hosts());
  if (!problem.empty()) {
    std::fprintf(stderr, "load_bench needs a private network namespace (root): %s\n", problem.c_str());
    return 1;
  }
  const auto pki = test::make_test_pki({"discord.com", "gateway.discord.gg", "www.pixiv.net", "img.example.net"}, {});
  // The system's CA bundle with the test CA at its end: the bot loads every certificate of it.
  const std::string bundle = pki.dir + "/system-and-test-ca.pem";
  {
    std::ofstream out(bundle);
    out << std::ifstream(system_bundle).rdbuf() << std::ifstream(pki.ca_file).rdbuf();
  }
  const BotProgram corvane = corvane_program(args.bot_path, bundle);
  std::printf("corvane load: %s; latency %lld ms per page, API and image answer, %lld ms before each TLS "
              "handshake of the page and image hosts; images of %zu KiB; %d links per message, one channel per "
              "message; CPUs online %ld, usable %zu; load average %s\n",
              args.bot_path.c_str(), static_cast<long long>(latency.count()),
              static_cast<long long>(args.handshake_delay.count()), image_bytes / 1024, links_per_message,
              ::sysconf(_SC_NPROCESSORS_ONLN), usable_cores().size(), load_average().c_str());
  if (reference)
    std::printf("reference: node %s %s\n", reference->version.c_str(), reference->script.c_str());

  if (args.mode == Mode::commands) {
    Bench bench(pki, corvane, preload_pages(), args.handshake_delay);
    compare_commands(bench, args.sizes);
    return 0;
  }
  if (args.mode == Mode::pages) {
    Bench bench(pki, corvane, multi_page_works(), args.handshake_delay);
    compare_pages(bench, args.sizes);
    return 0;
  }
  std::vector<Workload> workloads;
  if (args.only != "today") workloads.push_back(preload_pages());
  if (args.only != "preload") workloads.push_back(api_records());

  if (args.mode == Mode::cores) {
    const ByteCosts costs = measure_byte_costs();
    std::printf("byte costs (CPU of one thread each, 16 KiB records): AES-256-GCM %.3f ns a byte to seal, %.3f to "
                "open; loopback TCP %.3f ns a byte to send, %.3f to receive (load average %s)\n",
                costs.encrypt, costs.decrypt, costs.send, costs.receive, load_average().c_str());
    const std::optional<BotProgram> other =
        reference ? std::optional(reference_program(*reference, pki.ca_file)) : std::nullopt;
    for (const Workload& workload : workloads) {
      Bench bench(pki, corvane, workload, args.handshake_delay);
      for (int size : args.sizes) core_series(bench, size, series_core_counts(), costs, other ? &*other : nullptr);
    }
    return 0;
  }

  for (const Workload& workload : workloads) {
    Bench bench(pki, corvane, workload, args.handshake_delay);
    if (args.mode == Mode::monitored)
      compare_monitored(bench, args.sizes);
    else
      rounds_by_size(bench, args.sizes);
  }

  // The same bot at Discord's default global rate: its requests queue for their turns.
  if (args.mode != Mode::rounds || !args.paced) return 0;
  Bench bench(pki, corvane, workloads.front(), args.handshake_delay);
  const RoundResult paced = bench.round(paced_messages, {.paced = true});
  std::printf("\nat the default global rate (%s): %d messages, wall %.3f s, posts %zu/%zu%s, "
              "most REST requests the fake received in any second: %zu\n",
              workloads.front().name.c_str(), paced.messages, paced.wall_seconds, paced.posts, paced.expected,
              paced.all_posted() ? "" : " BAD", paced.most_in_a_second);
  return 0;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  using corvane::bench::Mode;
  corvane::bench::Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "monitored")
      args.mode = Mode::monitored;
    else if (arg == "commands")
      args.mode = Mode::commands;
    else if (arg == "pages")
      args.mode = Mode::pages;
    else if (arg == "cores")
      args.mode = Mode::cores;
    else if (arg == "unpaced")
      args.paced = false;
    else if (arg == "preload" || arg == "today")
      args.only = arg;
    else if (arg.starts_with("bot="))
      args.bot_path = arg.substr(4);
    else if (arg.starts_with("handshake="))
      args.handshake_delay = std::chrono::milliseconds(std::atol(arg.c_str() + 10));
    else if (arg.starts_with("reference="))
      args.reference = arg.substr(10);
    else
      args.sizes.push_back(std::atoi(argv[i]));
  }
  if (!args.reference.empty()) args.mode = Mode::cores;
  if (args.sizes.empty()) args.sizes = args.mode == Mode::cores ? std::vector<int>{200} : std::vector<int>{1, 50, 200};
  return corvane::bench::run(args);
}
