#include "fetch/encoding_utf8.h"

#include <cstdint>

namespace corvane::fetch {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the start of `s` (non-empty), or 0 when it is
// ill-formed; then `*bad` is the length of its maximal subpart (at least 1).
std::size_t sequence_length(const unsigned char* s, std::size_t n, std::size_t* bad) {
  const unsigned char b0 = s[0];
  std::size_t need;
  unsigned char lower = 0x80, upper = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= n || s[i] < lower || s[i] > upper) {
      *bad = i;
      return 0;
    }
    lower = 0x80;
    upper = 0xBF;
  }
  return i;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w = 0;
      for (int k = 0; k < 8; ++k) w |= std::uint64_t{s[i + k]} << (8 * k);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    std::size_t bad = 0;
    const std::size_t len = sequence_length(s + i, n - i, &bad);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

void decode_utf8_lossy(std::string_view bytes, std::string& out) {
  out.reserve(out.size() + bytes.size());
  while (!bytes.empty()) {
    const std::size_t good = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, good));
    bytes.remove_prefix(good);
    if (bytes.empty()) break;
    std::size_t bad = 1;
    sequence_length(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &bad);
    out.append(kReplacement);
    bytes.remove_prefix(bad);
  }
}

}  // namespace corvane::fetch
