// Pieces of the HTML tokenizer, read exactly as it reads them: white space, tag names and
// attributes, comments, and the end tags that close raw text. What context a piece stands in is
// for the caller to know.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane::page::html_tokens {

inline constexpr std::size_t npos = std::string_view::npos;

// White space of the tokenizer; a carriage return becomes a line feed before it gets there.
inline constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
inline constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equals_lower(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (lower(s[i]) != lower_word[i]) return false;
  return true;
}

inline bool is_id(std::string_view name) { return equals_lower(name, "id"); }

// Reads the tag whose name starts at `i` (just after "<" or "</") the way the tokenizer does,
// handing each attribute to `on_attribute(name, value)` in order, duplicates included. Returns
// the offset just past its ">", or npos when the text ends inside it.
template <class F>
std::size_t read_tag(std::string_view s, std::size_t i, std::string_view& name, F&& on_attribute) {
  const std::size_t n = s.size();
  const std::size_t name_start = i;
  while (i < n && !is_space(s[i]) && s[i] != '/' && s[i] != '>') ++i;
  if (i >= n) return npos;
  name = s.substr(name_start, i - name_start);
  for (;;) {
    // Before the attribute name; a "/" not followed by ">" is passed over.
    while (i < n && (is_space(s[i]) || s[i] == '/')) ++i;
    if (i >= n) return npos;
    if (s[i] == '>') return i + 1;
    // The name takes its first character whatever it is, "=" included; but the parser drops a NUL
    // there, where the standard would have U+FFFD ("<p \0id=a>" has an "id"), and the name then
    // runs on from the next character.
    const std::size_t attribute_start = s[i] == '\0' ? i + 1 : i;
    ++i;
    while (i < n && !is_space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
    const std::string_view attribute = s.substr(attribute_start, i - attribute_start);
    while (i < n && is_space(s[i])) ++i;
    if (i >= n) return npos;
    if (s[i] != '=') {
      on_attribute(attribute, std::string_view());
      continue;
    }
    ++i;
    while (i < n && is_space(s[i])) ++i;
    if (i >= n) return npos;
    if (s[i] == '"' || s[i] == '\'') {
      const std::size_t close = s.find(s[i], i + 1);
      if (close == npos) return npos;
      on_attribute(attribute, s.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (s[i] == '>') {
      on_attribute(attribute, std::string_view());
      return i + 1;
    } else {
      const std::size_t value_start = i;
      while (i < n && !is_space(s[i]) && s[i] != '>') ++i;
      on_attribute(attribute, s.substr(value_start, i - value_start));
    }
  }
}

// The offset just past the comment whose "<!--" ends at `i`, or npos.
inline std::size_t end_of_comment(std::string_view s, std::size_t i) {
  if (s.substr(i, 1) == ">") return i + 1;
  if (s.substr(i, 2) == "->") return i + 2;
  for (std::size_t dashes = s.find("--", i); dashes != npos; dashes = s.find("--", dashes + 1)) {
    if (s.substr(dashes + 2, 1) == ">") return dashes + 3;
    if (s.substr(dashes + 2, 2) == "!>") return dashes + 4;
  }
  return npos;
}

// Elements whose content the tokenizer reads as text up to their own end tag.
inline constexpr std::array<std::string_view, 8> raw_text_elements = {
    "script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"};

// The offset of the end tag of raw-text element `name` at or after `i`, or npos.
inline std::size_t end_tag(std::string_view s, std::size_t i, std::string_view name) {
  for (i = s.find("</", i); i != npos; i = s.find("</", i + 2)) {
    const std::size_t after = i + 2 + name.size();
    if (after > s.size()) return npos;
    if (equals_lower(s.substr(i + 2, name.size()), name) &&
        (after == s.size() || is_space(s[after]) || s[after] == '/' || s[after] == '>'))
      return i;
  }
  return npos;
}

// A named character reference whose expansion is one fixed character whatever follows it: the
// markup escapes, spelled with their ";" (no longer name starts with any of these). Without the
// ";" the tokenizer may take the text literally, or as the start of another name.
struct FixedReference {
  std::string_view name;  // after the "&", ";" included
  char value;
};
inline constexpr std::array<FixedReference, 5> fixed_references = {
    {{"quot;", '"'}, {"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"apos;", '\''}}};

// The fixed reference that `after_ampersand` begins with, if any.
inline std::optional<FixedReference> fixed_reference_at(std::string_view after_ampersand) {
  if (after_ampersand.empty()) return std::nullopt;
  // Most "&"s start none of them: the first letter settles that without a compare of names.
  for (const FixedReference& r : fixed_references)
    if (r.name[0] == after_ampersand[0] && after_ampersand.starts_with(r.name)) return r;
  return std::nullopt;
}

}  // namespace corvane::page::html_tokens
