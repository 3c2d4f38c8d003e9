// Discord's global limit on a bot's REST requests, free of I/O: at most `rate` requests in any
// window of a second. Times are passed in, so the rule can be checked exactly.
#pragma once

#include <chrono>
#include <deque>

namespace corvane::discord {

class GlobalPacing {
 public:
  using Clock = std::chrono::steady_clock;

  // `rate` (at least 1) requests in any `window`.
  explicit GlobalPacing(unsigned rate, Clock::duration window = std::chrono::seconds(1));

  // The earliest time, not before `now`, at which one more request keeps the limit: `now` while
  // fewer than `rate` requests went in the window that ends at `now`, else the time the oldest
  // of the last `rate` leaves it.
  Clock::time_point next(Clock::time_point now) const;

  // A request went at `now`, which is not before next(now).
  void sent(Clock::time_point now);

 private:
  unsigned rate_;
  Clock::duration window_;
  std::deque<Clock::time_point> recent_;  // the requests of the last window, oldest first; at most `rate`
};

}  // namespace corvane::discord
