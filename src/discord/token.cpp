#include "discord/rest.h"
#include "discord/wire.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace corvane::discord {

std::string token_form(std::string_view token) {
  const char* s = token.data();
  int32_t length = static_cast<int32_t>(token.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  std::string_view trimmed = token.substr(static_cast<std::size_t>(begin),
                                          static_cast<std::size_t>(end - begin));
  if (trimmed.starts_with("Bot ")) return std::string(trimmed);
  std::string credential = "Bot ";
  credential += trimmed;
  return credential;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace corvane::discord
