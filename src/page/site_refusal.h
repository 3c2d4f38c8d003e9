// pixiv's own refusals, free of I/O: which answers refuse the bot rather than answer it, and the
// pause that every later request to pixiv keeps after a 429.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

namespace corvane::page {

// What a refusal is told by: the status and a few headers of the answer.
struct AnswerHead {
  unsigned status = 0;
  std::optional<std::string_view> cf_mitigated;  // "cf-mitigated"
  std::optional<std::string_view> server;
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> retry_after;
};

// A 429 (too many requests), or a bot check: 403 or 503 with "cf-mitigated: challenge", or with
// "server: cloudflare" and an HTML body (content type text/html). Header values are compared
// without regard to ASCII case.
bool is_refusal(const AnswerHead& head);

// How long pixiv asks every request to wait after `head`: for a 429, its Retry-After in seconds
// (capped at a day), or 60 s without one or with a date instead; nothing for other answers.
std::optional<std::chrono::seconds> pause_asked(const AnswerHead& head);

// The pause that pixiv asked for last, for the whole process. Safe for several threads.
class SitePause {
 public:
  using Clock = std::chrono::steady_clock;

  // A request waits out a pause that ends within `longest_wait`, and gives up on a longer one.
  explicit SitePause(Clock::duration longest_wait) : longest_wait_(longest_wait) {}

  // A pause of `length` from `now` on; an earlier end already asked for stays the later one.
  void pause(Clock::time_point now, Clock::duration length);

  // When a request asking at `now` may go: `now`, or the end of the pause; nothing when that is
  // more than the longest wait away.
  std::optional<Clock::time_point> request_at(Clock::time_point now) const;

  // The end of the pause (the past when there is none).
  Clock::time_point until() const;

  Clock::duration longest_wait() const { return longest_wait_; }

 private:
  const Clock::duration longest_wait_;
  mutable std::mutex mutex_;
  Clock::time_point until_{};
};

}  // namespace corvane::page
