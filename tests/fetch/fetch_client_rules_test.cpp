// The request rules of the fetch client, without I/O: the request head and the redirect rule.
#include <gtest/gtest.h>

#include <vector>

#include "fetch/body_bound.h"
#include "fetch/http_request.h"

namespace corvane::fetch {
namespace {

Url url(std::string_view text) {
  auto parsed = parse_url(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Url{});
}

TEST(RequestHeadTest, HostCarriesOnlyAPortOtherThanTheDefault) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"accept", "*/*"}, {"referer", "https://r.example/"}};
  for (auto [text, host] : {std::pair{"https://i.example:443/a?b", "i.example"},
                            std::pair{"http://i.example:443/a?b", "i.example:443"},
                            std::pair{"http://[::1]:8080/a?b", "[::1]:8080"}}) {
    const Url u = url(text);
    EXPECT_EQ(request_head(u.request_target(), headers, u.host_port()),
              "GET /a?b HTTP/1.1\r\naccept: */*\r\nreferer: https://r.example/\r\nhost: " +
                  std::string(host) + "\r\n\r\n");
  }
  EXPECT_EQ(absolute_target(url("http://u:p@i.example/a?b#c")), "http://u:p@i.example/a?b");
}

TEST(RedirectTest, FollowsOnlyRedirectStatusesWithAUsableLocation) {
  const Url here = url("https://www.example/artworks/1?x#f");
  struct Case {
    unsigned status;
    std::optional<std::string_view> location;
    std::optional<std::string> next;
  };
  const Case cases[] = {
      {301, "/artworks/2", "https://www.example/artworks/2"},
      {302, "//img.example/p.png", "https://img.example/p.png"},
      {303, "?y", "https://www.example/artworks/1?y"},
      {307, "http://plain.example/", "http://plain.example/"},
      {308, "caf\xC3\xA9", "https://www.example/artworks/caf%C3%A9"},
      {308, "caf\xE9", std::nullopt},  // not UTF-8
      {302, std::nullopt, std::nullopt},
      {302, "http://", std::nullopt},
      {300, "/elsewhere", std::nullopt},
      {304, "/elsewhere", std::nullopt},
      {200, "/elsewhere", std::nullopt},
  };
  for (const Case& k : cases) {
    const auto next = redirect_target(k.status, k.location, here);
    EXPECT_EQ(next ? std::optional(next->href()) : std::nullopt, k.next)
        << k.status << " " << k.location.value_or("-");
  }
}

TEST(RedirectTest, RefererIsTheUrlLeftWithoutCredentialsOrFragment) {
  EXPECT_EQ(referer_after_redirect(url("http://u:p@a.example/x?q#f"), url("https://b.example/")),
            "http://a.example/x?q");
  EXPECT_EQ(referer_after_redirect(url("https://a.example/x"), url("https://b.example/")),
            "https://a.example/x");
  EXPECT_EQ(referer_after_redirect(url("https://a.example/x"), url("http://b.example/")),
            std::nullopt);
}

TEST(BodyBoundTest, ADeclaredLengthAboveTheBoundFailsAndNoAppendPassesIt) {
  constexpr std::size_t max = 1024;
  EXPECT_EQ(refuse_declared_length(std::nullopt, max), std::nullopt);
  EXPECT_EQ(refuse_declared_length(1024, max), std::nullopt);
  EXPECT_EQ(refuse_declared_length(1025, max), "body of 1025 bytes is larger than 1024 bytes");
  EXPECT_EQ(refuse_declared_length(~std::uint64_t{0}, max),
            "body of 18446744073709551615 bytes is larger than 1024 bytes");

  // The whole body's room is taken once: its declared length, or the bound when unknown.
  EXPECT_EQ(body_capacity(100, max), 100u);
  EXPECT_EQ(body_capacity(0, max), 0u);
  EXPECT_EQ(body_capacity(std::nullopt, max), max);

  struct Case {
    std::size_t held, extra;
    bool fits;
  };
  const Case cases[] = {{0, 1024, true}, {1000, 24, true}, {1000, 25, false},  {1024, 0, true},
                        {1024, 1, false}, {0, SIZE_MAX, false}, {1000, SIZE_MAX - 999, false}};
  for (const Case& k : cases) EXPECT_EQ(body_fits(k.held, k.extra, max), k.fits) << k.held << "+" << k.extra;
}

}  // namespace
}  // namespace corvane::fetch
