#include "page/plain_head.h"

#include "page/attribute_value.h"
#include "page/html_tokens.h"
#include "page/tag_scan.h"

#include <array>

namespace corvane::page {
namespace {

using namespace html_tokens;

// The head's own elements: in the head, each is inserted where it stands, and after it the tree
// builder is in the head again (title, style and script once their end tag is read).
constexpr std::array<std::string_view, 5> void_head_elements = {"html", "head", "meta", "link", "base"};
constexpr std::array<std::string_view, 2> raw_head_elements = {"title", "style"};

// The entry of `names` that `name` spells, in any case; empty when none.
std::string_view one_of(std::string_view name, const auto& names) {
  for (std::string_view n : names)
    if (equals_lower(name, n)) return n;
  return {};
}

// What one tag's attributes say about the id, and its first "content".
struct TagAttributes {
  std::optional<std::string_view> id;       // the first "id"
  std::optional<std::string_view> content;  // the first "content"
};

}  // namespace

std::optional<Preload> read_plain_head_preload(std::string_view s, std::string_view id) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  for (;;) {
    while (i < n && is_space(s[i])) ++i;
    // Text other than white space would close the head; so would the end of the text.
    if (i + 1 >= n || s[i] != '<') return std::nullopt;
    const char c = s[i + 1];
    if (c == '!' && s.substr(i + 2, 2) == "--") {
      i = end_of_comment(s, i + 4);
    } else if (c == '!' || c == '?') {
      // A doctype, or a bogus comment: up to the next ">".
      i = s.find('>', i + 2);
      if (i != npos) ++i;
    } else if (is_alpha(c)) {
      std::string_view name;
      TagAttributes attributes;
      const std::size_t end = read_tag(s, i + 1, name, [&](std::string_view attribute, std::string_view value) {
        // The tokenizer keeps the first of duplicate attributes.
        if (is_id(attribute) && !attributes.id) attributes.id = value;
        if (equals_lower(attribute, "content") && !attributes.content) attributes.content = value;
      });
      if (end == npos) return std::nullopt;
      if (attributes.id) {
        const auto decoded_id = decode_attribute_value(*attributes.id);
        if (!decoded_id) return std::nullopt;
        if (*decoded_id == id) {
          // The first tag that carries the id.
          if (!equals_lower(name, "meta")) return std::nullopt;
          if (later_tag_may_change_earlier_elements(s, end)) return std::nullopt;
          if (!attributes.content) return Preload{NoContent{}};
          auto content = decode_attribute_value(*attributes.content);
          if (!content) return std::nullopt;
          return Preload{Found{std::move(*content)}};
        }
      }
      i = end;
      if (!one_of(name, void_head_elements).empty()) continue;
      if (const std::string_view raw = one_of(name, raw_head_elements); !raw.empty()) {
        // Text up to the element's own end tag, then that tag.
        i = end_tag(s, i, raw);
      } else if (equals_lower(name, "script")) {
        // Script text ends at the first "</script" unless an "<!--" in it escapes what follows.
        const std::size_t close = end_tag(s, i, "script");
        if (close == npos || s.substr(i, close - i).find("<!--") != npos) return std::nullopt;
        i = close;
      } else {
        return std::nullopt;
      }
      if (i == npos) return std::nullopt;
      std::string_view end_name;
      i = read_tag(s, i + 2, end_name, [](std::string_view, std::string_view) {});
    } else {
      // An end tag of the head's own, "</" and "<" that open nothing: the parser knows.
      return std::nullopt;
    }
    if (i == npos) return std::nullopt;
  }
}

}  // namespace corvane::page
