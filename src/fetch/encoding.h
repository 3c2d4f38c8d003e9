// The encodings of the WHATWG Encoding Standard: label lookup and decoding with replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::fetch {

enum class Encoding : std::uint8_t {
  Utf8,
  Ibm866, Iso8859_2, Iso8859_3, Iso8859_4, Iso8859_5, Iso8859_6, Iso8859_7, Iso8859_8,
  Iso8859_8I, Iso8859_10, Iso8859_13, Iso8859_14, Iso8859_15, Iso8859_16, Koi8R, Koi8U,
  Macintosh, Windows874, Windows1250, Windows1251, Windows1252, Windows1253, Windows1254,
  Windows1255, Windows1256, Windows1257, Windows1258, XMacCyrillic,
  Gbk, Gb18030, Big5, EucJp, Iso2022Jp, ShiftJis, EucKr,
  Replacement, Utf16Be, Utf16Le, XUserDefined,
};

// "Get an encoding": surrounding ASCII white space and ASCII case are ignored.
std::optional<Encoding> encoding_for_label(std::string_view label);

// The encoding's name as the standard writes it, e.g. "Shift_JIS".
std::string_view encoding_name(Encoding encoding);

// Appends to `out` the UTF-8 of `bytes` decoded without a byte-order mark check; every error
// becomes U+FFFD.
void decode(Encoding encoding, std::string_view bytes, std::string& out);

// The number of labels the lookup knows.
std::size_t label_count();

}  // namespace corvane::fetch
