/*
 * Checks the JSON reader and the Value tree it builds: where and how it rejects bad text, how deep
 * it nests, which type holds a number, how strings are decoded, and how object members are sorted
 * and deduplicated. Most tests run a table through parse, assert success or failure first, and
 * only then look at the value or the error. Accessors such as as_string and as_uint64 return
 * something to dereference, which tells whether the value has that type.
 */
#include "record/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace corvane::record {
namespace {

struct ErrorCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

// The reader stops just after the byte where it found the error (or at the end of the text);
// the column counts the bytes after the last line feed before that place.
TEST(JsonParse, ReportsEachErrorWhereItStopped) {
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value", 1, 0},
      {" \t\r", "EOF while parsing a value", 1, 3},
      {"\n\n", "EOF while parsing a value", 3, 0},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\":1,", "EOF while parsing a value", 1, 7},
      {"tru", "EOF while parsing a value", 1, 3},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1 ", "EOF while parsing a list", 1, 3},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"a\\", "EOF while parsing a string", 1, 3},
      {"{\"ab", "EOF while parsing a string", 1, 4},
      {"x", "expected value", 1, 1},
      {"[,1]", "expected value", 1, 2},
      {"{\"a\":}", "expected value", 1, 6},
      {"\n  'a'", "expected value", 2, 3},
      {"nul!", "expected ident", 1, 4},
      {"fals e", "expected ident", 1, 5},
      {"{\n  \"a\": tru\n}", "expected ident", 3, 0},  // the line feed is the byte that did not match
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"[1}", "expected `,` or `]`", 1, 3},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {"{,}", "key must be a string", 1, 2},
      {"{\"a\":1,2:3}", "key must be a string", 1, 8},
      {"[1,]", "trailing comma", 1, 4},
      {"{\"a\":1,\n}", "trailing comma", 2, 1},
      {"{} x", "trailing characters", 1, 4},
      {"1 2", "trailing characters", 1, 3},
      {"[]]", "trailing characters", 1, 3},
      {"01", "invalid number", 1, 2},
      {"-x", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"1.x", "invalid number", 1, 3},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1ex", "invalid number", 1, 3},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"-.5", "invalid number", 1, 2},
      {"1e400", "number out of range", 1, 5},
      {"[-1.5e308000 ]", "number out of range", 1, 12},
      {"[1e99999999999]", "number out of range", 1, 13},  // at the digit that overflows the exponent
      {"\"\\x\"", "invalid escape", 1, 3},
      {"\"\\u12G4\"", "invalid escape", 1, 6},
      {"\"\\u12\"", "EOF while parsing a string", 1, 6},  // fewer than four bytes left
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\uD800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
      {"\"\\uD800", "EOF while parsing a string", 1, 7},
      {"\"a\xff\"", "invalid unicode code point", 1, 3},
      {"\"\xe3\x81\"", "invalid unicode code point", 1, 4},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 3},  // an encoded surrogate
  };
  // A default string_view has a null data pointer and length zero. It must give the same error as
  // an empty string.
  auto none = parse(std::string_view());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (JsonError{"EOF while parsing a value", 1, 0}));
  for (const auto& c : cases) {
    auto result = parse(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), (JsonError{c.message, c.line, c.column})) << c.text;
  }
}

// Arrays and objects share one depth count, which allows 127 open containers. The opening byte of
// the 128th is where the error is reported.
TEST(JsonParse, NestsUpTo127Levels) {
  // Builds `depth` copies of `open`, a 0, and as many copies of `close`. If `open` starts two
  // containers, as `{"k":[` does, the real depth is twice the argument.
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "0";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  EXPECT_TRUE(parse(nested(127, "[", "]")));
  EXPECT_TRUE(parse(nested(127, "{\"a\":", "}")));

  auto arrays = parse(nested(128, "[", "]"));
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error(), (JsonError{"recursion limit exceeded", 1, 128}));

  auto mixed = parse(nested(64, "{\"k\":[", "]}"));
  ASSERT_FALSE(mixed);
  // Each piece is 6 bytes and opens two levels. After 63 pieces 126 levels are open in 378 bytes;
  // the next brace is level 127, and the bracket, sixth byte of its piece, is level 128 at column
  // 384.
  EXPECT_EQ(mixed.error(), (JsonError{"recursion limit exceeded", 1, 6 * 63 + 6}));

  // Depth is given back when a container closes.
  std::string siblings = "[";
  // Each sibling reaches depth 101 with the outer list, within the limit, but together they open
  // 30000 arrays. A count that was not lowered on closing would fail within the second sibling.
  for (int i = 0; i < 300; ++i) siblings += nested(100, "[", "]") + ",";
  siblings += "0]";
  EXPECT_TRUE(parse(siblings));
}

