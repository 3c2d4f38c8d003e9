/*
 * A sliding window over recent send times: callers ask next(), then record the request with
 * sent().
 */
#include "discord/global_pacing.h"

#include <algorithm>

namespace corvane::discord {

GlobalPacing::GlobalPacing(unsigned rate, Clock::duration window) : rate_(std::max(rate, 1u)), window_(window) {}

GlobalPacing::Clock::time_point GlobalPacing::next(Clock::time_point now) const {
  if (recent_.size() < rate_) return now;
  // With rate 2, a window of 1 s and requests at 0 s and 0.4 s, the next may go at 1 s.
  return std::max(now, recent_.front() + window_);
}

void GlobalPacing::sent(Clock::time_point now) {
  while (!recent_.empty() && (recent_.size() >= rate_ || recent_.front() + window_ <= now)) recent_.pop_front();
  recent_.push_back(now);
}

}  // namespace corvane::discord
