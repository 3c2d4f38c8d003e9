// The preload element read without the parser, on the page most artwork pages are: the element is
// a <meta> in a plain head.
#pragma once

#include "page/preload.h"

#include <optional>
#include <string_view>

namespace corvane::page {

// When the text before the first tag carrying `id` holds nothing but white space, comments, a
// doctype, <html>, <head> and the head's own elements (meta, link, base, and title, style and
// script with their text), the tokenizer is in its data state at that tag and the tree builder
// inserts it into the head; when the tag is a <meta> and no later tag can change an earlier
// element, it is the first element with the id, as a whole-page parse would find. Ids and the
// "content" attribute are decoded as the parser decodes them (`decode_attribute_value`).
//
// Anything else, and nullopt: the caller parses. Never a different answer from the parse.
std::optional<Preload> read_plain_head_preload(std::string_view text, std::string_view id);

}  // namespace corvane::page
