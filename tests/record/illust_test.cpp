#include "record/illust.h"

#include "record/json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::record {
namespace {

// A complete urls object, so that cases about the id or title cannot fail on the urls instead.
constexpr std::string_view kUrls =
    R"({"mini":"m","thumb":"t","small":"s","regular":"r","original":"o"})";

// Pastes the parts together without adding separators: a non-empty `before` must end with a comma
// and a non-empty `after` must begin with one. For example, `"id":"2",` gives
// `{"id":"2","urls":{...}}`.
std::string with_urls(std::string_view before, std::string_view after = "") {
  return std::string("{") + std::string(before) + "\"urls\":" + std::string(kUrls) + std::string(after) + "}";
}

// For inputs meant to be valid JSON. A parse error is recorded as a test failure and a default
// Value is returned, so the caller goes on without reading an empty result.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().to_string();
  return v ? *v : Value();
}

// Members may come in a different order from the fields, and unknown ones are skipped whatever
// their type, inside urls as well: `huge` is a number there and does no harm.
TEST(ToIllust, ReadsObjectsAndIgnoresOtherMembers) {
  auto illust = to_illust(parsed(R"({"workId":1,"id":"95","title":"t\u00e9","extra":{"deep":[null]},
      "urls":{"original":"o","thumb":"t","mini":"m","regular":"r","small":"s","huge":7},"z":false})"));
  ASSERT_TRUE(illust) << illust.error().to_string();
  EXPECT_EQ(illust->id, "95");
  EXPECT_EQ(illust->title, "t\xc3\xa9");
  EXPECT_EQ(illust->urls.mini, "m");
  EXPECT_EQ(illust->urls.thumb, "t");
  EXPECT_EQ(illust->urls.small, "s");
  EXPECT_EQ(illust->urls.regular, "r");
  EXPECT_EQ(illust->urls.original, "o");
}

TEST(ToIllust, OnlyAPlainZeroXRestrictIsForAllAges) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", false},
      {R"("xRestrict":0,)", false},
      {R"("xRestrict":1,)", true},
      {R"("xRestrict":2,)", true},
      {R"("xRestrict":7,)", true},
      {R"("xRestrict":-1,)", true},
      {R"("xRestrict":"0",)", true},
      {R"("xRestrict":null,)", true},
      {R"("xRestrict":0.0,)", true},
  };
  for (const auto& [member, adult] : cases) {
    auto illust = to_illust(parsed(with_urls(std::string(R"("id":"1","title":"t",)") + std::string(member))));
    ASSERT_TRUE(illust) << member;
    EXPECT_EQ(illust->for_adults, adult) << member;
  }
}

// Position alone gives the meaning: id, title, urls, and within urls mini, thumb, small, regular,
// original. That is not the name order used for objects, so "r" at index 3 must land in regular.
// Spaces in a title are kept.
TEST(ToIllust, ReadsArraysByPosition) {
  auto illust = to_illust(parsed(R"(["1", " spaced ", ["m", "t", "s", "r", "o"]])"));
  ASSERT_TRUE(illust) << illust.error().to_string();
  EXPECT_EQ(illust->id, "1");
  EXPECT_EQ(illust->title, " spaced ");
  EXPECT_EQ(illust->urls.regular, "r");
  EXPECT_EQ(illust->urls.original, "o");
}

TEST(ToIllust, PageCountIsAWholeNumberOrOne) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 1}, {R"("pageCount":23,)", 23}, {R"("pageCount":0,)", 1}, {R"("pageCount":-2,)", 1},
      {R"("pageCount":"3",)", 1}, {R"("pageCount":2.5,)", 1}, {R"("pageCount":null,)", 1},
  };
  for (const auto& [member, pages] : cases) {
    auto illust = to_illust(parsed(with_urls(R"("id":"1","title":"t",)" + member)));
    ASSERT_TRUE(illust) << member;
    EXPECT_EQ(illust->page_count, pages) << member;
  }
}

// The parser keeps just the later duplicate, so the conversion never meets the earlier one. A
// wrong type in the first `id` is therefore harmless, and a good first `id` does not rescue a bad
// second one.
TEST(ToIllust, LaterDuplicateMemberCounts) {
  auto valid = to_illust(parsed(with_urls(R"("id":1,"title":"t","id":"2",)")));
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->id, "2");
  auto invalid = to_illust(parsed(with_urls(R"("id":"1","title":"t","id":2,)")));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "invalid type: integer `2`, expected a string");
}

