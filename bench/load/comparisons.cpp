/*
 * Prices a bot setting by running rounds on one shared Bench, the default round before the changed
 * one, and prints a table row per size. Results are reduced to CPU, latency or memory figures that
 * go straight to standard output. A failed delivery does not stop a table: it marks the row BAD,
 * and its figures may then cover incomplete work.
 */
#include "comparisons.h"
#include "round_table.h"

#include <algorithm>
#include <cstdio>

namespace corvane::bench {
namespace {

constexpr int monitored_pairs = 5;  // pairs of rounds per size in the monitored comparison

}  // namespace

void compare_monitored(Bench& bench, const std::vector<int>& sizes) {
  std::printf("\nworkload: %s; CPU per link in ms, %d pairs a size, plain then with /metrics read every %lld ms\n",
              bench.workload().name.c_str(), monitored_pairs, static_cast<long long>(scrape_every.count()));
  std::printf("%9s %12s %12s %10s %10s %10s %12s %10s\n", "messages", "plain", "monitored", "ratio", "min ratio",
              "max ratio", "scrapes", "posts");
  for (int size : sizes) {
    std::vector<double> plain, monitored, ratios;
    std::size_t scrapes = 0, failed = 0;
    bool all_posted = true;
    // Plain and monitored rounds alternate, so slow drift of the machine falls on both sides
    // alike.
    for (int pair = 0; pair < monitored_pairs; ++pair) {
      const RoundResult a = bench.round(size, {.monitored = false});
      const RoundResult b = bench.round(size, {.monitored = true});
      plain.push_back(a.cpu_ms_per_link());
      monitored.push_back(b.cpu_ms_per_link());
      ratios.push_back(monitored.back() / plain.back());
      scrapes += b.scrapes;
      failed += b.failed_scrapes;
      // One bad round spoils the whole row: the flag cannot return to true within a size.
      all_posted = all_posted && a.posts == a.expected && b.posts == b.expected && !a.wrong && !b.wrong;
    }
    char scraped[32];
    // Good reads over attempts: 95 scrapes and 5 failures print as 95/100.
    std::snprintf(scraped, sizeof scraped, "%zu/%zu", scrapes, scrapes + failed);
    // The ratio divides the two medians, while min and max come from single pairs and show the
    // spread.
    std::printf("%9d %12.2f %12.2f %10.3f %10.3f %10.3f %12s %10s\n", size, median(plain), median(monitored),
                median(monitored) / median(plain), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), scraped, all_posted ? "all" : "BAD");
  }
}

void compare_commands(Bench& bench, const std::vector<int>& sizes) {
  std::printf("\nworkload: %s; \".p\" messages beside /pixiv commands, %d links each\n",
              bench.workload().name.c_str(), links_per_message);
  std::printf("%9s %14s %14s %10s %14s %14s %14s %12s\n", "requests", ".p CPU/link", "cmd CPU/link", "ratio",
              "deferred p50", "deferred p95", "deferred max", "posts");
  for (int size : sizes) {
    const RoundResult plain = bench.round(size);
    const RoundResult commands = bench.round(size, {.commands = true});
    std::vector<double> deferred = commands.deferred_seconds;
    std::sort(deferred.begin(), deferred.end());
    // Truncates share times count to an index into the sorted times: of 10 values, 0.5 picks index
    // 5 and 0.95 index 9. Empty is tested first because size() - 1 would wrap.
    auto at = [&](double share) {
      return deferred.empty() ? 0.0 : deferred[std::min(deferred.size() - 1, static_cast<std::size_t>(share * deferred.size()))];
    };
    // Each request must also have yielded one deferred time, or the percentiles would describe
    // only part of the round.
    const bool all = plain.all_posted() && commands.all_posted() && deferred.size() == static_cast<std::size_t>(size);
    std::printf("%9d %11.2f ms %11.2f ms %10.3f %11.1f ms %11.1f ms %11.1f ms %12s\n", size,
                plain.cpu_ms_per_link(), commands.cpu_ms_per_link(), commands.bot_cpu_seconds / plain.bot_cpu_seconds,
                at(0.5) * 1e3, at(0.95) * 1e3, deferred.empty() ? 0.0 : deferred.back() * 1e3, all ? "all" : "BAD");
  }
}

void compare_pages(Bench& bench, const std::vector<int>& sizes) {
  std::printf("\nworkload: %s; one page a work beside CORVANE_PAGES=%u, %d links a message\n",
              bench.workload().name.c_str(), pages_per_work, links_per_message);
  std::printf("%9s %16s %16s %10s %14s %14s %14s\n", "messages", "1 page CPU/img", "10 pages CPU/img", "ratio",
              "1 page peak", "10 pages peak", "images");
  for (int size : sizes) {
    const RoundResult one = bench.round(size);
    const RoundResult every = bench.round(size, {.pages = pages_per_work});
    const bool all = one.all_posted() && every.all_posted();
    // CPU per posted image, not per link, as the second round posts more images for the same
    // links: 2 s over 400 posts is 5 ms. The minimum of 1 avoids dividing by zero when nothing was
    // posted.
    const double one_cpu = one.bot_cpu_seconds * 1e3 / static_cast<double>(std::max<std::size_t>(one.posts, 1));
    const double every_cpu = every.bot_cpu_seconds * 1e3 / static_cast<double>(std::max<std::size_t>(every.posts, 1));
    char images[48];
    std::snprintf(images, sizeof images, "%zu+%zu%s", one.posts, every.posts, all ? "" : " BAD");
    std::printf("%9d %13.2f ms %13.2f ms %10.3f %11.1f MB %11.1f MB %14s\n", size, one_cpu, every_cpu,
                every_cpu / one_cpu, one.peak_mb, every.peak_mb, images);
  }
}

}  // namespace corvane::bench
