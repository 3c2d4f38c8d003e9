/*
 * Turns a response body into UTF-8 text. The encoding starts as the header's charset, with UTF-8
 * as the fallback, and a byte-order mark then overrides it. The owning variant tests whether the
 * bytes are already the answer and otherwise hands over to the copying one.
 */
#include "fetch/text_decode.h"

#include <algorithm>

#include "fetch/encoding.h"
#include "fetch/encoding_utf8.h"
#include "fetch/media_type.h"

namespace corvane::fetch {
namespace {

bool is_visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

Encoding encoding_of(std::optional<std::string_view> content_type) {
  // A header holding a tab or a non-ASCII byte is not parsed, so its charset is ignored and the
  // body reads as UTF-8.
  if (!content_type || !is_visible_ascii(*content_type)) return Encoding::Utf8;
  const auto media_type = parse_media_type(*content_type);
  if (!media_type) return Encoding::Utf8;
  const auto charset = media_type->parameter("charset");
  if (!charset) return Encoding::Utf8;
  return encoding_for_label(*charset).value_or(Encoding::Utf8);
}

}  // namespace

std::string decode_text(std::optional<std::string_view> content_type, std::string_view body) {
  Encoding encoding = encoding_of(content_type);
  // A byte-order mark wins over the charset.
  if (body.starts_with("\xEF\xBB\xBF")) {
    // A valid UTF-8 body keeps its mark: the text is the body as received.
    if (text::is_valid_utf8(body)) return std::string(body);
    encoding = Encoding::Utf8;
    body.remove_prefix(3);
  } else if (body.starts_with("\xFF\xFE")) {
    encoding = Encoding::Utf16Le;
    body.remove_prefix(2);
  } else if (body.starts_with("\xFE\xFF")) {
    encoding = Encoding::Utf16Be;
    body.remove_prefix(2);
  }
  std::string text;
  decode(encoding, body, text);
  return text;
}

std::string decode_owned_text(std::optional<std::string_view> content_type, std::string&& body) {
  const std::string_view bytes = body;
  const bool utf16_mark = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
  const bool utf8_mark = bytes.starts_with("\xEF\xBB\xBF");
  // These tests must mirror decode_text, or the moved body would differ from the copied result; a
  // valid body marked EF BB BF moves whatever its charset.
  if (!utf16_mark && (utf8_mark || encoding_of(content_type) == Encoding::Utf8) &&
      text::is_valid_utf8(bytes))
    return std::move(body);
  return decode_text(content_type, bytes);
}

}  // namespace corvane::fetch
