#include "repost/album.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::repost {
namespace {

TEST(Album, MessagesOfAtMostTenInPageOrder) {
  using Split = std::vector<AlbumMessage>;
  EXPECT_EQ(album_messages(0), Split{});
  EXPECT_EQ(album_messages(1), (Split{{0, 1}}));
  EXPECT_EQ(album_messages(10), (Split{{0, 10}}));
  EXPECT_EQ(album_messages(11), (Split{{0, 10}, {10, 1}}));
  EXPECT_EQ(album_messages(23), (Split{{0, 10}, {10, 10}, {20, 3}}));
}

TEST(Album, NamesTextsAndLogNames) {
  const std::string link = "https://www.pixiv.net/artworks/5";
  const AlbumNames one{"5", link, false, false};
  EXPECT_EQ(one.file_name(0, ".png"), "5.png");
  EXPECT_EQ(one.content(), "<" + link + ">");
  EXPECT_EQ(one.message_name({0, 1}), "5");

  const AlbumNames several{"5", link, false, true};
  EXPECT_EQ(several.file_name(0, ".png"), "5_p0.png");
  EXPECT_EQ(several.file_name(12, ".jpg"), "5_p12.jpg");
  EXPECT_EQ(several.message_name({0, 10}), "5_p0 to 5_p9");
  EXPECT_EQ(several.message_name({20, 1}), "5_p20");
  EXPECT_EQ(several.content(11), "<" + link + "> (+11 more pages on pixiv)");
  EXPECT_EQ(several.content(1), "<" + link + "> (+1 more page on pixiv)");

  const AlbumNames hidden{"5", link, true, true};
  EXPECT_EQ(hidden.file_name(3, ".png"), "SPOILER_5_p3.png");
  EXPECT_EQ(hidden.content(), "||<" + link + ">||");
  EXPECT_EQ(hidden.content(2), "||<" + link + ">|| (+2 more pages on pixiv)");
  EXPECT_EQ(hidden.message_name({0, 2}), "5_p0 to 5_p1");
}

TEST(Album, AnOriginalKeepsTheExtensionOfItsPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://i.pximg.net/img-original/img/2024/01/01/00/00/00/5_p0.png", ".png"},
      {"https://i.pximg.net/img-original/img/5_p0.jpg", ".jpg"},
      {"https://i.pximg.net/img-original/img/5_p0.GIF", ".gif"},
      {"https://i.pximg.net/5_p0.jpeg?x=1.gif", ".jpeg"},
      {"https://i.pximg.net/5_p0.webp#a.jpg", ".webp"},
      {"https://i.pximg.net/5_p0.exe", ".png"},
      {"https://i.pximg.net/5_p0", ".png"},
      {"https://i.pximg.net.jpg", ".png"},  // a host's dot is no extension
      {"https://i.pximg.net/a.jpg/5_p0", ".png"},
      {"", ".png"},
  };
  for (const auto& [url, extension] : cases) EXPECT_EQ(original_extension(url), extension) << url;
}

}  // namespace
}  // namespace corvane::repost
