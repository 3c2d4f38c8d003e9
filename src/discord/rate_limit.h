// Bookkeeping of Discord's rate limits, free of I/O and safe for concurrent use: per-route
// buckets learnt from the X-RateLimit-* headers, and the global limit.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::discord {

// What one answer says about the limits.
struct RateLimitInfo {
  std::optional<long> remaining;               // X-RateLimit-Remaining
  std::optional<double> reset_after;           // X-RateLimit-Reset-After, seconds
  std::optional<std::string> bucket;           // X-RateLimit-Bucket
  bool global = false;                         // X-RateLimit-Global, or "global" of a 429 body
  std::optional<double> retry_after;           // of a 429: body "retry_after", else Retry-After
};

// A request's route: its bucket key before Discord names the bucket, and its major parameter.
struct Route {
  std::string key;    // e.g. "PATCH /channels/{channel}/messages/{id}"
  std::string major;  // the channel id
  // False for the answers to interactions: Discord's global limit does not cover them, so a
  // pause after a global 429 does not hold them up; their buckets still do.
  bool under_global_limit = true;
};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes a slot for `route` and yields the time to wait until before asking again, or nothing
  // when the request may go now.
  std::optional<Clock::time_point> acquire(const Route& route, Clock::time_point now);

  // Learns from an answer to a request of `route` with `status`.
  void update(const Route& route, unsigned status, const RateLimitInfo& info, Clock::time_point now);

 private:
  struct Bucket {
    std::optional<long> remaining;
    Clock::time_point reset_at{};
  };
  Bucket& bucket_for(const Route& route);

  std::mutex mutex_;
  std::unordered_map<std::string, std::string> bucket_of_route_;
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::time_point global_until_{};
};

// How long a 429 of the global limit stops every request of the bot; nothing for another answer.
std::optional<RateLimiter::Clock::duration> global_pause(unsigned status, const RateLimitInfo& info);

// Seconds in a header or JSON number ("1", "0.250"); nothing when not a finite non-negative number.
std::optional<double> parse_seconds(std::string_view text);

}  // namespace corvane::discord
