#include "page/plain_head.h"

#include "page/html_tokens.h"
#include "page/tag_scan.h"
#include "text/utf8.h"

#include <array>
#include <cstdint>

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

// A numeric character reference whose code point the tokenizer keeps as it is: not NUL, not a
// control (those it reports and some it maps), not a surrogate or a noncharacter, not beyond Unicode.
bool ordinary_code_point(std::uint32_t cp) {
  if (cp == '\t' || cp == '\n') return true;
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false;
  return cp <= 0x10FFFF;
}

// The attribute value as the tokenizer decodes it, or nullopt for anything whose decoding is not
// plain here: a named reference other than the five of markup, a numeric one without ";" or to
// an unusual code point, a carriage return (the input stream turns it into a line feed) or NUL.
std::optional<std::string> decode_attribute(std::string_view raw) {
  // The parser reads ill-formed UTF-8 as U+FFFD.
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    std::size_t amp = i;
    while (amp < raw.size() && raw[amp] != '&' && raw[amp] != '\r' && raw[amp] != '\0') ++amp;
    out.append(raw.substr(i, amp - i));
    if (amp == raw.size()) break;
    if (raw[amp] != '&') return std::nullopt;
    const std::string_view rest = raw.substr(amp + 1);
    if (const auto fixed = fixed_reference_at(rest)) {
      out.push_back(fixed->value);
      i = amp + 1 + fixed->name.size();
      continue;
    }
    if (rest.starts_with('#')) {
      const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      std::size_t j = hex ? 2 : 1;
      std::uint32_t cp = 0;
      const std::size_t digits_start = j;
      for (; j < rest.size() && j - digits_start < 8; ++j) {
        const char c = rest[j];
        int digit;
        if (c >= '0' && c <= '9')
          digit = c - '0';
        else if (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
          digit = (c | 0x20) - 'a' + 10;
        else
          break;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      }
      if (j == digits_start || j >= rest.size() || rest[j] != ';' || !ordinary_code_point(cp))
        return std::nullopt;
      text::append_utf8(cp, out);
      i = amp + 1 + j + 1;
      continue;
    }
    // "&" before a letter or digit may begin a named reference: leave those to the parser. Before
    // anything else it is itself.
    if (!rest.empty() && ((rest[0] >= '0' && rest[0] <= '9') || is_alpha(rest[0]))) return std::nullopt;
    out.push_back('&');
    i = amp + 1;
  }
  return out;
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
      if (attributes.id && (*attributes.id == id || attributes.id->find('&') != npos)) {
        // The first tag that carries the id, or may once its references are decoded.
        if (!equals_lower(name, "meta") || *attributes.id != id) return std::nullopt;
        if (later_tag_may_change_earlier_elements(s, end)) return std::nullopt;
        if (!attributes.content) return Preload{NoContent{}};
        auto content = decode_attribute(*attributes.content);
        if (!content) return std::nullopt;
        return Preload{Found{std::move(*content)}};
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
