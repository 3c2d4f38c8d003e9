/*
 * Checks selector text and turns it into a `Selector` that holds the id without its "#".
 * `Selector::parse` tests the prefix, then hands the rest to `is_identifier`; a refusal returns a
 * message that quotes the whole text.
 */
#include "page/selector.h"

#include <fmt/format.h>

namespace corvane::page {
namespace {

bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}

bool is_name_char(unsigned char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-'; }

// A CSS identifier: "--", or an optional "-" and a name-start character, then name characters.
bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = 0;
  if (s[0] == '-') {
    if (s.size() == 1) return false;
    // After "--" the loop may find nothing, so "#--" passes. After one "-" a name-start character
    // must follow: "#-a" passes, "#-1" does not.
    i = s[1] == '-' ? 2 : 1;
    if (i == 1 && !is_name_start(static_cast<unsigned char>(s[1]))) return false;
  } else if (!is_name_start(static_cast<unsigned char>(s[0]))) {
    return false;
  }
  for (; i < s.size(); ++i)
    if (!is_name_char(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

}  // namespace

boost::system::result<Selector, std::string> Selector::parse(std::string_view text) {
  if (text.empty() || text[0] != '#')
    return fmt::format("selector \"{}\" is not an id selector", text);
  const std::string_view id = text.substr(1);
  if (!is_identifier(id)) return fmt::format("selector \"{}\" has no valid identifier after '#'", text);
  return Selector(std::string(id));
}

}  // namespace corvane::page
