// Reading a realistic 40 KB preload document, next to Boost.JSON on the same text, and the
// reader's growth on long strings, wide objects and repeated names.
#include "record/illust.h"
#include "record/json.h"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace corvane::record;

// The file is read on the first call and the text kept for the whole run; the benchmarks call this
// before their loops, so the reading is not timed.
const std::string& preload() {
  static const std::string text = [] {
    std::ifstream in(CORVANE_SOURCE_DIR "/bench/record/preload_40k.json", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }();
  return text;
}

// The parsed value dies at the end of each pass, so the time covers freeing the document as well
// as building it.
void BM_Parse(benchmark::State& state) {
  const std::string& text = preload();
  for (auto _ : state) {
    auto value = parse(text);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

void BM_BoostJsonParse(benchmark::State& state) {
  const std::string& text = preload();
  for (auto _ : state) {
    // With an error code passed, a parse error is reported here instead of thrown.
    boost::system::error_code ec;
    auto value = boost::json::parse(text, ec);
    if (ec) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostJsonParse);

// What the page extractor does with the document: every entry converted and rendered.
void BM_ParseConvertRender(benchmark::State& state) {
  const std::string& text = preload();
  for (auto _ : state) {
    auto value = parse(text);
    std::size_t bytes = 0;
    // Nothing is checked on the way: the document must parse, hold an object under "illust", and
    // each entry must convert.
    for (const auto& entry : *value->as_object()->find("illust")->as_object()) {
      bytes += render(*to_illust(entry.second)).size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseConvertRender);

// The caller builds the text first, outside the timing. The complexity fit runs against the
// caller's argument, a count of characters or members, while throughput uses the real bytes.
void run_scaled(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto value = parse(text);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LongString(benchmark::State& state) {
  std::string text = "\"";
  // Every 64th step adds an escaped newline and a three-byte character, five bytes in all: for
  // 1024 steps, 16 of these and 1008 plain letters.
  for (std::int64_t i = 0; i < state.range(0); ++i) text += i % 64 == 0 ? "\\n\xe7\xa5\x9e" : "a";
  text += "\"";
  run_scaled(state, text);
}
BENCHMARK(BM_LongString)->RangeMultiplier(8)->Range(1 << 10, 1 << 22)->Complexity();

void BM_ManyMembers(benchmark::State& state) {
  std::string text = "{";
  // The sizes are powers of two and 7919 is odd, so each name comes exactly once, in scattered
  // order: for 256, k0, k239, k222.
  for (std::int64_t i = 0; i < state.range(0); ++i) text += "\"k" + std::to_string((i * 7919) % state.range(0)) + "\":1,";
  // Overwrites the last comma, so at least one member is needed.
  text.back() = '}';
  run_scaled(state, text);
}
BENCHMARK(BM_ManyMembers)->RangeMultiplier(8)->Range(1 << 8, 1 << 17)->Complexity();

void BM_ManyDuplicates(benchmark::State& state) {
  std::string text = "{";
  // One name throughout, with a different array each time.
  for (std::int64_t i = 0; i < state.range(0); ++i) text += "\"same\":[" + std::to_string(i) + "],";
  text.back() = '}';
  run_scaled(state, text);
}
BENCHMARK(BM_ManyDuplicates)->RangeMultiplier(8)->Range(1 << 8, 1 << 17)->Complexity();

}  // namespace

BENCHMARK_MAIN();
