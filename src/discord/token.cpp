/*
 * Puts a bot token into the form a credential takes, reads the bot's user id out of it, and
 * screens header values. bot_user_id goes through token_form first, so it accepts a token with or
 * without the prefix. Nothing here contacts Discord: an id that decodes does not prove the token
 * valid.
 */
#include "discord/rest.h"
#include "discord/wire.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>

namespace corvane::discord {

std::string token_form(std::string_view token) {
  const char* s = token.data();
  int32_t length = static_cast<int32_t>(token.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    // A negative c means malformed UTF-8; trimming stops there and keeps the bytes.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  // A token of nothing but white space has begin equal to length by now, so the result is the bare
  // prefix.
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

std::optional<Snowflake> bot_user_id(std::string_view token) {
  const std::string credential = token_form(token);
  // token_form guarantees the four characters skipped here; without a dot the whole rest is taken.
  std::string first = credential.substr(4, credential.find('.') == std::string::npos ? std::string::npos
                                                                                     : credential.find('.') - 4);
  // A user id has at most 20 digits: 28 characters of base64.
  if (first.empty() || first.size() > 28) return std::nullopt;
  for (char& c : first) {  // the URL-safe alphabet too
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (first.size() % 4 != 0) first += '=';
  // 28 characters decode to 28 / 4 * 3 = 21 bytes.
  unsigned char decoded[21];
  const int length = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(first.data()),
                                     static_cast<int>(first.size()));
  if (length < 0) return std::nullopt;
  // The decoder counts a byte for each "=" of padding.
  const std::size_t padding = first.size() - (first.find_last_not_of('=') + 1);
  if (static_cast<std::size_t>(length) <= padding) return std::nullopt;
  // A 19-digit id is 26 characters plus 2 of padding: 21 bytes decoded, less 2, leaves 19.
  const std::size_t digits = static_cast<std::size_t>(length) - padding;
  const char* begin = reinterpret_cast<const char*>(decoded);
  Snowflake id = 0;
  const auto [end, ec] = std::from_chars(begin, begin + digits, id);
  // Every decoded byte must be a digit, and the number must fit.
  if (ec != std::errc{} || end != begin + digits || id == 0) return std::nullopt;
  return id;
}

bool valid_header_value(std::string_view value) {
  // Unsigned, so bytes from 0x80 up do not turn negative and fail the control character test.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace corvane::discord
