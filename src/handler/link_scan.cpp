/*
 * Splits message text into words at white space and tests each against one RE2 pattern built from
 * the site origin. A LinkPattern comes only from compile(), whose null result the caller has to
 * check. is_request() runs the cheap prefix test first, so other messages are never scanned. The
 * links found are views into the caller's text and must not outlive it.
 */
#include "handler/link_scan.h"

#include "handler/site.h"

#include <string>

namespace corvane::handler {
namespace {

// `word` without `open` at its front and `close` at its back, when it has both around something.
bool unwrap(std::string_view& word, std::string_view open, std::string_view close) {
  // The strict size test leaves marks around nothing alone: "||||" is 4 bytes, not more than 2 +
  // 2. It also keeps the two marks from overlapping in "|||".
  if (word.size() <= open.size() + close.size() || !word.starts_with(open) || !word.ends_with(close)) return false;
  word = word.substr(open.size(), word.size() - open.size() - close.size());
  return true;
}

}  // namespace

bool is_word_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool starts_with_trigger(std::string_view content) {
  return content.starts_with(".p") && (content.size() == 2 || is_word_space(content[2]));
}

std::unique_ptr<LinkPattern> LinkPattern::compile() {
  // "https://www.pixiv.net" as "https://(www\.)?pixiv\.net": people paste both forms.
  constexpr std::string_view www = "www.";
  const std::size_t host = SITE_ORIGIN.find("://") + 3;
  auto quoted = [](std::string_view text) { return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size())); };
  std::string pattern = quoted(SITE_ORIGIN.substr(0, host));
  std::string_view rest = SITE_ORIGIN.substr(host);
  if (rest.starts_with(www)) {
    pattern += "(?:" + quoted(www) + ")?";
    rest.remove_prefix(www.size());
  }
  // `[0-9]*` also matches no digits, so a word that ends at "/artworks/" still counts as a link.
  pattern += quoted(rest) + "(/en|)/artworks/[0-9]*";
  auto re = std::make_unique<re2::RE2>(pattern, RE2::Quiet);
  if (!re->ok()) return nullptr;
  return std::unique_ptr<LinkPattern>(new LinkPattern(std::move(re)));
}

bool LinkPattern::starts_word(std::string_view word) const {
  const re2::StringPiece text(word.data(), word.size());
  return re_->Match(text, 0, text.size(), RE2::ANCHOR_START, nullptr, 0);
}

std::vector<FoundLink> LinkPattern::links_in(std::string_view content) const {
  std::vector<FoundLink> links;
  std::size_t at = 0;
  while (at < content.size()) {
    while (at < content.size() && is_word_space(content[at])) ++at;
    const std::size_t start = at;
    while (at < content.size() && !is_word_space(content[at])) ++at;
    std::string_view word = content.substr(start, at - start);
    // The bars come off before the brackets, so "||<URL>||" gives the bare URL, while "<||URL||>"
    // keeps its bars and fails the anchored match.
    const bool spoiler = unwrap(word, "||", "||");
    unwrap(word, "<", ">");
    if (starts_word(word)) links.push_back({word, spoiler});
  }
  return links;
}

bool LinkPattern::is_request(std::string_view content) const {
  return starts_with_trigger(content) && !links_in(content).empty();
}

}  // namespace corvane::handler
