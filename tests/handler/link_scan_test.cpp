/*
 * Checks how a message's text is taken as a request and which links are drawn from it. The trigger
 * is tested by itself first, then LinkPattern, which has to be compiled and found non-null before
 * it is asked anything. Its tests go from a whole request to single words and then to a long
 * message, whose words are split, unwrapped and returned in order as views, so the text must
 * outlive the links.
 */
#include "handler/link_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::handler {
namespace {

TEST(Trigger, FirstWordIsDotP) {
  struct Case {
    std::string content;
    bool trigger;
  };
  // The word must be exactly ".p" in lower case and start at the first byte: a leading space
  // already spoils it, while the end of the text, a space, a tab or a line feed may follow.
  const Case cases[] = {
      {"", false},       {".", false},     {"p", false},         {".P x", false},
      {" .p x", false},  {".p", true},     {".p x", true},       {".p\nx", true},
      {".p\tx", true},   {".pixiv", false}, {".play x", false},   {".poll lunch?", false},
      {"\xEF\xBC\x8Ep x", false},  // fullwidth full stop
  };
  for (const auto& c : cases) EXPECT_EQ(starts_with_trigger(c.content), c.trigger) << c.content;
}

TEST(LinkPattern, RequestNeedsTheTriggerAndALink) {
  const auto pattern = LinkPattern::compile();
  ASSERT_NE(pattern, nullptr);
  const std::string link = "https://www.pixiv.net/artworks/1";
  EXPECT_TRUE(pattern->is_request(".p " + link));
  EXPECT_TRUE(pattern->is_request(".p\n<" + link + ">"));
  EXPECT_FALSE(pattern->is_request(".p"));
  EXPECT_FALSE(pattern->is_request(".p lunch?"));
  EXPECT_FALSE(pattern->is_request(".p" + link));  // one word, which is no link
  EXPECT_FALSE(pattern->is_request(".play https://www.youtube.com/watch?v=1"));
  EXPECT_FALSE(pattern->is_request(".play " + link));
  EXPECT_FALSE(pattern->is_request(link + " .p"));
}

TEST(LinkPattern, WordsThatAreLinks) {
  const auto pattern = LinkPattern::compile();
  ASSERT_NE(pattern, nullptr);
  struct Case {
    std::string word;
    bool link;
  };
  // The match is tied to the start of the word but not to its end, so "12?x=1#y)" passes after the
  // slash while a leading "<" or ".p" fails.
  const Case cases[] = {
      {"https://www.pixiv.net/artworks/123", true},
      {"https://www.pixiv.net/en/artworks/123", true},
      {"https://www.pixiv.net/artworks/", true},            // no digits at all
      {"https://www.pixiv.net/artworks/12?x=1#y)", true},   // text after the match stays
      {"https://www.pixiv.net/artworks/1)more", true},
      {"https://pixiv.net/artworks/1", true},  // the bare host
      {"https://pixiv.net/en/artworks/1", true},
      {"https://xpixiv.net/artworks/1", false},
      {"https://ww.pixiv.net/artworks/1", false},
      {"https://www.pixiv.net/artworksx", false},
      {"https://www.pixiv.net/fr/artworks/1", false},
      {"http://www.pixiv.net/artworks/1", false},
      {"https://wwwxpixiv.net/artworks/1", false},          // the dots are literal
      {"https://www.pixiv.netx/artworks/1", false},
      {"HTTPS://www.pixiv.net/artworks/1", false},
      {"<https://www.pixiv.net/artworks/1>", false},
      {".phttps://www.pixiv.net/artworks/1", false},
      {"https://example.com/?u=https://www.pixiv.net/artworks/1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern->starts_word(c.word), c.link) << c.word;
}

TEST(LinkPattern, WordsAtAnyWhiteSpaceAndTheirWrappings) {
  const auto pattern = LinkPattern::compile();
  const std::string a = "https://www.pixiv.net/artworks/1";
  const std::string b = "https://pixiv.net/en/artworks/2";
  const std::string content = ".p " + a + "\n" + b + "\t\t<" + a + ">\r\n||" + b + "|| ||<" + a + ">|| " + a +
                              ") <" + a + " " + a + "> (" + a + " || <> ||||";
  // FoundLink holds a view, so these joined strings need names that live as long as expected does.
  const std::string a_paren = a + ")", a_bracket = a + ">";
  // One entry for each word that yields a link, true where "||" wraps it. The pair "<a a>" is
  // split at its space: "<a" gives nothing, as its bracket is not closed within the word, and "a>"
  // keeps the bracket as part of the link. "(a", "||", "<>" and "||||" give nothing.
  const std::vector<FoundLink> expected = {
      {a, false}, {b, false}, {a, false}, {b, true}, {a, true}, {a_paren, false}, {a_bracket, false},
  };
  const auto links = pattern->links_in(content);
  // Fatal on a mismatch, since the loop and the checks below index into links.
  ASSERT_EQ(links.size(), expected.size()) << content;
  for (std::size_t i = 0; i < links.size(); ++i) EXPECT_EQ(links[i], expected[i]) << i;
  // The links are views into the message text.
  EXPECT_GE(links[0].link.data(), content.data());
  EXPECT_LT(links[0].link.data(), content.data() + content.size());
  EXPECT_TRUE(pattern->links_in(".p").empty());
  EXPECT_TRUE(pattern->links_in(".p" + a).empty());
}

}  // namespace
}  // namespace corvane::handler
