// The Encoding Standard's index tables, generated into encoding_tables.cpp by encoding_gen.py.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "fetch/encoding.h"

namespace corvane::fetch {

// Exact label match; the label must already be trimmed and in lower case.
std::optional<Encoding> encoding_for_label_lower(std::string_view label);

// Code points for bytes 0x80 to 0xFF of a single-byte encoding (U+FFFD where none), or nullptr.
const char16_t* single_byte_index(Encoding encoding);

// Multi-byte indexes: the code point for a pointer, or 0 where the index has none.
char32_t index_jis0208(unsigned pointer);
char32_t index_jis0212(unsigned pointer);
char32_t index_euc_kr(unsigned pointer);
char32_t index_gb18030(unsigned pointer);
char32_t index_big5(unsigned pointer);
char32_t index_gb18030_ranges(std::uint32_t pointer);

}  // namespace corvane::fetch
