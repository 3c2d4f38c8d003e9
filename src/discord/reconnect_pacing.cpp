#include "discord/reconnect_pacing.h"

#include <algorithm>

namespace corvane::discord {

ReconnectPacing::ReconnectPacing(Settings settings, std::function<double()> random)
    : settings_(settings), random_(std::move(random)), backoff_(settings.min_pause) {}

void ReconnectPacing::established(Clock::time_point now) { established_at_ = now; }

void ReconnectPacing::identified(Clock::time_point now) { identified_at_ = now; }

ReconnectPacing::Duration ReconnectPacing::next_pause(Clock::time_point now, bool will_identify,
                                                      bool asked) {
  if (established_at_ && now - *established_at_ >= settings_.stable_after) backoff_ = settings_.min_pause;
  established_at_.reset();

  // Between half and all of the current step: pauses of many clients cut off at once spread
  // out, and each pause is still at least as long as the previous step's.
  double share = 0.5 + 0.5 * std::clamp(random_(), 0.0, 1.0);
  Duration pause{static_cast<Duration::rep>(static_cast<double>(backoff_.count()) * share)};
  backoff_ = std::min(backoff_ * 2, settings_.max_pause);

  if (asked) pause = std::max(pause, settings_.min_pause);
  if (will_identify && identified_at_) {
    auto allowed = *identified_at_ + settings_.identify_spacing;
    if (allowed > now) pause = std::max(pause, std::chrono::ceil<Duration>(allowed - now));
  }
  return pause;
}

}  // namespace corvane::discord
