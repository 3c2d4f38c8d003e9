#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::text {
namespace {

// The edges of well-formedness: each lead byte's range for the second byte, truncation, and bytes
// that start nothing. An ill-formed sequence reports its maximal subpart, which decoders replace
// with one U+FFFD.
TEST(Utf8, SequenceAtTheFront) {
  struct Case {
    std::string bytes;
    bool valid;
    char32_t code_point;
    std::size_t length;
  } cases[] = {
      {"A", true, U'A', 1},
      {"\x7F", true, 0x7F, 1},
      {"\xC2\x80", true, 0x80, 2},
      {"\xDF\xBF", true, 0x7FF, 2},
      {"\xE0\xA0\x80", true, 0x800, 3},
      {"\xED\x9F\xBF", true, 0xD7FF, 3},
      {"\xEE\x80\x80", true, 0xE000, 3},
      {"\xF0\x90\x80\x80", true, 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", true, 0x10FFFF, 4},
      {"\xC0\xAF", false, 0, 1},          // overlong lead
      {"\xC1\xBF", false, 0, 1},
      {"\xE0\x9F\xBF", false, 0, 1},      // overlong three-byte form
      {"\xED\xA0\x80", false, 0, 1},      // surrogate
      {"\xF0\x8F\xBF\xBF", false, 0, 1},  // overlong four-byte form
      {"\xF4\x90\x80\x80", false, 0, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false, 0, 1},
      {"\x80", false, 0, 1},              // lone continuation byte
      {"\xE2\x82", false, 0, 2},          // cut by the end
      {"\xF0\x9F\x98", false, 0, 3},
      {"\xE2\x82" "A", false, 0, 2},      // cut by a byte that continues nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const Utf8Sequence s = next_utf8_sequence(c.bytes);
    EXPECT_EQ(s.valid, c.valid);
    EXPECT_EQ(s.length, c.length);
    if (c.valid) {
      EXPECT_EQ(s.code_point, c.code_point);
      std::string encoded;
      append_utf8(c.code_point, encoded);
      EXPECT_EQ(encoded, c.bytes);
    }
  }
}

// The scan skips ASCII sixteen bytes at a time: a bad byte is found at any offset of a block.
TEST(Utf8, ValidPrefixFindsTheFirstBadByteAnywhere) {
  for (std::size_t at = 0; at < 36; ++at) {
    std::string text(at, 'a');
    text += "\xE6\xBC\xA2";  // valid
    const std::size_t bad = text.size();
    text += "\xED\xA0\x80";  // a surrogate
    text += std::string(9, 'b');
    SCOPED_TRACE(at);
    EXPECT_EQ(valid_utf8_prefix(text), bad);
    EXPECT_FALSE(is_valid_utf8(text));
    EXPECT_TRUE(is_valid_utf8(std::string_view(text).substr(0, bad)));
  }
  EXPECT_TRUE(is_valid_utf8(""));
}

TEST(Utf8, CountsCodePointsNotBytes) {
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("abc"), 3u);
  EXPECT_EQ(count_code_points("\u00e9\u6f22\U0001F600"), 3u);
}

}  // namespace
}  // namespace corvane::text
