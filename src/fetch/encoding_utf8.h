// UTF-8 as the Encoding Standard decodes it: each maximal subpart of an ill-formed sequence
// becomes one U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::fetch {

// The length of the longest valid UTF-8 prefix of `bytes`.
std::size_t valid_utf8_prefix(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) {
  return valid_utf8_prefix(bytes) == bytes.size();
}

// Appends the decoding of `bytes` to `out`, replacing malformed sequences.
void decode_utf8_lossy(std::string_view bytes, std::string& out);

// Appends code point `cp` (a scalar value) to `out` in UTF-8.
void append_utf8(char32_t cp, std::string& out);

}  // namespace corvane::fetch
