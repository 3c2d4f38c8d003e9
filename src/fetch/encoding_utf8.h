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
inline void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  char buf[4];
  std::size_t n;
  if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    n = 4;
  }
  buf[n - 1] = static_cast<char>(0x80 | (cp & 0x3F));
  out.append(buf, n);
}

// The end of the run of ASCII bytes that starts at `i`.
inline std::size_t ascii_run_end(std::string_view bytes, std::size_t i) {
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace corvane::fetch