// The form of the number decides its type. Whole numbers from 0 to 2^64 - 1 are unsigned and
// negative ones down to -2^63 are signed. Whole numbers beyond those ranges, and numbers with a
// fraction or exponent, become doubles, so 1E2 is a double although its value is whole.
TEST(JsonParse, HoldsNumbersAsUnsignedSignedOrDouble) {
  const auto one = [](std::string_view text) {
    auto v = parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
  };
  EXPECT_EQ(*one("0").as_uint64(), 0u);
  EXPECT_EQ(*one("18446744073709551615").as_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*one("-1").as_int64(), -1);
  EXPECT_EQ(*one("-9223372036854775808").as_int64(), std::numeric_limits<std::int64_t>::min());

  // The first two lie one step outside the integer ranges. Values too small for a double become
  // zero without an error, and a zero with a huge exponent stays zero, although 1e99999999999 is
  // out of range.
  const std::vector<std::pair<std::string, double>> doubles = {
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1.5", 1.5},
      {"1E2", 100.0},
      {"2e-3", 0.002},
      {"-12.5e+1", -125.0},
      {"0.1", 0.1},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"1e-400", 0.0},
      {"0e99999999999", 0.0},
      {"1e-99999999999", 0.0},
  };
  for (const auto& [text, expected] : doubles) {
    const Value v = one(text);
    ASSERT_TRUE(v.as_double()) << text;
    EXPECT_EQ(*v.as_double(), expected) << text;
  }
  // An integer zero has no sign, so even `-0` must be held as a double. Because -0.0 compares
  // equal to 0, signbit is needed to see the difference.
  for (const char* negative_zero : {"-0", "-0.0", "-1e-400"}) {
    const Value v = one(negative_zero);
    ASSERT_TRUE(v.as_double()) << negative_zero;
    EXPECT_TRUE(*v.as_double() == 0 && std::signbit(*v.as_double())) << negative_zero;
  }
}

TEST(JsonParse, DecodesStrings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("caf\u00e9 \u00E9")", "caf\xc3\xa9 \xc3\xa9"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\uD83D\uDE00 \udbff\udfff")", "\xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
      {"\"\xe7\xa5\x9e\xe7\xa4\xbe \xf0\x9f\x98\x80\"", "\xe7\xa5\x9e\xe7\xa4\xbe \xf0\x9f\x98\x80"},
      {"\"a long string with no escapes, longer than a few words\"",
       "a long string with no escapes, longer than a few words"},
      {R"("mixed \u0041 escapes in a long string\\ with tail")", "mixed A escapes in a long string\\ with tail"},
  };
  for (const auto& [text, expected] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    ASSERT_TRUE(v->as_string()) << text;
    EXPECT_EQ(*v->as_string(), expected) << text;
  }
}

TEST(JsonParse, ReadsLiteralsAndSurroundingSpace) {
  auto v = parse(" \t\r\n[true, false, null, {}, [], \"x\"] \n");
  ASSERT_TRUE(v);
  const Array& a = *v->as_array();
  // Asserted, not just expected, because the lines below index up to 5.
  ASSERT_EQ(a.size(), 6u);
  EXPECT_TRUE(*a[0].as_bool());
  EXPECT_FALSE(*a[1].as_bool());
  EXPECT_TRUE(a[2].is_null());
  EXPECT_TRUE(a[3].as_object()->empty());
  EXPECT_TRUE(a[4].as_array()->empty());
  EXPECT_EQ(*a[5].as_string(), "x");
}

// Lists the names in iteration order, so a single comparison checks the sorting and the removal of
// duplicates.
std::vector<std::string> names(const Object& object) {
  std::vector<std::string> out;
  for (const auto& member : object) out.push_back(member.first);
  return out;
}

