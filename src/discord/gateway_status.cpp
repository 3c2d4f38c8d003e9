/*
 * Keeps the last reported state and deadline of each connection and hands out copies. A driver
 * writes through the pointer add() returned, while readers can ask the board for all of them.
 */
#include "discord/gateway_status.h"

namespace corvane::discord {

std::string_view describe(GatewayState state) {
  switch (state) {
    case GatewayState::connecting: return "connecting";
    case GatewayState::in_session: return "in session";
    case GatewayState::pausing: return "pausing before a reconnect";
    case GatewayState::stopped: return "stopped";
  }
  return "unknown";
}

void GatewayStatus::set(GatewayState state, Clock::time_point due) {
  std::lock_guard lock{mutex_};
  snapshot_ = {state, due};
}

GatewayStatus::Snapshot GatewayStatus::snapshot() const {
  std::lock_guard lock{mutex_};
  return snapshot_;
}

std::shared_ptr<GatewayStatus> GatewayStatusBoard::add() {
  auto status = std::make_shared<GatewayStatus>();
  std::lock_guard lock{mutex_};
  statuses_.push_back(status);
  return status;
}

// Takes each status's lock while holding the board's; no method here nests them the other way.
// Entries may date from slightly different moments.
std::vector<GatewayStatus::Snapshot> GatewayStatusBoard::snapshots() const {
  std::lock_guard lock{mutex_};
  std::vector<GatewayStatus::Snapshot> out;
  out.reserve(statuses_.size());
  for (const auto& status : statuses_) out.push_back(status->snapshot());
  return out;
}

}  // namespace corvane::discord
