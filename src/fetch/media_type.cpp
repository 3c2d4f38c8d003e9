/*
 * Parses a content type in one pass, with an index that moves from the slash to the semicolon and
 * then from parameter to parameter. A bad type or subtype rejects the whole input, while a bad
 * parameter is merely dropped and parsing goes on. Names are lowered before they are stored, which
 * is what lets parameter() compare them exactly.
 */
#include "fetch/media_type.h"

#include <algorithm>

namespace corvane::fetch {
namespace {

bool is_http_whitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

bool is_quoted_string_char(char c) {
  // As a signed char, a byte from 0x80 up would be negative and fail the range test; unsigned, it
  // passes.
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b != 0x7F);
}

std::string_view trim_trailing(std::string_view s) {
  while (!s.empty() && is_http_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Reads a quoted string at `s[p]` (which is '"') and returns its value; `p` ends after the
// closing quote, or at the end of input when there is none.
std::string collect_quoted_value(std::string_view s, std::size_t& p) {
  std::string value;
  ++p;
  while (p < s.size()) {
    const char c = s[p++];
    if (c == '"') break;
    if (c == '\\') {
      // A backslash that ends the input has nothing to escape and is kept as itself.
      if (p >= s.size()) {
        value.push_back('\\');
        break;
      }
      value.push_back(s[p++]);
    } else {
      value.push_back(c);
    }
  }
  return value;
}

}  // namespace

std::optional<std::string_view> MediaType::parameter(std::string_view name) const {
  for (const auto& [n, v] : parameters)
    if (n == name) return v;
  return std::nullopt;
}

std::optional<MediaType> parse_media_type(std::string_view s) {
  while (!s.empty() && is_http_whitespace(s.front())) s.remove_prefix(1);
  s = trim_trailing(s);

  const std::size_t slash = s.find('/');
  if (slash == std::string_view::npos || !is_token(s.substr(0, slash))) return std::nullopt;
  std::size_t p = slash + 1;
  // std::min turns npos into the end of input, so without a semicolon the parameter loop never
  // runs.
  const std::size_t semicolon = std::min(s.find(';', p), s.size());
  const std::string_view subtype = trim_trailing(s.substr(p, semicolon - p));
  if (!is_token(subtype)) return std::nullopt;

  MediaType result{lower(s.substr(0, slash)), lower(subtype), {}};
  p = semicolon;
  while (p < s.size()) {
    ++p;  // the ';'
    while (p < s.size() && is_http_whitespace(s[p])) ++p;
    const std::size_t name_end = std::min(s.find_first_of(";=", p), s.size());
    const std::string name = lower(s.substr(p, name_end - p));
    p = name_end;
    if (p >= s.size()) break;
    // A name without "=" is dropped; p stays on the ';' that the next round steps over.
    if (s[p] == ';') continue;
    ++p;  // the '='
    if (p >= s.size()) break;
    std::string value;
    if (s[p] == '"') {
      value = collect_quoted_value(s, p);
      // Text between the closing quote and the next ';' is ignored: charset="utf-8"x; gives utf-8.
      p = std::min(s.find(';', p), s.size());
    } else {
      const std::size_t value_end = std::min(s.find(';', p), s.size());
      value = trim_trailing(s.substr(p, value_end - p));
      p = value_end;
      // Only an unquoted empty value is dropped here; a quoted one, as in a="", goes on and is
      // stored.
      if (value.empty()) continue;
    }
    // With "charset=utf-8; charset=latin1" the second is found to be present already, so utf-8
    // stays.
    if (is_token(name) && std::all_of(value.begin(), value.end(), is_quoted_string_char) &&
        !result.parameter(name))
      result.parameters.emplace_back(name, std::move(value));
  }
  return result;
}

}  // namespace corvane::fetch
