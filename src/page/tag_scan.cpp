/*
 * Scans HTML text for tags without building a tree. One function walks tag by tag, stepping over
 * comments and raw text, to find where the text can be cut; the other looks at what follows such a
 * cut and ignores context.
 */
#include "page/tag_scan.h"

#include "page/html_tokens.h"

namespace corvane::page {

using namespace html_tokens;

std::size_t end_of_first_tag_with_id(std::string_view s, std::string_view id) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while ((i = s.find('<', i)) != npos && i + 1 < n) {
    const char c = s[i + 1];
    if (is_alpha(c)) {
      std::string_view name;
      bool seen_id = false;
      bool candidate = false;
      const std::size_t end = read_tag(s, i + 1, name, [&](std::string_view attribute, std::string_view value) {
        if (seen_id || !is_id(attribute)) return;
        seen_id = true;  // later duplicates are dropped by the tokenizer
        // A value with "&" is a candidate without being decoded. A wrong candidate only moves the
        // cut earlier.
        candidate = value == id || value.find('&') != npos;
      });
      if (end == npos) return npos;
      if (candidate) return end;
      i = end;
      // Everything after this tag is text, so no later tag can match.
      if (equals_lower(name, "plaintext")) return npos;
      for (std::string_view raw : raw_text_elements) {
        if (equals_lower(name, raw)) {
          // Markup inside a raw-text element is not a tag; scanning resumes at the offset found
          // for its end tag.
          i = end_tag(s, i, raw);
          if (i == npos) return npos;
          break;
        }
      }
    } else if (c == '/' && i + 2 < n && is_alpha(s[i + 2])) {
      std::string_view name;
      i = read_tag(s, i + 2, name, [](std::string_view, std::string_view) {});
      if (i == npos) return npos;
    } else if (c == '!' && s.substr(i + 2, 2) == "--") {
      i = end_of_comment(s, i + 4);
      if (i == npos) return npos;
    } else if (c == '!' || c == '?' || c == '/') {
      // Doctype, bogus comment, "</>": up to the next ">".
      i = s.find('>', i + 2);
      if (i == npos) return npos;
      ++i;
    } else {
      ++i;  // a "<" that opens nothing is text
    }
  }
  return npos;
}

bool later_tag_may_change_earlier_elements(std::string_view s, std::size_t from) {
  const std::size_t n = s.size();
  // Each "<" is tried, even within comments, scripts and attribute values, so a doubtful case
  // counts as a change.
  for (std::size_t i = s.find('<', from); i != npos; i = s.find('<', i + 1)) {
    std::size_t name_end = i + 1;
    while (name_end < n && is_alpha(s[name_end])) ++name_end;
    // The name must end here: "<body2" is skipped, while a name cut by the end of the text goes on
    // to the comparison.
    if (name_end < n && !is_space(s[name_end]) && s[name_end] != '/' && s[name_end] != '>') continue;
    const std::string_view name = s.substr(i + 1, name_end - i - 1);
    if (equals_lower(name, "frameset")) return true;
    if (!equals_lower(name, "html") && !equals_lower(name, "body")) continue;
    bool has_id = false;
    std::string_view tag;
    read_tag(s, i + 1, tag, [&](std::string_view attribute, std::string_view) { has_id |= is_id(attribute); });
    if (has_id) return true;
  }
  return false;
}

}  // namespace corvane::page