TEST(ToIllust, ReportsTheFirstFailureInNameOrder) {
  // Present members are checked in name order, and an absent field is reported only after them: a
  // lone `"title":5` complains about the 5, not about the missing id. In urls the order is mini,
  // original, regular, small, thumb, so a bad mini hides a null regular. Arrays are read element
  // by element, so `[1]` fails on the type of its first element before its length matters, and
  // surplus elements are reported after the needed ones were read. Floating point values are
  // written without an exponent: 1e20 becomes a 1 and twenty zeros, and 12.0 becomes 12.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {with_urls(R"("id":12345,"title":"t",)"), "invalid type: integer `12345`, expected a string"},
      {with_urls(R"("id":-5,"title":"t",)"), "invalid type: integer `-5`, expected a string"},
      {with_urls(R"("id":true,"title":"t",)"), "invalid type: boolean `true`, expected a string"},
      {with_urls(R"("id":false,"title":"t",)"), "invalid type: boolean `false`, expected a string"},
      {with_urls(R"("id":null,"title":"t",)"), "invalid type: null, expected a string"},
      {with_urls(R"("id":[],"title":"t",)"), "invalid type: sequence, expected a string"},
      {with_urls(R"("id":{},"title":"t",)"), "invalid type: map, expected a string"},
      {with_urls(R"("id":1.5,"title":"t",)"), "invalid type: floating point `1.5`, expected a string"},
      {with_urls(R"("id":1e20,"title":"t",)"), "invalid type: floating point `100000000000000000000`, expected a string"},
      {with_urls(R"("id":12.0,"title":"t",)"), "invalid type: floating point `12`, expected a string"},
      {with_urls(R"("id":1.25e-7,"title":"t",)"), "invalid type: floating point `0.000000125`, expected a string"},
      {with_urls(R"("id":-0.0,"title":"t",)"), "invalid type: floating point `-0`, expected a string"},
      {with_urls(R"("id":0.1,"title":"t",)"), "invalid type: floating point `0.1`, expected a string"},
      {with_urls(R"("id":1e300,"title":"t",)"), "invalid type: floating point `1" + std::string(300, '0') + "`, expected a string"},
      {with_urls(R"("id":18446744073709551615,"title":"t",)"), "invalid type: integer `18446744073709551615`, expected a string"},
      {with_urls(R"("title":"t",)"), "missing field `id`"},
      {with_urls(R"("title":5,)"), "invalid type: integer `5`, expected a string"},  // before the absent id
      {R"({"id":7,"title":"t","urls":{}})", "invalid type: integer `7`, expected a string"},
      {with_urls(R"("id":"1","title":[1],)"), "invalid type: sequence, expected a string"},
      {R"({"id":"1","title":2,"urls":3})", "invalid type: integer `2`, expected a string"},
      {R"({"id":"1","title":"t"})", "missing field `urls`"},
      {R"({})", "missing field `id`"},
      {R"({"id":"1","title":"t","urls":"x'y"})", R"(invalid type: string "x\'y", expected struct Urls)"},
      {R"({"id":"1","title":"t","urls":[]})", "invalid length 0, expected struct Urls with 5 elements"},
      {R"({"id":"1","title":"t","urls":{"mini":"m","thumb":"t","small":"s","regular":null,"original":"o"}})",
       "invalid type: null, expected a string"},
      {R"({"id":"1","title":"t","urls":{"mini":1,"thumb":"t","small":"s","regular":null,"original":"o"}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"id":"1","title":"t","urls":{"mini":"m","thumb":"t","small":"s","regular":"r"}})",
       "missing field `original`"},
      {R"({"id":"1","title":"t","urls":{"small":"s","regular":"r","original":"o"}})", "missing field `mini`"},
      {R"("a \"quoted\"\nvalue")", R"(invalid type: string "a \"quoted\"\nvalue", expected struct Illust)"},
      {R"(null)", "invalid type: null, expected struct Illust"},
      {R"(3)", "invalid type: integer `3`, expected struct Illust"},
      {R"(["1","t"])", "invalid length 2, expected struct Illust with 3 elements"},
      {R"([])", "invalid length 0, expected struct Illust with 3 elements"},
      {R"(["1","t",["m","t","s","r","o"],null])", "invalid length 4, expected fewer elements in array"},
      {R"(["1","t",["m","t","s","r","o",6]])", "invalid length 6, expected fewer elements in array"},
      {R"(["1","t",["m","t","s","r"]])", "invalid length 4, expected struct Urls with 5 elements"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {R"(["1",2])", "invalid type: integer `2`, expected a string"},
  };
  for (const auto& [text, message] : cases) {
    auto illust = to_illust(parsed(text));
    // Stops the test at a case that converts after all, since the lines below read the error,
    // which would not exist.
    ASSERT_FALSE(illust) << text;
    EXPECT_EQ(illust.error(), JsonError{message}) << text;
    // A conversion error is built from its message alone, so its text form must be that message
    // with no line or column behind it.
    EXPECT_EQ(illust.error().to_string(), message);
  }
}

// A record in which only the title varies. The Urls values are given in field order: mini, thumb,
// small, regular, original.
Illust sample(std::string title) {
  return Illust{"95396213", std::move(title), Urls{"https://i/mini", "https://i/thumb", "s", "r", "o"}};
}

// Each level is indented by four spaces and every field ends in a comma, the last one too. There
// is no line feed after the closing brace, so a caller that joins records must add it.
TEST(Render, WritesElevenLines) {
  EXPECT_EQ(render(sample("shrine")),
            "Illust {\n"
            "    id: \"95396213\",\n"
            "    title: \"shrine\",\n"
            "    urls: Urls {\n"
            "        mini: \"https://i/mini\",\n"
            "        thumb: \"https://i/thumb\",\n"
            "        small: \"s\",\n"
            "        regular: \"r\",\n"
            "        original: \"o\",\n"
            "    },\n"
            "}");
}

TEST(Render, QuotesTitles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"it's", R"("it\'s")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a\nb\r\tc", R"("a\nb\r\tc")"},
      {"plain words, 100% ASCII!", R"("plain words, 100% ASCII!")"},
      {"\xe7\xa5\x9e\xe7\xa4\xbe \xe3\x81\x8c\xe3\x82\x93\xe3\x81\xb0\xe3\x82\x8b",  // kanji and precomposed kana
       "\"\xe7\xa5\x9e\xe7\xa4\xbe \xe3\x81\x8c\xe3\x82\x93\xe3\x81\xb0\xe3\x82\x8b\""},
      {"e\xcc\x81", R"("e\u{301}")"},                        // combining acute accent
      {"\xef\xbd\xb6\xef\xbe\x9e", "\"\xef\xbd\xb6\\u{ff9e}\""},  // half-width voiced sound mark
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {std::string("\0\x01\x1f\x7f", 4), R"("\u{0}\u{1}\u{1f}\u{7f}")"},
      {"\xc2\xa0|\xe3\x80\x80|\xe2\x80\x8b|\xe2\x80\xa8|\xe2\x80\xa9|\xee\x80\x80|\xc2\xad",
       R"("\u{a0}|\u{3000}|\u{200b}|\u{2028}|\u{2029}|\u{e000}|\u{ad}")"},
      {"\xf4\x8f\xbf\xbf", R"("\u{10ffff}")"},  // unassigned
  };
  for (const auto& [title, quoted] : cases) {
    const std::string text = render(sample(title));
    // The line feed and indent before and the comma after make this match the whole title line, so
    // extra characters at either end of the quoted text are noticed.
    const std::string line = "\n    title: " + quoted + ",\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
}

// Reads in binary mode so that line ends are compared as stored. A file that cannot be opened
// records a failure and yields an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A realistic preload document, read, converted and rendered entry by entry.
TEST(Record, RealisticPreloadRendersAsExpected) {
  // The text is a temporary that is gone after this statement while the document is used to the
  // end of the test, so the values must hold their own copies of the strings.
  auto document = parse(read_file(CORVANE_SOURCE_DIR "/tests/record/data/realistic_preload.json"));
  ASSERT_TRUE(document) << document.error().to_string();
  const Value* illusts = document->as_object()->find("illust");
  // `find` gives null for an absent name, so the pointer is tested before it is used.
  ASSERT_TRUE(illusts && illusts->is_object());
  std::string rendered;
  // Members come in byte order of their keys, not in the order of the file, and the expected
  // output has to list the records the same way.
  for (const auto& [key, value] : *illusts->as_object()) {
    auto illust = to_illust(value);
    ASSERT_TRUE(illust) << key << ": " << illust.error().to_string();
    rendered += render(*illust) + "\n";
  }
  EXPECT_EQ(rendered, read_file(CORVANE_TEST_DATA_DIR "/pages/realistic.expected"));
}

}  // namespace
}  // namespace corvane::record
