/*
 * Decides from earlier answers whether a request may go now or until when it must wait. acquire()
 * is called before a request and spends a slot; update() is called with the answer and corrects
 * the count. A bucket with no known count lets requests through. One mutex guards both maps and
 * the global pause.
 */
#include "discord/rate_limit.h"

#include <charconv>
#include <cmath>

namespace corvane::discord {
namespace {

constexpr std::size_t prune_above = 4096;

RateLimiter::Clock::duration seconds(double s) {
  return std::chrono::duration_cast<RateLimiter::Clock::duration>(std::chrono::duration<double>(s));
}

// Falls back from retry_after to reset_after, then to one second.
RateLimiter::Clock::duration retry_after(const RateLimitInfo& info) {
  return seconds(info.retry_after.value_or(info.reset_after.value_or(1.0)));
}

}  // namespace

std::optional<RateLimiter::Clock::duration> global_pause(unsigned status, const RateLimitInfo& info) {
  if (status != 429 || !info.global) return std::nullopt;
  return retry_after(info);
}

std::optional<double> parse_seconds(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan", hence the check for a finite value.
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) || value < 0)
    return std::nullopt;
  // A day is far beyond any limit Discord sets; keep the arithmetic of the clock safe.
  return std::min(value, 86'400.0);
}

// Needs the mutex held. Routes with the same learnt name share a count per major parameter: name
// "abc" and major "42" give "abc|42".
RateLimiter::Bucket& RateLimiter::bucket_for(const Route& route) {
  auto named = bucket_of_route_.find(route.key);
  const std::string& name = named == bucket_of_route_.end() ? route.key : named->second;
  return buckets_[name + '|' + route.major];
}

std::optional<RateLimiter::Clock::time_point> RateLimiter::acquire(const Route& route,
                                                                   Clock::time_point now) {
  std::lock_guard lock{mutex_};
  if (route.under_global_limit && global_until_ > now) return global_until_;
  Bucket& bucket = bucket_for(route);
  if (bucket.remaining) {
    if (bucket.reset_at <= now) {
      // The window is over, so the old count means nothing; requests go uncounted until an answer
      // brings a new one.
      bucket.remaining.reset();
    } else if (*bucket.remaining <= 0) {
      return bucket.reset_at;
    } else {
      --*bucket.remaining;
    }
  }
  return std::nullopt;
}

void RateLimiter::update(const Route& route, unsigned status, const RateLimitInfo& info,
                         Clock::time_point now) {
  std::lock_guard lock{mutex_};
  if (buckets_.size() > prune_above) {
    // Runs before bucket_for(), whose reference an erase could leave dangling. Expired entries
    // hold nothing acquire() would still use.
    std::erase_if(buckets_, [now](const auto& entry) { return entry.second.reset_at <= now; });
  }
  // Learnt first, so that the numbers below land under the new name.
  if (info.bucket && !info.bucket->empty()) bucket_of_route_[route.key] = *info.bucket;
  Bucket& bucket = bucket_for(route);
  if (info.remaining && info.reset_after) {
    bucket.remaining = *info.remaining;
    bucket.reset_at = now + seconds(*info.reset_after);
  }
  if (status == 429) {
    auto until = now + retry_after(info);
    if (info.global) {
      global_until_ = std::max(global_until_, until);
    } else {
      // Comes after the headers are applied, so a 429 overrides a remaining count above zero.
      bucket.remaining = 0;
      bucket.reset_at = std::max(bucket.reset_at, until);
    }
  }
}

}  // namespace corvane::discord
