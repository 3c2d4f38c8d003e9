/*
 * Tells requests from other messages and picks out the words that begin with an artwork link,
 * using an RE2 pattern.
 */
#include "handler/link_scan.h"

#include "handler/site.h"

#include <string>

namespace corvane::handler {

bool is_request(std::string_view content) { return content.starts_with(".p"); }

std::unique_ptr<LinkPattern> LinkPattern::compile() {
  const std::string pattern = RE2::QuoteMeta(re2::StringPiece(SITE_ORIGIN.data(), SITE_ORIGIN.size())) +
                              "(/en|)/artworks/[0-9]*";
  auto re = std::make_unique<re2::RE2>(pattern, RE2::Quiet);
  if (!re->ok()) return nullptr;
  return std::unique_ptr<LinkPattern>(new LinkPattern(std::move(re)));
}

bool LinkPattern::starts_word(std::string_view word) const {
  const re2::StringPiece text(word.data(), word.size());
  // Only the start is anchored, so a link ending in "/artworks/12?x" passes, as does one with no
  // digits.
  return re_->Match(text, 0, text.size(), RE2::ANCHOR_START, nullptr, 0);
}

std::vector<std::string_view> LinkPattern::links_in(std::string_view content) const {
  std::vector<std::string_view> links;
  // With two spaces, ".p  L" splits into ".p", "" and "L"; the empty word cannot match.
  for (std::size_t start = 0;;) {
    const std::size_t end = content.find(' ', start);
    const std::string_view word = content.substr(start, end == std::string_view::npos ? end : end - start);
    if (starts_word(word)) links.push_back(word);
    // Must come before the step below: npos + 1 wraps to 0 and the scan would start over forever.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return links;
}

}  // namespace corvane::handler
