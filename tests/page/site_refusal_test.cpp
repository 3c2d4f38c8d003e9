/*
 * Checks how the status and headers of an answer are judged a refusal, how long a pause that
 * refusal asks for, and how a pause then holds back requests. The first two are tables of
 * AnswerHead values. The last drives one SitePause through made-up times, so nothing sleeps, and
 * each step builds on the pauses set before it.
 */
#include "page/site_refusal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::page {
namespace {

using namespace std::chrono_literals;

TEST(SiteRefusal, TooManyRequestsAndBotChecksAreRefusals) {
  struct Case {
    AnswerHead head;
    bool refusal;
  };
  // Status 429 is enough by itself. A 403 or 503 needs a second sign: the challenge value,
  // whatever its case or outer spaces, or the server name together with an HTML content type.
  const std::vector<Case> cases = {
      {{429}, true},
      {{403, "challenge"}, true},
      {{503, " Challenge "}, true},
      {{403, {}, "cloudflare", "text/html; charset=UTF-8"}, true},
      {{503, {}, "Cloudflare", "TEXT/HTML"}, true},
      {{403, {}, "cloudflare", "application/json"}, false},  // an error of the API itself
      {{403, {}, "cloudflare"}, false},
      {{403, {}, "nginx", "text/html"}, false},
      {{403, "managed"}, false},
      {{404, "challenge"}, false},
      {{500, {}, "cloudflare", "text/html"}, false},
      {{200, "challenge", "cloudflare", "text/html"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_refusal(c.head), c.refusal)
        << c.head.status << " " << c.head.cf_mitigated.value_or("-") << " " << c.head.server.value_or("-");
}

TEST(SiteRefusal, A429AsksForItsRetryAfterOrAMinute) {
  struct Case {
    AnswerHead head;
    std::optional<std::chrono::seconds> pause;
  };
  // Zero is a valid count, and one too large to hold is capped at 86'400 s, a day. Text that is
  // not a whole, non-negative number falls back to 60 s.
  const std::vector<Case> cases = {
      {{429, {}, {}, {}, "120"}, 120s},
      {{429, {}, {}, {}, " 0 "}, 0s},
      {{429}, 60s},
      {{429, {}, {}, {}, "Wed, 21 Oct 2015 07:28:00 GMT"}, 60s},  // a date: not honoured
      {{429, {}, {}, {}, "-5"}, 60s},
      {{429, {}, {}, {}, "1.5"}, 60s},
      {{429, {}, {}, {}, "99999999999999999999999"}, 86'400s},
      {{403, "challenge", {}, {}, "120"}, std::nullopt},  // a bot check asks for no pause
  };
  for (const Case& c : cases)
    EXPECT_EQ(pause_asked(c.head), c.pause) << c.head.status << " " << c.head.retry_after.value_or("-");
}

TEST(SiteRefusal, RequestsWaitOutThePauseUpToTheLongestWait) {
  const auto t0 = SitePause::Clock::time_point{} + std::chrono::hours(1);
  // The 30 s is the longest wait, itself included. The latest end wins: 2 + 5 = 7 leaves the end
  // at 20, while 3 + 60 = 63 replaces it.
  SitePause pause{30s};
  EXPECT_EQ(pause.request_at(t0), t0);
  pause.pause(t0, 20s);
  EXPECT_EQ(pause.request_at(t0 + 1s), t0 + 20s);
  pause.pause(t0 + 2s, 5s);  // an earlier end does not shorten the pause
  EXPECT_EQ(pause.request_at(t0 + 2s), t0 + 20s);
  pause.pause(t0 + 3s, 60s);
  EXPECT_EQ(pause.request_at(t0 + 3s), std::nullopt);  // 60 s away: longer than a request waits
  EXPECT_EQ(pause.request_at(t0 + 33s), t0 + 63s);     // 30 s away: waited out
  EXPECT_EQ(pause.request_at(t0 + 63s), t0 + 63s);
}

}  // namespace
}  // namespace corvane::page
