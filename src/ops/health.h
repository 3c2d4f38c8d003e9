// The operators' judgements, free of I/O: readiness, whether the gateway side lets the systemd
// watchdog ping, and the one-line status. State in (each gateway connection's snapshot, the
// counts, the time), verdicts out.
#pragma once

#include "discord/gateway_status.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace corvane::ops {

using GatewaySnapshot = discord::GatewayStatus::Snapshot;
using Clock = std::chrono::steady_clock;

// How late past its due time a gateway driver may be (a loaded machine, a slow resolver) before
// it counts as stuck.
inline constexpr std::chrono::seconds gateway_grace{10};

struct Readiness {
  bool ready = false;
  std::string reason;  // one line: why not, or "ready"
};

// Ready when there is a gateway connection and every one is in session.
Readiness readiness(std::span<const GatewaySnapshot> gateways);

// True when there is a gateway connection and each is in session or within its paced reconnect:
// connecting, in session or pausing, and not past its due time by more than the grace.
bool gateway_alive(std::span<const GatewaySnapshot> gateways, Clock::time_point now);

// "in session; 42 requests handled; 0 under way" (with several connections: "2 of 3 gateway
// connections in session; ...").
std::string status_line(std::span<const GatewaySnapshot> gateways, std::uint64_t handled, std::int64_t under_way);

}  // namespace corvane::ops
