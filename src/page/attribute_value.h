// An attribute value as the HTML parser hands it on: its text after the input stream's
// preprocessing, with the character references that the tokenizer decodes in attribute values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::page {

// Decodes `raw`, the text of one attribute value (between its quotes, or unquoted), exactly as the
// parser does:
// - ill-formed UTF-8 becomes U+FFFD, one for each maximal subpart;
// - a carriage return, alone or before a line feed, becomes a line feed;
// - NUL, the controls other than white space, and the noncharacters become U+FFFD;
// - a numeric reference, with or without its ";", becomes its code point: U+FFFD for 0, for a
//   surrogate and beyond Unicode; the Windows-1252 character for 0x80 to 0x9F (five of them stand
//   for themselves); any other, controls and noncharacters included, as it is;
// - "&quot;", "&amp;", "&lt;", "&gt;" and "&apos;" become their character, and a "&" that begins
//   no reference stands for itself.
//
// nullopt for what only the parser can decode: another named reference (its table of names is the
// parser's), and a numeric reference of 2^31 or more, on which the parser's arithmetic wraps.
std::optional<std::string> decode_attribute_value(std::string_view raw);

}  // namespace corvane::page
