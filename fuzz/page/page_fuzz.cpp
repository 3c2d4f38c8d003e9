// libFuzzer target: page extraction on arbitrary bytes as the page text. The answer as the bot
// finds it (the proof of absence, the plain-head read, the prefix parse) must be the whole-page
// parse's, "content" byte for byte, and the proof must agree with itself across its block scans;
// the sanitizers catch the rest. A short second id lets the fuzzer spell ids through references
// far more often than the real one. Seeds: fuzz/page/corpus and tests/data/pages.
#include "page/id_absence.h"
#include "page/preload.h"
#include "page/selector.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace corvane::page;

void check(bool condition) {
  if (!condition) std::abort();
}

void agree(std::string_view text, const Selector& selector) {
  const Preload whole = find_preload(text, selector, Scan::whole_page);
  const Preload prefix = find_preload(text, selector, Scan::prefix_first);
  check(whole == prefix);
  const bool proved = proves_id_absent(text, selector.id());
  check(proves_id_absent(text, selector.id(), BlockScan::sse2) == proved);
  check(proves_id_absent(text, selector.id(), BlockScan::none) == proved);
  if (proved) check(std::holds_alternative<NotFound>(whole));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Selector preload = *Selector::parse("#meta-preload-data");
  static const Selector short_id = *Selector::parse("#a-b");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  agree(text, preload);
  agree(text, short_id);
  return 0;
}
