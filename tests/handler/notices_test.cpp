#include "handler/notices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace corvane::handler {
namespace {

TEST(NoticeText, WhereAHandlingStopped) {
  const std::vector<LinkNotice> one = {{"https://www.pixiv.net/artworks/1", Reason::download_failed, ""}};
  const std::string line = "<https://www.pixiv.net/artworks/1>: the image could not be downloaded";
  EXPECT_EQ(notice_text(one, std::nullopt), line);
  EXPECT_EQ(notice_text(one, StoppedAt{"https://www.pixiv.net/artworks/1", false}),
            line + "\nStopped at <https://www.pixiv.net/artworks/1>.");
  EXPECT_EQ(notice_text({}, StoppedAt{"L", true}), "Stopped at <L>; the links after it were not handled.");
  EXPECT_EQ(notice_text({}, StoppedAt{}), "Stopped before the first link.");
  EXPECT_EQ(notice_text({}, std::nullopt), "");
  EXPECT_EQ(notice_text({{"L", Reason::discord_refused, "Missing Access"}}, std::nullopt),
            "<L>: Discord refused the post: Missing Access");
}

// Many links, or long ones, never take the text past Discord's 2000 characters: the lines that do
// not fit are counted, and where the handling stopped is still said.
TEST(NoticeText, WithinDiscordsLimit) {
  std::vector<LinkNotice> many;
  for (int n = 0; n < 60; ++n) many.push_back({"https://www.pixiv.net/artworks/" + std::string(40, '1') + std::to_string(n), Reason::not_found, ""});
  const std::string stop = "Stopped at <L>; the links after it were not handled.";
  const std::string text = notice_text(many, StoppedAt{"L", true});
  ASSERT_LE(text.size(), 2000u);
  EXPECT_TRUE(text.ends_with("\n" + stop)) << text;
  const std::size_t shown = std::count(text.begin(), text.end(), '\n') - 1;
  EXPECT_NE(text.find("\n\u2026and " + std::to_string(60 - shown) + " more.\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(0, text.find('\n')), "<" + many[0].link + ">: not found on pixiv");

  // Exactly what fits is shown whole.
  const std::vector<LinkNotice> fits = {{std::string(1975, 'a'), Reason::not_found, ""}};
  EXPECT_EQ(notice_text(fits, std::nullopt), "<" + fits[0].link + ">: not found on pixiv");  // 1997 bytes

  // A command's answer comes first, and the lines make do with the room left.
  const std::string answer = "3 images from 62 links";
  const std::string with = with_notices(answer, many, std::nullopt);
  EXPECT_TRUE(with.starts_with(answer + "\n<")) << with;
  EXPECT_LE(with.size(), 2000u);
  EXPECT_EQ(with_notices(answer, {}, std::nullopt), answer);
}

}  // namespace
}  // namespace corvane::handler
