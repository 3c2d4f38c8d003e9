// Which messages are requests, and which of their words are artwork links.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string_view>
#include <vector>

namespace corvane::handler {

// A request begins with the two bytes ".p": byte-exact, nothing trimmed, no word boundary needed.
bool is_request(std::string_view content);

// The artwork link pattern: the site origin taken literally, then "(/en|)/artworks/[0-9]*",
// matched at the start of a word.
class LinkPattern {
 public:
  // Fails (returns null) only if the pattern does not compile.
  static std::unique_ptr<LinkPattern> compile();

  bool starts_word(std::string_view word) const;

  // The words of `content`, split at every U+0020 SPACE and nothing else, that begin with a
  // match. Each link is the whole word, a view into `content`.
  std::vector<std::string_view> links_in(std::string_view content) const;

 private:
  explicit LinkPattern(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace corvane::handler
