// Decoding artwork pages and parsing links: the two jobs of this layer on every request.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fetch/text_decode.h"
#include "fetch/url.h"

namespace {

// Binary mode hands the decoder the file's bytes exactly as stored. A file that cannot be opened
// gives an empty string.
std::string page(const char* name) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/pages/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The page is read once, before the timed loop, so disk time stays out of the result. The charset
// in content_type is what differs between runs over the same file.
void decode_page(benchmark::State& state, const char* name, const char* content_type) {
  const std::string body = page(name);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::fetch::decode_text(content_type, body));
  // Counts input bytes, not decoded output: 10 iterations over a 100,000-byte page report
  // 1,000,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK_CAPTURE(decode_page, realistic_utf8, "realistic.html", "text/html; charset=utf-8");
BENCHMARK_CAPTURE(decode_page, large_utf8, "large.html", "text/html; charset=utf-8");
// The same bytes read as a legacy multi-byte encoding: mostly ASCII, some errors.
BENCHMARK_CAPTURE(decode_page, large_shift_jis, "large.html", "text/html; charset=Shift_JIS");
BENCHMARK_CAPTURE(decode_page, large_gb18030, "large.html", "text/html; charset=gb18030");

// DoNotOptimize keeps each result alive, or the compiler could drop a parse whose value is unused.
void parse_link(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(corvane::fetch::parse_url("https://www.pixiv.net/en/artworks/123456789"));
}
BENCHMARK(parse_link);

void parse_image_url(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(corvane::fetch::parse_url(
        "https://i.pximg.net/img-master/img/2024/01/02/03/04/05/123456789_p0_master1200.jpg"));
}
BENCHMARK(parse_image_url);

// The host here is not ASCII, unlike in the other links.
void parse_idn_link(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(corvane::fetch::parse_url("https://ピクシブ.jp/artworks/1"));
}
BENCHMARK(parse_idn_link);

// The base is parsed outside the loop, so only resolving is timed. The reference starts with a
// slash, so it keeps the base's scheme and host and replaces its whole path.
void resolve_location(benchmark::State& state) {
  const auto base = corvane::fetch::parse_url("https://www.pixiv.net/artworks/123456789");
  for (auto _ : state)
    benchmark::DoNotOptimize(corvane::fetch::parse_url("/en/artworks/123456789", &*base));
}
BENCHMARK(resolve_location);

}  // namespace

BENCHMARK_MAIN();
