// Which messages are requests, and which of their words are artwork links.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string_view>
#include <vector>

namespace corvane::handler {

// Whether the first word of `content` is ".p": the two bytes at the very start, then white space
// or the end. Nothing is trimmed first, so " .p" and ".play" are not.
bool starts_with_trigger(std::string_view content);

// The white space that separates words: space, tab, line feed, vertical tab, form feed and
// carriage return.
bool is_word_space(char c);

// One artwork link of a message, as its writer wrapped it.
struct FoundLink {
  // The word without the `<…>` or `||…||` around it, a view into the message text: what the
  // posts' content names, and what the page road reads the artwork number from.
  std::string_view link;
  // Written as a spoiler (`||…||`): its images are posted as spoilers too.
  bool spoiler = false;

  friend bool operator==(const FoundLink&, const FoundLink&) = default;
};

// The artwork link pattern: the site origin (its "www." optional) taken literally, then
// "(/en|)/artworks/[0-9]*", matched at the start of a word.
class LinkPattern {
 public:
  // Fails (returns null) only if the pattern does not compile.
  static std::unique_ptr<LinkPattern> compile();

  bool starts_word(std::string_view word) const;

  // The words of `content`, split at every run of white space, that begin with a match once a
  // `||…||` and then a `<…>` around the whole word are taken off. Text glued to a link in the same
  // word stays part of it.
  std::vector<FoundLink> links_in(std::string_view content) const;

  // A request: the first word is ".p", and the message holds at least one artwork link.
  bool is_request(std::string_view content) const;

 private:
  explicit LinkPattern(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace corvane::handler
