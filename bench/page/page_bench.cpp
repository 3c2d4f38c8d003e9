// Page extraction against the HTML parser alone, on the artwork page fixtures. The figure that
// matters is Extract/<page> over GumboParse/<page> in the same run; for today's pages, which have
// no preload element, NotFound/<page>_gone over GumboParse/<page>_gone.
#include "fetch/text_decode.h"
#include "page/id_absence.h"
#include "page/preload.h"
#include "record/illust.h"
#include "record/json.h"

#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

using namespace corvane;

constexpr std::string_view content_type = "text/html; charset=UTF-8";

// A fixture page by name; "<name>_gone" is that page with every copy of the preload id renamed,
// as today's pages come: no element has the id, and no text could give it to one.
const std::string& page_bytes(const std::string& name) {
  static std::map<std::string, std::string> pages;
  auto [it, added] = pages.try_emplace(name);
  if (added) {
    const bool gone = name.ends_with("_gone");
    const std::string file = gone ? name.substr(0, name.size() - 5) : name;
    std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/pages/" + file + ".html", std::ios::binary);
    if (!in) std::abort();
    std::ostringstream out;
    out << in.rdbuf();
    it->second = out.str();
    constexpr std::string_view id = "meta-preload-data";
    if (gone)
      for (std::size_t at; (at = it->second.find(id)) != std::string::npos;)
        it->second.replace(at, id.size(), "meta-preload-gone");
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

// The element alone, from the decoded text: on the fixtures, the plain-head read and its decoding
// of the attribute.
void FindPreload(benchmark::State& state, const std::string& name) {
  const std::string text = fetch::decode_text(content_type, page_bytes(name));
  const page::Selector selector = *page::Selector::parse("#meta-preload-data");
  if (!std::holds_alternative<page::Found>(page::find_preload(text, selector))) std::abort();
  for (auto _ : state) {
    page::Preload preload = page::find_preload(text, selector);
    benchmark::DoNotOptimize(preload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A page without the element, from the decoded text to "not found".
void NotFound(benchmark::State& state, const std::string& name, page::Scan scan) {
  const std::string text = fetch::decode_text(content_type, page_bytes(name));
  const page::Selector selector = *page::Selector::parse("#meta-preload-data");
  if (!std::holds_alternative<page::NotFound>(page::find_preload(text, selector, scan))) std::abort();
  for (auto _ : state) {
    page::Preload preload = page::find_preload(text, selector, scan);
    benchmark::DoNotOptimize(preload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The proof alone.
void ProveAbsent(benchmark::State& state, const std::string& name) {
  const std::string text = fetch::decode_text(content_type, page_bytes(name));
  if (!page::proves_id_absent(text, "meta-preload-data")) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(page::proves_id_absent(text, "meta-preload-data"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Memory speed in the same run, for scale: memchr over the page for a byte it does not hold.
void Memchr(benchmark::State& state, const std::string& name) {
  const std::string text = fetch::decode_text(content_type, page_bytes(name));
  if (text.find('\x01') != std::string::npos) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(text.data(), '\x01', text.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The parser's cost on deep nesting: `depth` copies of `open` and a text, as a hostile page
// would send them; whole-page extraction, which such a page gets (its text holds the id).
void Nested(benchmark::State& state, const std::string& open) {
  std::string text;
  for (std::int64_t i = 0; i < state.range(0); ++i) text += open;
  text += "meta-preload-data";
  const page::Selector selector = *page::Selector::parse("#meta-preload-data");
  for (auto _ : state) benchmark::DoNotOptimize(page::find_preload(text, selector));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

BENCHMARK_CAPTURE(Nested, div, "<div>")->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Nested, b, "<b>")->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Nested, a_b, "<a><b>")->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Nested, table, "<table><tr><td>")->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Nested, svg, "<svg>")->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(GumboParse, realistic_gone, "realistic_gone")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(NotFound, realistic_gone, "realistic_gone", page::Scan::prefix_first)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(NotFound, realistic_gone_whole_page, "realistic_gone", page::Scan::whole_page)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ProveAbsent, realistic_gone, "realistic_gone")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Memchr, realistic_gone, "realistic_gone")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(GumboParse, large_gone, "large_gone")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(NotFound, large_gone, "large_gone", page::Scan::prefix_first)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(NotFound, large_gone_whole_page, "large_gone", page::Scan::whole_page)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ProveAbsent, large_gone, "large_gone")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Memchr, large_gone, "large_gone")->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(FindPreload, small, "small")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FindPreload, realistic, "realistic")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(FindPreload, large, "large")->Unit(benchmark::kMicrosecond);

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
