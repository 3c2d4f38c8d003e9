// How long the shard waits before its next gateway connection. Free of I/O: the caller passes
// the time and the randomness in, so the pacing can be checked exactly.
//
// Discord counts connections and identifies, and bans clients that hammer it: every new
// attempt waits a jittered pause that doubles up to a cap and only starts small again after a
// connection stayed up for a while; no identify follows another sooner than Discord's spacing.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace corvane::discord {

class ReconnectPacing {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;

  struct Settings {
    Duration min_pause{1'000};          // the first pause, before jitter
    Duration max_pause{60'000};         // where the doubling stops
    Duration stable_after{60'000};      // a connection up this long makes the pause small again
    Duration identify_spacing{5'000};   // Discord's one identify per 5 s per bot
  };

  // `random` yields numbers in [0, 1).
  ReconnectPacing(Settings settings, std::function<double()> random);

  // The connection opened at `now` got READY or RESUMED.
  void established(Clock::time_point now);
  // An identify went out at `now`.
  void identified(Clock::time_point now);

  // The connection (or the attempt to open one) ended at `now`: the pause before the next.
  // `will_identify` when the next connection identifies rather than resumes; `asked` when
  // Discord asked for a pause (invalid session), which then lasts at least the minimum.
  Duration next_pause(Clock::time_point now, bool will_identify, bool asked);

 private:
  Settings settings_;
  std::function<double()> random_;
  Duration backoff_;
  std::optional<Clock::time_point> established_at_;
  std::optional<Clock::time_point> identified_at_;
};

}  // namespace corvane::discord
