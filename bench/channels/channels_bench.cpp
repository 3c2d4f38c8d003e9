// The channel map at a large bot's size: 100,000 channels of 2,000 guilds, a tenth of them
// threads. Memory is the heap that filling it took (glibc's count of bytes in use), per channel,
// beside a plain std::unordered_map of the same states filled in the same run for reference;
// lookups are timed on the filled map.
#include "discord/channels.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <random>
#include <unordered_map>

namespace {

using namespace corvane::discord;

constexpr std::size_t channel_count = 100'000;
constexpr std::size_t guild_count = 2'000;

// Snowflake-like ids: large, increasing with time, not dense.
std::vector<ChannelEntry> entries() {
  std::mt19937_64 random(7);
  std::vector<ChannelEntry> made;
  made.reserve(channel_count);
  Snowflake id = 900'000'000'000'000'000;
  for (std::size_t i = 0; i < channel_count; ++i) {
    id += 1 + random() % (1u << 22);
    const Snowflake guild = 100'000'000'000'000'000 + i % guild_count;
    const bool thread = i % 10 == 9;
    made.push_back({id, guild, {thread ? ChannelKind::thread : ChannelKind::guild, i % 7 == 0, thread ? id - 1 : 0}});
  }
  return made;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_MemoryPerChannel(benchmark::State& state) {
  const auto all = entries();
  double ours = 0;
  double reference = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto map = std::make_unique<Channels>();
    for (const auto& entry : all) map->put(entry);
    ours = static_cast<double>(heap_in_use() - before) / channel_count;

    const std::size_t before_reference = heap_in_use();
    auto plain = std::make_unique<std::unordered_map<Snowflake, std::pair<Snowflake, ChannelState>>>();
    for (const auto& entry : all) plain->insert_or_assign(entry.id, std::pair{entry.guild, entry.state});
    reference = static_cast<double>(heap_in_use() - before_reference) / channel_count;
    benchmark::DoNotOptimize(map.get());
    benchmark::DoNotOptimize(plain.get());
  }
  state.counters["bytes_per_channel"] = ours;
  state.counters["unordered_map_bytes_per_channel"] = reference;
}
BENCHMARK(BM_MemoryPerChannel)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Find(benchmark::State& state) {
  const auto all = entries();
  Channels map;
  for (const auto& entry : all) map.put(entry);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(all[i].id));
    i = (i + 7919) % all.size();
  }
}
BENCHMARK(BM_Find);

}  // namespace

BENCHMARK_MAIN();
