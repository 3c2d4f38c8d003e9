// The text rule of response bodies: charset from the content type, byte-order marks, and
// WHATWG decoding with replacement characters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::fetch {

// Decodes `body` to UTF-8. `content_type` is the raw "content-type" header value, if any.
std::string decode_text(std::optional<std::string_view> content_type, std::string_view body);
// The same; a body that is already its own text (valid UTF-8 read as UTF-8) is moved, not copied,
// so a page is held once.
std::string decode_owned_text(std::optional<std::string_view> content_type, std::string&& body);

}  // namespace corvane::fetch
