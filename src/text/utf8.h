// UTF-8 as Unicode and the Encoding Standard define it: no overlong forms, no surrogates, nothing
// above U+10FFFF. The one scanner of the code base; every check of "is this UTF-8" goes through it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::text {

// The length of the longest valid UTF-8 prefix of `bytes`.
std::size_t valid_utf8_prefix(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

// The sequence at the front of a non-empty `bytes`.
struct Utf8Sequence {
  bool valid;
  char32_t code_point;  // when valid
  // When valid, the sequence's length; otherwise the length of its maximal subpart (at least 1),
  // which a decoder replaces with one U+FFFD.
  std::size_t length;
};
inline Utf8Sequence next_utf8_sequence(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {true, b0, 1};
  std::size_t need;
  char32_t value;
  // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and values above
  // U+10FFFF (F4); every later byte is a plain continuation byte.
  unsigned char lower = 0x80, upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0F;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    return {false, 0, 1};
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= n || s[i] < lower || s[i] > upper) return {false, 0, i};
    value = value << 6 | (s[i] & 0x3F);
    lower = 0x80;
    upper = 0xBF;
  }
  return {true, value, i};
}

// The number of code points of text that is valid UTF-8: what Discord counts as characters.
std::size_t count_code_points(std::string_view utf8);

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

}  // namespace corvane::text
