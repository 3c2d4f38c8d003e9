/*
 * Alternates between copying the longest valid prefix whole and replacing one malformed sequence,
 * until the input is used up.
 */
#include "fetch/encoding_utf8.h"

namespace corvane::fetch {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void decode_utf8_lossy(std::string_view bytes, std::string& out) {
  // Only a first estimate: a lone 0xFF grows from one byte to three.
  out.reserve(out.size() + bytes.size());
  while (!bytes.empty()) {
    const std::size_t good = text::valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, good));
    bytes.remove_prefix(good);
    if (bytes.empty()) break;
    out.append(kReplacement);
    bytes.remove_prefix(text::next_utf8_sequence(bytes).length);
  }
}

}  // namespace corvane::fetch
