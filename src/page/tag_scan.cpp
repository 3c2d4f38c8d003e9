#include "page/tag_scan.h"

#include <array>

namespace corvane::page {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// White space of the tokenizer; a carriage return becomes a line feed before it gets there.
constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_lower(std::string_view s, std::string_view lower_word) {
  if (s.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (lower(s[i]) != lower_word[i]) return false;
  return true;
}

bool is_id(std::string_view name) { return equals_lower(name, "id"); }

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
    // The name takes its first character whatever it is, "=" included.
    const std::size_t attribute_start = i++;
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
std::size_t end_of_comment(std::string_view s, std::size_t i) {
  if (s.substr(i, 1) == ">") return i + 1;
  if (s.substr(i, 2) == "->") return i + 2;
  for (std::size_t dashes = s.find("--", i); dashes != npos; dashes = s.find("--", dashes + 1)) {
    if (s.substr(dashes + 2, 1) == ">") return dashes + 3;
    if (s.substr(dashes + 2, 2) == "!>") return dashes + 4;
  }
  return npos;
}

// Elements whose content the tokenizer reads as text up to their own end tag.
constexpr std::array<std::string_view, 8> raw_text_elements = {
    "script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"};

// The offset of the end tag of raw-text element `name` at or after `i`, or npos.
std::size_t end_tag(std::string_view s, std::size_t i, std::string_view name) {
  for (i = s.find("</", i); i != npos; i = s.find("</", i + 2)) {
    const std::size_t after = i + 2 + name.size();
    if (after > s.size()) return npos;
    if (equals_lower(s.substr(i + 2, name.size()), name) &&
        (after == s.size() || is_space(s[after]) || s[after] == '/' || s[after] == '>'))
      return i;
  }
  return npos;
}

}  // namespace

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
        candidate = value == id || value.find('&') != npos;
      });
      if (end == npos) return npos;
      if (candidate) return end;
      i = end;
      if (equals_lower(name, "plaintext")) return npos;
      for (std::string_view raw : raw_text_elements) {
        if (equals_lower(name, raw)) {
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
  for (std::size_t i = s.find('<', from); i != npos; i = s.find('<', i + 1)) {
    std::size_t name_end = i + 1;
    while (name_end < n && is_alpha(s[name_end])) ++name_end;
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
