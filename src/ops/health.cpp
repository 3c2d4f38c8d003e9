/*
 * Judges a set of gateway snapshots without keeping anything between calls. An empty set fails
 * both verdicts and reads as "starting" in the status line. Readiness asks for a session on every
 * connection, while liveness goes by due times, so a pausing connection can be alive without being
 * ready.
 */
#include "ops/health.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::ops {
namespace {

using discord::GatewayState;

std::size_t in_session(std::span<const GatewaySnapshot> gateways) {
  return static_cast<std::size_t>(std::count_if(gateways.begin(), gateways.end(), [](const GatewaySnapshot& g) {
    return g.state == GatewayState::in_session;
  }));
}

}  // namespace

Readiness readiness(std::span<const GatewaySnapshot> gateways) {
  if (gateways.empty()) return {false, "no gateway connection yet"};
  const std::size_t ready = in_session(gateways);
  if (ready == gateways.size()) return {true, "ready"};
  // A connection out of session must exist here, because `ready` fell short of the size, so the
  // search cannot end at end(). The reported index counts from zero: if only the second of three
  // is out, the text names connection 1.
  const auto first = std::find_if(gateways.begin(), gateways.end(), [](const GatewaySnapshot& g) {
    return g.state != GatewayState::in_session;
  });
  return {false, fmt::format("{} of {} gateway connections in session; connection {} is {}", ready, gateways.size(),
                             first - gateways.begin(), discord::describe(first->state))};
}

bool gateway_alive(std::span<const GatewaySnapshot> gateways, Clock::time_point now) {
  if (gateways.empty()) return false;
  return std::all_of(gateways.begin(), gateways.end(), [now](const GatewaySnapshot& g) {
    if (g.state == GatewayState::stopped) return false;
    // The max() test comes first because adding the grace to it would overflow the clock's count.
    return g.due == Clock::time_point::max() || now <= g.due + gateway_grace;
  });
}

std::string status_line(std::span<const GatewaySnapshot> gateways, std::uint64_t handled, std::int64_t under_way) {
  std::string gateway;
  if (gateways.empty())
    gateway = "starting";
  else if (gateways.size() == 1)
    gateway = discord::describe(gateways.front().state);
  else
    gateway = fmt::format("{} of {} gateway connections in session", in_session(gateways), gateways.size());
  return fmt::format("{}; {} requests handled; {} under way", gateway, handled, under_way);
}

}  // namespace corvane::ops
