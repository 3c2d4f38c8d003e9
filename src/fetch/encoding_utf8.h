// UTF-8 as the Encoding Standard decodes it: each maximal subpart of an ill-formed sequence
// becomes one U+FFFD.
#pragma once

#include "text/utf8.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::fetch {

// Appends the decoding of `bytes` to `out`, replacing malformed sequences.
void decode_utf8_lossy(std::string_view bytes, std::string& out);

// The end of the run of ASCII bytes that starts at `i`.
inline std::size_t ascii_run_end(std::string_view bytes, std::size_t i) {
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace corvane::fetch
