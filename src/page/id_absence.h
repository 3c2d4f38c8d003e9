// A proof from the raw text alone that no element of a page can carry a given id, so that the
// page need not be parsed to answer "not found".
#pragma once

#include <string_view>

namespace corvane::page {

// True only when no attribute value anywhere in `text`, in whatever state the HTML tokenizer
// reads it (markup, comments, raw text, script escapes, foreign content, CDATA), can decode to
// `id`; false when it might (then parse to know).
//
// The argument does not depend on the tokenizer's state: an attribute value is a contiguous run
// of the text, and it decodes to `id` only if its characters are the id's own or spell character
// references that stand for them. So every run of such characters is checked: a literal copy of
// the id, or a run with a "&" from which references could make it, is a "maybe". A reference
// whose decoding is fixed and not one of the id's characters (a numeric one below 2^31, or
// "&quot;", "&amp;", "&lt;", "&gt;", "&apos;") breaks a run; other named references are taken to
// stand for any one or two characters, so no table of their names is needed, and a numeric one
// of 2^31 or more for any one character (the parser's arithmetic wraps around on it).
// Answers false for an id that is not printable ASCII or holds "&": that case is never proved.
bool proves_id_absent(std::string_view text, std::string_view id);

// The text is scanned in blocks with the widest vector instructions the processor has. The same
// proof with a narrower scan, so that tests cover each: `sse2` (on x86-64) or none at all.
enum class BlockScan { widest, sse2, none };
bool proves_id_absent(std::string_view text, std::string_view id, BlockScan scan);

}  // namespace corvane::page
