// A quick look over HTML text for tags, ahead of the real parse. It reads tags and their
// attributes exactly as the HTML tokenizer does, but guesses the context (it knows comments and
// the raw-text elements, not foreign content or script escapes), so its answers are hints about
// where to cut the text, never the answer itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::page {

// The offset just past the ">" of the first start tag, outside comments and raw text, whose
// first "id" attribute equals `id` or holds a character reference (and so might decode to it).
// npos when there is none.
std::size_t end_of_first_tag_with_id(std::string_view text, std::string_view id);

// Whether a tag at or after `from`, in any context, could change an element created before it:
// an "<html" or "<body" tag with an "id" attribute (its attributes go to the existing element), or
// a "<frameset" tag (it can drop the body with everything in it). A tag that runs into the end of
// the text counts when the attribute was seen.
bool later_tag_may_change_earlier_elements(std::string_view text, std::size_t from);

}  // namespace corvane::page
