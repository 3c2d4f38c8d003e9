#include "page/id_absence.h"
#include "page/preload.h"
#include "page/tag_scan.h"

#include "page_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::page {
namespace {

using namespace std::string_literals;

const Selector& preload_selector() {
  static const Selector selector = *Selector::parse("#meta-preload-data");
  return selector;
}

// The proof, which must give the same answer with each of its block scans.
bool proved(std::string_view text, std::string_view id) {
  const bool widest = proves_id_absent(text, id, BlockScan::widest);
  EXPECT_EQ(proves_id_absent(text, id, BlockScan::sse2), widest) << "SSE2 scan: " << text;
  EXPECT_EQ(proves_id_absent(text, id, BlockScan::none), widest) << "plain scan: " << text;
  EXPECT_EQ(proves_id_absent(text, id), widest);
  return widest;
}

// Both ways of scanning must give the same answer, and a proof of absence must hold; returns it.
Preload find_both(std::string_view page) {
  Preload whole = find_preload(page, preload_selector(), Scan::whole_page);
  Preload prefix = find_preload(page, preload_selector(), Scan::prefix_first);
  EXPECT_EQ(whole, prefix) << page;
  if (proved(page, "meta-preload-data")) {
    EXPECT_EQ(whole, Preload(NotFound{})) << page;
  }
  return whole;
}

std::string found(Preload preload) {
  if (auto* f = std::get_if<Found>(&preload)) return f->content;
  return std::holds_alternative<NotFound>(preload) ? "<not found>" : "<no content>";
}

TEST(Selector, AcceptsOnlyIdSelectors) {
  for (std::string_view good : {"#meta-preload-data", "#a", "#_x1", "#-a", "#--", "#\xC3\xA9t\xC3\xA9"}) {
    auto selector = Selector::parse(good);
    ASSERT_TRUE(selector) << good;
    EXPECT_EQ(selector->id(), good.substr(1));
  }
  for (std::string_view bad : {"", "#", "meta", ".meta", "#1a", "#-1", "#-", "#a b", "#a.b", "#a,#b",
                               "div#a", "#a\\62", " #a", "#a "}) {
    EXPECT_FALSE(Selector::parse(bad)) << bad;
  }
}

TEST(FindPreload, FixturesTakeTheFirstRealElementAndSkipTheDecoys) {
  for (const char* name : {"small.html", "realistic.html", "large.html"}) {
    const std::string page = read_fixture(name);
    const std::string content = found(find_both(page));
    // The decoys hold an empty "illust", "{}", and a record titled "decoy".
    EXPECT_EQ(content.rfind("{\"timestamp\":\"2024-03-01T12:34:56+09:00\",\"illust\":{", 0), 0u) << name;
    EXPECT_EQ(content.find("decoy"), std::string::npos) << name;
    EXPECT_EQ(content.find("&quot;"), std::string::npos) << name;
  }
}

// Every input the page fuzzer keeps, its findings among them.
TEST(FindPreload, AgreesOnThePageFuzzersCorpus) {
  int pages = 0;
  for (const auto& entry : std::filesystem::directory_iterator(CORVANE_SOURCE_DIR "/fuzz/page/corpus")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string page{std::istreambuf_iterator<char>(in), {}};
    find_both(page);
    ++pages;
  }
  EXPECT_GE(pages, 2);
}

TEST(FindPreload, FixturesAreReadFromAPrefix) {
  // The cut must land on the real element, past the comment and script decoys, or every page
  // would be parsed whole.
  for (const char* name : {"small.html", "realistic.html", "large.html"}) {
    const std::string page = read_fixture(name);
    const std::size_t tag = page.find("<meta name=\"preload-data\" id=\"meta-preload-data\" content='{&quot;timestamp");
    ASSERT_NE(tag, std::string::npos) << name;
    EXPECT_EQ(end_of_first_tag_with_id(page, "meta-preload-data"), page.find("'>", tag) + 2) << name;
    EXPECT_FALSE(later_tag_may_change_earlier_elements(page, page.find("'>", tag))) << name;
  }
}

TEST(FindPreload, ElementAndAttributeRules) {
  struct Case {
    const char* what;
    std::string page;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty page", "", "<not found>"},
      {"no element", "<p>hello</p>", "<not found>"},
      {"plain", "<div id=meta-preload-data content='{}'></div>", "{}"},
      {"any tag, attribute order", "<x-y content=\"1\" id=\"meta-preload-data\">", "1"},
      {"no content, later one has it",
       "<meta id=meta-preload-data><meta id=meta-preload-data content=late>", "<no content>"},
      {"empty content", "<meta id=meta-preload-data content=''>", ""},
      {"content without value", "<meta id=meta-preload-data content>", ""},
      {"only in a comment", "<!-- <meta id=meta-preload-data content=a> -->", "<not found>"},
      {"only in a script", "<script>x='<meta id=meta-preload-data content=a>'</script>", "<not found>"},
      {"only in another attribute",
       "<meta data-id=meta-preload-data title='id=meta-preload-data' content=a>", "<not found>"},
      {"only in text", "<p>id=\"meta-preload-data\" content=\"a\"</p>", "<not found>"},
      {"id is case-sensitive", "<meta id=META-PRELOAD-DATA content=a>", "<not found>"},
      {"attribute name is not", "<meta ID=meta-preload-data CONTENT=a>", "a"},
      {"first duplicate id counts", "<meta id=x id=meta-preload-data content=a>", "<not found>"},
      {"first duplicate content counts", "<meta id=meta-preload-data content=a content=b>", "a"},
      {"a duplicate attribute before the id", "<meta a a id=meta-preload-data content=x>", "x"},
      // The parser drops a NUL that starts an attribute name; one further in is U+FFFD.
      {"NUL before the attribute names", "<p \0id=meta-preload-data \0content=a \0\0content=b>"s, "a"},
      {"NUL inside an attribute name", "<p i\0d=meta-preload-data id=meta-preload-data cont\0ent=a>"s, "<no content>"},
      {"id written with references", "<meta id='meta&#45;preload&#x2D;data' content=a>", "a"},
      {"id with a trailing space", "<meta id='meta-preload-data ' content=a>", "<not found>"},
      {"references in content decoded",
       "<meta id=meta-preload-data content='{&quot;a&quot;:&#34;&lt;&amp;&gt;&#x22;}'>",
       "{\"a\":\"<&>\"}"},
      {"broken references kept as text", "<meta id=meta-preload-data content='&#xZZ;&bogus;&'>",
       "&#xZZ;&bogus;&"},
      {"null byte replaced", "<meta id=meta-preload-data content='a\0b'>"s,
       "a\xEF\xBF\xBD" "b"},
      {"tag cut by the end of the page", "<meta id=meta-preload-data content='{}'", "<not found>"},
      {"unclosed quote swallows the rest", "<p title='x><meta id=meta-preload-data content=a>", "<not found>"},
      // The table is created first, then the span inside it, then the div, which the parser moves
      // in front of the table: creation order, not document order.
      {"foster parenting",
       "<table><tr><td><span id=meta-preload-data content=first></span></td></tr>"
       "<div id=meta-preload-data content=second></div></table>",
       "first"},
      // A later <body> adds its attributes to the body created before everything in it.
      {"body gains the id later",
       "<p id=meta-preload-data content=p></p><body id=meta-preload-data content=body>", "body"},
      {"body gains only the content later",
       "<body id=meta-preload-data><p>x</p><body content=late>", "late"},
      {"html gains the id later", "<div id=meta-preload-data content=div></div><html id=meta-preload-data content=html>",
       "html"},
      {"html gains the id later, a NUL before it", "<div id=meta-preload-data content=div></div><html \0id=meta-preload-data content=html>"s,
       "html"},
      {"head elements come before an implied body",
       "<meta id=meta-preload-data content=head>text<body id=meta-preload-data content=body>", "head"},
      // The second <script> opens a nested escape, so the first </script> does not end it.
      {"script escape decoy",
       "<script><!--<script>x</script><meta id=meta-preload-data content=fake>--></script>"
       "<meta id=meta-preload-data content=real>",
       "real"},
      // In SVG a title is markup, so the meta below is inside the div's attribute value.
      {"foreign content decoy",
       "<svg><title><div title='</title><meta id=meta-preload-data content=fake>'></div></title></svg>"
       "<meta id=meta-preload-data content=real>",
       "real"},
      {"formatting element and its clones",
       "<p><b id=meta-preload-data content=b>1</p><p>2<i id=meta-preload-data content=i>", "b"},
      // The frameset drops the body and everything in it.
      {"frameset drops the body", "<div id=meta-preload-data content=div></div><frameset>", "<not found>"},
      {"template content", "<template><meta id=meta-preload-data content=t></template>", "t"},
  };
  for (const Case& c : cases) EXPECT_EQ(found(find_both(c.page)), c.expected) << c.what;
}

// Each text either proves that no element can have the id or must be parsed; the cases sit on both
// sides of the rule's edges, whatever the tokenizer's state there.
TEST(IdAbsence, ProvesOnlyWhatNoAttributeCanSpell) {
  struct Case {
    std::string text;
    bool proved;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"<p title='a&amp;b' href='?x=1&amp;lang=en&p=2'>meta preload data &lt;</p>", true},
      {"<meta id=meta-preload-data>", false},
      {"<!-- meta-preload-data -->", false},  // a literal copy is never proved, in any state
      {"<script>'meta-preload-data'</script>", false},
      {"meta-preload-data", false},  // at the very start and end of the text
      {"<meta id='meta&#45;preload&#x2D;data'>", false},
      {"<meta id=meta&#45preload-data>", false},  // a numeric reference needs no ";"
      {"<meta id=meta&#0000045;preload&#X0002d;data>", false},
      {"<meta id=&#109;eta-preload-data>", false},
      {"<meta id=meta-preload-dat&#97", false},  // the reference ends the text
      {"<svg><desc><a id='meta-preload&#45;data'/></desc></svg>", false},
      {"<script><!--<script>x</script>'meta&#45;preload-data'--></script>", false},
      {"<![CDATA[meta-preload&#45;data]]>", false},
      {"meta-preload&hyphen;data", false},  // named references may stand for anything short
      {"meta-preload&fjlig;ata", false},     // ...two characters included
      {"meta-preload&#46;data", true},       // "." is not "-"
      {"meta-preload&#173;data", true},      // soft hyphen
      {"meta-preload&#x10002d;data", true},  // out of range: U+FFFD
      {"meta-preload&#x7FFFFFFF;data", true},
      // From 2^31 on, the parser's arithmetic wraps around: these decode to "m" and "-".
      {"&#x10000006D;eta-preload-data", false},
      {"meta-preload&#4294967341;data", false},
      {"meta-preload&#x8000002D;data", false},
      {"meta-preload&#0;data", true},
      {"meta-preload-&#;data", true},        // not a reference
      {"meta-preload&#45;&#45;data", true},  // one hyphen too many
      {"meta-preload<!---->-data", true},    // inside a value the comment is text: no id either
      {"meta-preload\0-data"s, true},
      {"META-PRELOAD&#45;DATA", true},
      {"meta-preload&#45 data", true},
      // References of fixed decoding break a run; the rest of it is still checked.
      {"meta&#45;pre&quot;load-data", true},
      {"meta&#45;pre&amp;load-data", true},
      {"meta&#45;pre&lt;load-data", true},
      {"meta&#45;pre&gt;load-data", true},
      {"meta&#45;pre&apos;load-data", true},
      {"meta&#45;pre&#34;load-data", true},
      {"meta&#45;pre&#x22load-data", true},
      {"meta&#45;pre& load-data", true},     // "&" as itself
      {"meta&#45;pre&#xload-data", true},    // "&#x" without digits: itself
      {"&quot;meta&#45;preload-data&quot;", false},
      {"&quot;meta&#45;preload&quot;&#45;data", true},
      {"&amp;&#109;eta-preload-data&lt;", false},
      {"meta&#x2D;preload&#45data", false},  // two numeric references, one without ";"
      {"&#X6D;eta-preload-data", false},
      {"meta-preload&#x002D;data", false},
      // Without its ";", "&quot" is taken as itself before a letter, digit or "=" in an attribute,
      // and a name may run on: it stands for any one or two characters, and such a page is parsed.
      {"meta-preload&quotdata", false},
      {"meta&#45;pre&quotload-data", false},
      {"meta-preload-dat&quot", false},
      {"meta-preload&quot-data", true},  // but it stands for something
      {"meta-preload&quot=data", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proved(c.text, "meta-preload-data"), c.proved) << c.text;
    find_both(c.text);
    // Long texts are scanned in blocks: the same answer wherever the case falls in them.
    for (std::size_t before : {1, 15, 16, 31, 32, 47, 63}) {
      const std::string padded = std::string(before, ' ') + c.text + std::string(70, ' ');
      EXPECT_EQ(proved(padded, "meta-preload-data"), c.proved) << before << ": " << c.text;
    }
  }
  // A reference of fixed decoding that stands for one of the id's own characters, near and far
  // from the start of a long text.
  for (std::size_t before : {0, 40}) {
    const std::string pad(before, ' ');
    for (const auto& [text, id] : std::vector<std::pair<std::string, std::string>>{
             {"a&quot;b", "a\"b"}, {"a&apos;b", "a'b"}, {"a&lt;b", "a<b"}, {"a&gt;b", "a>b"},
             {"x&#34;y", "x\"y"}}) {
      EXPECT_FALSE(proved(pad + text + std::string(70, ' '), id)) << text;
      EXPECT_TRUE(proved(pad + text + std::string(70, ' '), id + "z")) << text;
    }
  }
  // A literal copy found by the block scan, at each offset in a block.
  for (std::size_t before = 0; before < 40; ++before)
    EXPECT_FALSE(proved(std::string(before, '&') + "meta-preload-data" + std::string(before, 'a'),
                                  "meta-preload-data"))
        << before;
  // A run too long to check is parsed instead.
  EXPECT_TRUE(proved(std::string(60000, 'a') + "&nbsp;", "meta-preload-data"));
  EXPECT_FALSE(proved(std::string(70000, 'a') + "&nbsp;", "meta-preload-data"));
  // Ids it never proves absent: the check stays exact for printable ASCII alone.
  for (std::string_view id : {"a&b", "\xC3\xA9t\xC3\xA9", ""}) EXPECT_FALSE(proved("<p>x</p>", id)) << id;
}