TEST(JsonParse, OrdersMembersByNameBytesAndKeepsTheLaterDuplicate) {
  auto v = parse(R"({"9":1, "10":2, "a":3, "B":4, "\u00e9":5, "z":6, "":7})");
  ASSERT_TRUE(v);
  // Names compare as bytes, not as numbers or by alphabet: "10" comes before "9" because 1 is less
  // than 9, "B" (0x42) before "a" (0x61), and the two-byte name starting with 0xC3 after "z".
  EXPECT_EQ(names(*v->as_object()), (std::vector<std::string>{"", "10", "9", "B", "a", "z", "\xc3\xa9"}));

  // A later duplicate replaces the whole value even if the type differs: `b` goes from an object
  // to a string, and `a` from 1 to 2 to an object. Nothing is merged.
  auto dup = parse(R"({"b":{"x":1}, "a":1, "b":"second", "c":[1], "a":2, "a":{"deep":[3]}})");
  ASSERT_TRUE(dup);
  const Object& o = *dup->as_object();
  EXPECT_EQ(names(o), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*o.find("b")->as_string(), "second");
  EXPECT_EQ(*o.find("a")->as_object()->find("deep")->as_array()->at(0).as_uint64(), 3u);
  EXPECT_EQ(o.find("d"), nullptr);
  EXPECT_EQ(o.find("A"), nullptr);

  // Bytes above 0x7F after the first one order as unsigned, for sorting and for find alike.
  auto high = parse(R"({"b":1,"a\u00e9":2,"az":3,"a":4,"a\u00e9\u00e9xxxxxxx":5,"a\u00e9zzzzzzzz":6})");
  ASSERT_TRUE(high);
  const Object& h = *high->as_object();
  // After the shared "a", z is 0x7A and the next byte of the accented names is 0xC3. Compared as
  // signed, 0xC3 would be negative and sort before z, here and again after the first accented
  // letter.
  EXPECT_EQ(names(h), (std::vector<std::string>{"a", "az", "a\xc3\xa9", "a\xc3\xa9zzzzzzzz",
                                                "a\xc3\xa9\xc3\xa9xxxxxxx", "b"}));
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"a\xc3\xa9", 2}, {"az", 3}, {"a\xc3\xa9zzzzzzzz", 6}, {"a\xc3\xa9\xc3\xa9xxxxxxx", 5}}) {
    ASSERT_NE(h.find(name), nullptr) << name;
    EXPECT_EQ(*h.find(name)->as_uint64(), value) << name;
  }

  // Sorted input with a duplicate at the end, and nested objects closing between members.
  auto sorted = parse(R"({"a":{"z":1,"y":2},"b":2,"b":3})");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(names(*sorted->as_object()), (std::vector<std::string>{"a", "b"}));
  // The outer members arrive in order but the inner ones do not, so each object has to be sorted
  // on its own.
  EXPECT_EQ(names(*sorted->as_object()->find("a")->as_object()), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(*sorted->as_object()->find("b")->as_uint64(), 3u);
}

TEST(JsonParse, ManyDuplicatesCollapseToTheLast) {
  std::string text = "{";
  // Each round adds `k` with the round number and one of `k0` to `k6`. The comma left at the end
  // is followed by `end`, so the text stays valid.
  for (int i = 0; i < 20000; ++i) text += "\"k\":" + std::to_string(i) + ",\"k" + std::to_string(i % 7) + "\":0,";
  text += "\"end\":true}";
  auto v = parse(text);
  ASSERT_TRUE(v);
  // The 40001 members reduce to `k`, the seven from `k0` to `k6`, and `end`: 1 + 7 + 1 = 9.
  EXPECT_EQ(v->as_object()->size(), 9u);
  EXPECT_EQ(*v->as_object()->find("k")->as_uint64(), 19999u);
}

// Values of different kinds are assigned over each other, so each assignment has to replace an
// object or a string that the target already holds.
TEST(JsonValue, CopiesAreDeepAndMovesLeaveTheSourceUsable) {
  auto parsed = parse(R"({"a":[1,"two",{"b":null}],"c":"text that is not short at all"})");
  ASSERT_TRUE(parsed);
  Value copy = *parsed;
  // This moves out of the Value inside `parsed`, which remains a result with a value in it. That
  // is why it can be assigned to and read again at the end.
  Value moved = std::move(*parsed);
  copy = Value(std::string("replaced"));
  copy = moved;
  EXPECT_EQ(*copy.as_object()->find("a")->as_array()->at(1).as_string(), "two");
  // Read from `moved` after it was copied, to show that copying left the source as it was.
  EXPECT_EQ(*moved.as_object()->find("c")->as_string(), "text that is not short at all");
  *parsed = Value(true);
  EXPECT_TRUE(*parsed->as_bool());
}

TEST(JsonError, TextFormCarriesThePlaceOnlyForParseErrors) {
  // A place is appended when line and column are given. Errors built from a message alone, as the
  // conversion to a record makes them, print just the message.
  EXPECT_EQ((JsonError{"trailing characters", 1, 4}).to_string(), "trailing characters at line 1 column 4");
  EXPECT_EQ((JsonError{"missing field `urls`"}).to_string(), "missing field `urls`");
}

}  // namespace
}  // namespace corvane::record
