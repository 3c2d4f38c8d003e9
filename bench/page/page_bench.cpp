// Page extraction against the HTML parser alone, on the artwork page fixtures. The figure that
// matters is Extract/<page> over GumboParse/<page> in the same run.
#include "fetch/text_decode.h"
#include "page/preload.h"
#include "record/illust.h"
#include "record/json.h"

#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

using namespace corvane;

constexpr std::string_view content_type = "text/html; charset=UTF-8";

const std::string& page_bytes(const std::string& name) {
  static std::map<std::string, std::string> pages;
  auto [it, added] = pages.try_emplace(name);
  if (added) {
    std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/pages/" + name + ".html", std::ios::binary);
    if (!in) std::abort();
    std::ostringstream out;
    out << in.rdbuf();
    it->second = out.str();
  }
  return it->second;
}

// The parser on the decoded page, with its default options, tree freed.
void GumboParse(benchmark::State& state, const std::string& name) {
  const std::string text = fetch::decode_text(content_type, page_bytes(name));
  for (auto _ : state) {
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size());
    benchmark::DoNotOptimize(output->root);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Everything from the body bytes to the rendered records.
void Extract(benchmark::State& state, const std::string& name, page::Scan scan) {
  const std::string& bytes = page_bytes(name);
  const page::Selector selector = *page::Selector::parse("#meta-preload-data");
  for (auto _ : state) {
    const std::string text = fetch::decode_text(content_type, bytes);
    page::Preload preload = page::find_preload(text, selector, scan);
    auto document = record::parse(std::get<page::Found>(preload).content);
    std::size_t rendered = 0;
    for (const auto& [key, value] : *document->as_object()->find("illust")->as_object())
      rendered += record::render(*record::to_illust(value)).size();
    benchmark::DoNotOptimize(rendered);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK_CAPTURE(GumboParse, small, "small")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Extract, small, "small", page::Scan::prefix_first)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Extract, small_whole_page, "small", page::Scan::whole_page)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(GumboParse, realistic, "realistic")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Extract, realistic, "realistic", page::Scan::prefix_first)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Extract, realistic_whole_page, "realistic", page::Scan::whole_page)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(GumboParse, large, "large")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Extract, large, "large", page::Scan::prefix_first)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Extract, large_whole_page, "large", page::Scan::whole_page)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
