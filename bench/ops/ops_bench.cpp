// What the operators' view costs: one /metrics text (the bot's series, the gateway states and the
// /proc figures), its parts alone, and the counting one link adds to a handling. The load bench
// prices the same in the whole process; this says where its time would go, in figures the
// machine's noise does not drown.
#include "discord/gateway_status.h"
#include "metrics/bot_metrics.h"
#include "metrics/exposition.h"
#include "ops/monitoring.h"
#include "ops/process_metrics.h"

#include <benchmark/benchmark.h>

namespace {

using namespace corvane;

void BM_MetricsText(benchmark::State& state) {
  discord::GatewayStatusBoard gateways;
  gateways.add()->set(discord::GatewayState::in_session, std::chrono::steady_clock::now());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = ops::metrics_text(gateways);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MetricsText);

void BM_BotSeries(benchmark::State& state) {
  for (auto _ : state) {
    metrics::Exposition out;
    metrics::write(metrics::bot(), out);
    benchmark::DoNotOptimize(out.text().data());
  }
}
BENCHMARK(BM_BotSeries);

void BM_ProcessFigures(benchmark::State& state) {
  for (auto _ : state) {
    metrics::Exposition out;
    ops::write_process_metrics(out);
    benchmark::DoNotOptimize(out.text().data());
  }
}
BENCHMARK(BM_ProcessFigures);

// The counts of one link with two records, as a handling takes them: page and image bytes, two
// posts, their REST requests, the link's outcome.
void BM_CountsOfOneLink(benchmark::State& state) {
  auto& m = metrics::bot();
  for (auto _ : state) {
    m.downloaded_bytes[metrics::Download::page].add(100'000);
    for (int record = 0; record < 2; ++record) {
      m.downloaded_bytes[metrics::Download::image].add(262'144);
      m.count_rest(metrics::RestRoute::create_message, 200);
      m.posts[metrics::PostResult::sent].add();
    }
    m.links[metrics::LinkOutcome::posted].add();
  }
}
BENCHMARK(BM_CountsOfOneLink)->Threads(1)->Threads(2);

void BM_HandlingTimer(benchmark::State& state) {
  for (auto _ : state) {
    metrics::HandlingTimer handling;
    handling.finish(metrics::MessageOutcome::done);
  }
}
BENCHMARK(BM_HandlingTimer);

}  // namespace

BENCHMARK_MAIN();
