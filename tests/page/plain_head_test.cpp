/*
 * Holds the parser-free read of the preload element to the answer of the full parse.
 * read_plain_head_preload may decline by returning nothing, but where it answers, the result must
 * equal what parse_whole gives for the same bytes. The fixture pages and the control-byte page
 * must be answered, a table fixes for each head whether an answer is due, and random heads then
 * look for disagreements the table does not name.
 */
#include "page/plain_head.h"
#include "page/preload.h"

#include "page_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::page {
namespace {

using namespace std::string_literals;

// Must name the same element as the selector in parse_whole, which is this id after a "#";
// otherwise the two reads would look for different things.
constexpr std::string_view id = "meta-preload-data";

Preload parse_whole(std::string_view page) {
  static const Selector selector = *Selector::parse("#meta-preload-data");
  return find_preload(page, selector, Scan::whole_page);
}

// The read without the parser answers, and as the parse does.
void expect_read_plainly(const std::string& page, const std::string& what) {
  // The assertion below leaves only this helper, so a page without an answer is reported, the
  // empty result is not dereferenced, and the caller goes on to its next page.
  const auto plain = read_plain_head_preload(page, id);
  ASSERT_TRUE(plain) << what;
  EXPECT_EQ(*plain, parse_whole(page)) << what;
}

TEST(PlainHead, ReadsTheFixturePagesWithoutTheParser) {
  for (const char* name : {"small.html", "realistic.html", "large.html"}) expect_read_plainly(read_fixture(name), name);
}

// The page fuzzer's finding: raw control bytes in the JSON of the preload attribute, which the
// parser reads as U+FFFD. The read kept them, so the record's JSON no longer parsed.
TEST(PlainHead, ReadsControlBytesAsTheParserDoes) {
  std::ifstream in(CORVANE_SOURCE_DIR "/fuzz/page/corpus/preload_control_bytes.html", std::ios::binary);
  ASSERT_TRUE(in);
  const std::string page{std::istreambuf_iterator<char>(in), {}};
  expect_read_plainly(page, "preload_control_bytes.html");
  // std::get throws if the parse found no element, which fails the test. Checking the parser's
  // content is enough, since the line above has tied the plain read to it.
  const std::string content = std::get<Found>(parse_whole(page)).content;
  std::string replacements;
  // These three bytes are U+FFFD in UTF-8, so 128 of them make 384 bytes. The quotes on both sides
  // in the search below make the run exactly that long.
  for (int i = 0; i < 128; ++i) replacements += "\xEF\xBF\xBD";
  EXPECT_NE(content.find("\"illustTitle\":\"" + replacements + "\"}"), std::string::npos);
}

TEST(PlainHead, AnswersOnlyWhereTheHeadIsPlain) {
  // Mixes named, decimal and hexadecimal references. The value decodes to {"a":"<&>"' followed by
  // U+1F600 and a closing brace; it need not be valid JSON, as only the text is compared.
  const std::string meta = "<meta id=meta-preload-data content='{&quot;a&quot;:&#34;&lt;&amp;&gt;&#x22;&apos;&#x1F600;}'>";
  struct Case {
    const char* what;
    // Rows holding a NUL are written with the s suffix, because a plain literal would be cut at
    // its first NUL when converted to a string.
    std::string page;
    // False is as strict as true: the read must decline, so teaching it to accept more heads means
    // changing rows here.
    bool answers;
  };
  // Some declined rows hide the element or change which one comes first. After
  // "<script><!--<script>" the first end tag does not close the script, so the meta is still
  // script text. A later html tag adds its missing attributes to the root element, which then
  // carries the id ahead of the meta. In the last row, 0x100000041 cut to 32 bits leaves 0x41, the
  // letter A.
  const std::vector<Case> cases = {
      {"the element first", meta, true},
      {"a full plain head",
       "\n<!DOCTYPE html><html lang=ja><HEAD><meta charset=utf-8><title>a <b>title</title>"
       "<link rel=x href='>'><base href=/><style>p>a{}</style><script src=x></script>"
       "<script>if(a<b)x='<meta id=meta-preload-data content=fake>'</script><!-- <meta id=meta-preload-data"
       " content=fake> --><?php ?>" + meta + "<body><p>",
       true},
      {"no content attribute", "<meta id=meta-preload-data><meta id=meta-preload-data content=b>", true},
      {"first duplicate id and content", "<meta id=meta-preload-data id=x content=a content=b>", true},
      // The parser drops a NUL that starts an attribute name.
      {"NUL before the attribute names", "<meta \0id='meta-preload-data'\0content=a>"s, true},
      {"ampersands as themselves", "<meta id=meta-preload-data content='a & b &= &#'>", true},
      // Every value is decoded as the parser decodes it (`decode_attribute_value`).
      {"controls, NUL, carriage returns and ill-formed UTF-8",
       "<meta id=meta-preload-data content='\x16\x16\0\r\n\xC2\x85\xFF'>"s, true},
      {"numeric references to controls", "<meta id=meta-preload-data content='&#0;&#1;&#128;&#x110000;'>", true},
      {"comment closed by --!>", "<!-- x --!><meta id=meta-preload-data content=a>", true},
      {"abrupt comment", "<!--><meta id=meta-preload-data content=a>", true},
      // Where the tokenizer or the tree builder may be elsewhere, the parser decides.
      {"text before", "x" + meta, false},
      {"a body element before", "<div></div>" + meta, false},
      {"end of head before", "<head></head>" + meta, false},
      {"script escape", "<script><!--<script></script>" + meta + "--></script>", false},
      {"script never ends", "<script>" + meta, false},
      {"unclosed comment", "<!--" + meta, false},
      {"noscript", "<noscript>" + meta, false},
      {"template", "<template>" + meta, false},
      {"foreign content", "<svg>" + meta, false},
      {"textarea", "<textarea>" + meta + "</textarea>", false},
      {"not a meta", "<link id=meta-preload-data content=a>", false},
      {"id by references", "<meta id='meta&#45;preload-data' content=a>", true},
      {"an earlier id by references", "<link id='x&amp;'>" + meta, true},
      {"an earlier id by a named reference", "<link id='meta&hyphen;preload-data'>" + meta, false},
      {"a later html gains the id", meta + "<html id=meta-preload-data>", false},
      {"a later frameset", meta + "<frameset>", false},
      {"a tag cut by the end", "<meta id=meta-preload-data content='a", false},
      {"other named reference", "<meta id=meta-preload-data content='&nbsp;'>", false},
      {"reference without semicolon", "<meta id=meta-preload-data content='&quot'>", false},
      {"numeric reference the parser wraps around", "<meta id=meta-preload-data content='&#x100000041;'>", false},
  };
  for (const Case& c : cases) {
    const auto plain = read_plain_head_preload(c.page, id);
    EXPECT_EQ(plain.has_value(), c.answers) << c.what;
    // An answer that was not due is compared too, which shows whether the read merely accepted
    // more or also got it wrong.
    if (plain) {
      EXPECT_EQ(*plain, parse_whole(c.page)) << c.what;
    }
  }
}

// Random heads from pieces that are plain, pieces that only look plain, and pieces that are not:
// wherever the read answers, the parse of the whole page agrees.
TEST(PlainHead, AgreesWithTheParseOnRandomHeads) {
  // Pieces are joined without separators, so a lone quote, "<" or "<!--" can swallow what follows:
  // "<!--", a meta and "-->" make a comment with no element. The content values differ from piece
  // to piece, so a mismatch shows which element each side took.
  const std::vector<std::string> pieces = {
      "<meta id=meta-preload-data content=A>", "<meta content='&quot;B&#x41;&amp;' id=meta-preload-data>",
      "<META ID=meta-preload-data CONTENT=C>", "<meta id=meta-preload-data>", "<link id=meta-preload-data>",
      "<meta charset=utf-8>", "<meta name=a content=b>", "<link href='>'>", "<base>", "<html>", "<head>",
      "<html id=meta-preload-data content=D>", "<body id=meta-preload-data content=E>", "<frameset>", "</head>",
      "<title>", "</title>", "<style>", "</style>", "<script>", "</script>", "</script x>", "<!--", "-->", "--!>",
      "<!-->", "<!DOCTYPE html>", "<?x>", "<svg>", "<template>", "<noscript>", "<textarea>", "<div>", "<p>",
      " ", "\n", "x", "'", "\"", "<", "</", "&", "&quot;", "&#45;", "<meta id='meta&#45;preload-data' content=F>",
      "<script><!--<script>", "<title><meta id=meta-preload-data content=G></title>",
      "<!-- <meta id=meta-preload-data content=H> -->", "<meta id=meta-preload-data content='I&#39;&lt;J'>",
      "<meta id=meta-preload-data content='&nbsp;'>", "<meta title='x><meta id=meta-preload-data content=K>'>"};
  // The fixed seed makes a failure repeatable with the same standard library; the distributions
  // may give other sequences with another one.
  std::mt19937 random(20261216);
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 12);
  int answered = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string page;
    for (int n = length(random); n > 0; --n) page += pieces[pick(random)];
    const auto plain = read_plain_head_preload(page, id);
    // Declining is allowed for any random head; the count below keeps that from emptying the test.
    if (!plain) continue;
    ++answered;
    EXPECT_EQ(*plain, parse_whole(page)) << page;
    // Stops at the first disagreement, so that one page is printed rather than thousands.
    if (::testing::Test::HasFailure()) break;
  }
  // Guards against a read that declines nearly everything, which would pass the loop without
  // comparing much: more than 1000 of the 20000 heads, or 5 percent, must be answered.
  EXPECT_GT(answered, 1000);
}

}  // namespace
}  // namespace corvane::page
