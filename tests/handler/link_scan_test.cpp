/*
 * Checks how links are found in a message: is_request looks at the first bytes of the text, while
 * a compiled LinkPattern tests one word with starts_word or splits a whole text with links_in. The
 * first two tests run tables of inputs, and the third follows one message through the split.
 */
#include "handler/link_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::handler {
namespace {

TEST(IsRequest, ByteExactPrefix) {
  struct Case {
    std::string content;
    bool request;
  };
  const Case cases[] = {
      {"", false},        {".", false},        {"p", false},      {".P https://www.pixiv.net/artworks/1", false},
      {" .p x", false},   {".p", true},        {".pixiv", true},  {".p https://www.pixiv.net/artworks/1", true},
      {"\xEF\xBC\x8Ep", false},  // fullwidth full stop
  };
  for (const auto& c : cases) EXPECT_EQ(is_request(c.content), c.request) << c.content;
}

TEST(LinkPattern, WordsThatAreLinks) {
  const auto pattern = LinkPattern::compile();
  ASSERT_NE(pattern, nullptr);
  struct Case {
    std::string word;
    bool link;
  };
  const Case cases[] = {
      {"https://www.pixiv.net/artworks/123", true},
      {"https://www.pixiv.net/en/artworks/123", true},
      {"https://www.pixiv.net/artworks/", true},            // no digits at all
      {"https://www.pixiv.net/artworks/12?x=1#y)", true},   // text after the match stays
      {"https://www.pixiv.net/artworks/1\nmore text", true},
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
  // The match is tied to the first byte of the word but not to its last, so trailing text is
  // accepted while a link behind "<" or "?u=" is not.
  for (const auto& c : cases) EXPECT_EQ(pattern->starts_word(c.word), c.link) << c.word;
}

TEST(LinkPattern, SplitsAtSingleSpacesOnly) {
  const auto pattern = LinkPattern::compile();
  const std::string a = "https://www.pixiv.net/artworks/1";
  const std::string b = "https://www.pixiv.net/en/artworks/2";
  // Split at each space this gives .p, a, an empty word from the double space, b-tab-b, a in angle
  // brackets, and a. Only the second, fourth and last start with a link.
  const std::string content = ".p " + a + "  " + b + "\t" + b + " <" + a + "> " + a;
  const std::vector<std::string> expected = {a, b + "\t" + b, a};
  const auto links = pattern->links_in(content);
  ASSERT_EQ(links.size(), expected.size());
  for (std::size_t i = 0; i < links.size(); ++i) EXPECT_EQ(links[i], expected[i]);
  // The links are views into the message text.
  EXPECT_GE(links[0].data(), content.data());
  EXPECT_TRUE(pattern->links_in(".p").empty());
  // With no space after .p the text is one word, and it starts with .p.
  EXPECT_TRUE(pattern->links_in(".p" + a).empty());
}

}  // namespace
}  // namespace corvane::handler
