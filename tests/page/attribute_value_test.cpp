/*
 * Checks decode_attribute_value, which decodes one raw attribute value, against what the HTML
 * parser makes of the same value. A fixed table compares it with expected bytes and with a
 * whole-page parse, and a second list holds values it must decline by returning nothing. Random
 * values then check that wherever it does answer, the parser agrees. The parse through
 * find_preload serves as the reference in both comparisons.
 */
#include "page/attribute_value.h"
#include "page/preload.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace corvane::page {
namespace {

using namespace std::string_literals;

// The value as the parser reads it, from a whole-page parse of an element that holds it.
std::string parsed(const std::string& raw) {
  static const Selector selector = *Selector::parse("#a");
  // The value stands in single quotes, so raw must not hold one. std::get throws if the element
  // was not found.
  const Preload preload = find_preload("<meta id=a content='" + raw + "'>", selector, Scan::whole_page);
  return std::get<Found>(preload).content;
}

// `n` times U+FFFD.
std::string replacements(std::size_t n) {
  std::string out;
  while (n-- > 0) out += "\xEF\xBF\xBD";
  return out;
}

TEST(AttributeValue, DecodesAsTheParserDoes) {
  struct Case {
    const char* what;
    std::string raw;
    std::string decoded;
  };
  // The raw controls listed become U+FFFD, but numeric references to them give the character
  // itself. In the overlong row each of the 13 bytes is an error of its own: 2 + 3 + 3 + 4 + 1.
  // Literals are split before a and b, which would otherwise extend the hex escape, and the s
  // suffix keeps what follows the NUL.
  const std::vector<Case> cases = {
      {"plain text", "{\"a\":[1, 2]} <b>", "{\"a\":[1, 2]} <b>"},
      {"white space kept", "a\tb\nc\fd", "a\tb\nc\fd"},
      {"UTF-8 kept", "\xE3\x81\x82 \xF0\x9F\x98\x80 \xC2\xA0 \xEF\xBF\xBD", "\xE3\x81\x82 \xF0\x9F\x98\x80 \xC2\xA0 \xEF\xBF\xBD"},
      // The input stream.
      {"carriage returns", "a\rb\r\nc\r\r\nd\n\re", "a\nb\nc\n\nd\n\ne"},
      {"NUL", "a\0b"s, "a\xEF\xBF\xBD" "b"},
      {"C0 controls and DEL", "\x01\x08\x0B\x0E\x16\x1F\x7F", replacements(7)},
      {"C1 controls", "\xC2\x80\xC2\x85\xC2\x9F", replacements(3)},
      {"noncharacters", "\xEF\xB7\x90\xEF\xB7\xAF\xEF\xBF\xBE\xEF\xBF\xBF\xF0\x9F\xBF\xBE\xF4\x8F\xBF\xBF",
       replacements(6)},
      {"beside the noncharacters", "\xEF\xB7\x8F\xEF\xB7\xB0\xEF\xBF\xBD\xF0\x9F\xBF\xBD",
       "\xEF\xB7\x8F\xEF\xB7\xB0\xEF\xBF\xBD\xF0\x9F\xBF\xBD"},
      // One U+FFFD for each maximal subpart.
      {"lone continuation bytes", "\x80\xBF", replacements(2)},
      {"cut sequences", "\xE3\x81" "a\xF0\x9F\x98" "b", "\xEF\xBF\xBD" "a\xEF\xBF\xBD" "b"},
      {"overlong, surrogate, beyond Unicode", "\xC0\xAF\xE0\x80\xAF\xED\xA0\x80\xF4\x90\x80\x80\xF5",
       replacements(13)},
      // Character references.
      {"markup escapes", "&quot;&amp;&lt;&gt;&apos;", "\"&<>'"},
      {"ampersands as themselves", "a & b &= &# &#x &#xg; &1 &", "a & b &= &# &#x &#xg; &1 &"},
      {"numeric", "&#65;&#x42;&#X43;&#0068;&#x00000045", "ABCDE"},
      {"numeric without semicolon", "&#65x&#x42g", "AxBg"},
      {"numeric to controls and noncharacters", "&#1;&#x0B;&#13;&#x7F;&#xFDD0;&#xFFFE;&#x10FFFF;",
       "\x01\x0B\x0D\x7F\xEF\xB7\x90\xEF\xBF\xBE\xF4\x8F\xBF\xBF"},
      {"numeric to Windows-1252", "&#x80;&#x81;&#x8D;&#x9F;&#159;", "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC5\xB8\xC5\xB8"},
      {"numeric to U+FFFD", "&#0;&#xD800;&#xDFFF;&#x110000;&#x7FFFFFFF;&#2147483647;", replacements(6)},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_attribute_value(c.raw);
    ASSERT_TRUE(decoded) << c.what;
    EXPECT_EQ(*decoded, c.decoded) << c.what;
    EXPECT_EQ(*decoded, parsed(c.raw)) << c.what;
  }
}

TEST(AttributeValue, LeavesToTheParserWhatOnlyItKnows) {
  // Declined are names outside the five markup escapes, names without a semicolon and numbers
  // above 0x7FFFFFFF; &#x100000041; would come out as A if it wrapped at 32 bits.
  for (std::string raw : {"&nbsp;", "&quot", "&ampx", "&notin;", "a&b", "&#x80000000;", "&#2147483648;",
                          "&#x100000041;", "&#99999999999999999999;"})
    EXPECT_FALSE(decode_attribute_value(raw)) << raw;
}

// Random values from pieces that the input stream or the tokenizer rewrite: wherever the decoding
// answers, the parser agrees.
TEST(AttributeValue, AgreesWithTheParseOnRandomValues) {
  // Single bytes and cut references are pieces too, so that neighbours can join: &#x, 9 and ; in a
  // row make one reference.
  const std::vector<std::string> pieces = {
      "a", "&", "#", "x", "1", "9", "F", ";", " ", "\r", "\n", "\t", "\f", "\0"s, "\x01", "\x16", "\x7F",
      "\x80", "\xBF", "\xC2", "\xC2\x85", "\xC2\xA0", "\xE3", "\xE3\x81", "\xE3\x81\x82", "\xED\xA0\x80",
      "\xEF\xB7\x90", "\xEF\xBF\xBE", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80", "\xF0\x9F\xBF\xBF", "\xF4\x90",
      "\xFF", "&#", "&#x", "&#0;", "&#13;", "&#128;", "&#x9D;", "&#xD800;", "&#x10FFFF;", "&#x110000;",
      "&quot;", "&amp;", "&lt", "&nbsp;", "\""};
  // The seed is fixed, so a failing value comes back on the next run.
  std::mt19937 random(20261217);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 12);
  int answered = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string raw;
    for (int n = length(random); n > 0; --n) raw += pieces[pick(random)];
    const auto decoded = decode_attribute_value(raw);
    if (!decoded) continue;
    ++answered;
    ASSERT_EQ(*decoded, parsed(raw)) << testing::PrintToString(raw);
  }
  // Declining everything would pass the loop, so more than half of the 20000 values must get an
  // answer.
  EXPECT_GT(answered, 10000);
}

}  // namespace
}  // namespace corvane::page