TEST(IdAbsence, ProvedOnFixturePagesWithoutTheElement) {
  for (const char* name : {"small.html", "realistic.html", "large.html"}) {
    std::string page = read_fixture(name);
    EXPECT_FALSE(proved(page, "meta-preload-data")) << name;
    for (std::size_t at; (at = page.find("meta-preload-data")) != std::string::npos;) page.replace(at, 17, "meta-preload-gone");
    EXPECT_TRUE(proved(page, "meta-preload-data")) << name;
    EXPECT_EQ(found(find_both(page)), "<not found>") << name;
  }
}

TEST(FindPreload, DeepNestingBeforeTheElement) {
  std::string page;
  for (int i = 0; i < 3000; ++i) page += "<div>";
  page += "<meta id=meta-preload-data content=deep>";
  EXPECT_EQ(found(find_both(page)), "deep");
}

// Random pages from pieces that move the parser around: the prefix scan must always agree with a
// parse of the whole page.
TEST(FindPreload, PrefixAgreesWithWholePageOnRandomPages) {
  const std::vector<std::string> pieces = {
      "<meta id=meta-preload-data content=A>", "<div id=meta-preload-data content=B>",
      "<span id=meta-preload-data>", "<b id=meta-preload-data content=C>", "<i>", "</b>", "</p>", "<p>",
      "<table>", "<tr>", "<td>", "</table>", "<body id=meta-preload-data content=D>", "<body content=E>",
      "<html id=meta-preload-data content=F>", "<head>", "</head>", "<!--", "-->", "<script>", "</script>",
      "<textarea>", "</textarea>", "<svg>", "</svg>", "<title>", "</title>", "x", " ", "'", "\"",
      "<p title='", "<meta id='meta&#45;preload-data' content=G>", "<frameset>", "<template>",
      "</template>", "<select>", "<option id=meta-preload-data content=H>", "<plaintext>",
      "<!-- <meta id=meta-preload-data content=I> -->", "&quot;", "<a id=meta-preload-data content=J>",
      "</a>", "<div>", "</div>", "<html>", "<body>", "<br id=meta-preload-data content=K>",
      "<isindex id=meta-preload-data content=L>", "<image id=meta-preload-data content=M>", "<math>",
      "<noscript>", "<caption>", "<colgroup>", "<li>", "<form>", "</body>", "</html>", "<nobr>",
      "<font id=meta-preload-data content=N>", "</font>", "<frame>", "</frameset>", "<foreignObject>",
      // Near the edges of the proof of absence: the id cut by references, reopened script
      // escapes, CDATA and foreign content around it, and pieces that end the text mid-reference.
      "<p id='meta", "<i id=meta", "&#45;", "&#x2d", "&#46;", "&hyphen;", "-", "preload", "-data", "data'>",
      "preload-data content=O>", "<script><!--<script>", "--></script>", "<![CDATA[", "]]>",
      "<svg><desc>", "<math><mi>", "&#109;eta-preload", "&#", "&", ";", "&quot", "&quot;-data",
      "meta&quot;", "&amp;", "&lt;", "&#34;", "&apos;", "q", "uot;"};
  std::mt19937 random(20240301);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 30);
  int proofs = 0, spelled_by_references = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string page;
    for (int n = length(random); n > 0; --n) page += pieces[pick(random)];
    const Preload preload = find_both(page);
    proofs += proved(page, "meta-preload-data");
    spelled_by_references += !std::holds_alternative<NotFound>(preload) && page.find("meta-preload-data") == std::string::npos;
    if (::testing::Test::HasFailure()) break;
  }
  // Both sides of the proof are reached, and the id is found where only references spell it.
  EXPECT_GT(proofs, 300);
  EXPECT_GT(spelled_by_references, 10);
}

}  // namespace
}  // namespace corvane::page
