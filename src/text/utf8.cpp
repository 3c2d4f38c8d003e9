#include "text/utf8.h"

#include <cstdint>
#include <cstring>

namespace corvane::text {

std::size_t valid_utf8_prefix(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs: sixteen bytes at a time, then byte by byte up to the next lead byte.
    while (i + 16 <= n) {
      std::uint64_t a, b;
      std::memcpy(&a, s + i, 8);
      std::memcpy(&b, s + i + 8, 8);
      if ((a | b) & 0x8080808080808080ull) break;
      i += 16;
    }
    while (i < n && s[i] < 0x80) ++i;
    if (i >= n) break;
    const Utf8Sequence sequence = next_utf8_sequence(bytes.substr(i));
    if (!sequence.valid) return i;
    i += sequence.length;
  }
  return n;
}

std::size_t count_code_points(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace corvane::text
