// Telling systemd how the bot is (sd_notify): READY=1 once every gateway connection is in
// session, a STATUS= line that stays current, WATCHDOG=1 at half the watchdog period while
// the runtime answers and the gateway is in session or within its paced reconnect, and, before
// READY=1, EXTEND_TIMEOUT_USEC= while connections wait for their turns to identify.
#pragma once

#include "ops/health.h"
#include "ops/runtime_probe.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::ops {

// What to tell systemd at each tick, free of I/O.
class NotifyRules {
 public:
  struct Facts {
    Clock::time_point now;
    std::vector<GatewaySnapshot> gateways;
    bool runtime_answers = false;
    std::uint64_t handled = 0;
    std::int64_t under_way = 0;
  };

  // `watchdog`: the period systemd expects pings within (WATCHDOG_USEC), if it does.
  explicit NotifyRules(std::optional<std::chrono::microseconds> watchdog);

  // Before READY=1, while a connection waits for its turn to identify (5.25 s a turn in a bucket:
  // 20 shards need more than systemd's default start timeout of 90 s), systemd's start timeout is
  // pushed out to `start_extension` from now, every `extend_every`. What is left of an extension
  // when the last turn is taken covers the wait for READY after it (20 s).
  static constexpr std::chrono::seconds start_extension{40};
  static constexpr std::chrono::seconds extend_every{10};

  // How often to tick: every second, or half the watchdog period when that is shorter.
  Clock::duration tick() const { return tick_; }

  // The assignments due now, one per line ("READY=1\nSTATUS=...\nWATCHDOG=1"), or "" for none.
  std::string on_tick(const Facts& facts);

 private:
  std::optional<Clock::duration> ping_every_;
  Clock::duration tick_;
  bool ready_sent_ = false;
  std::string last_status_;
  std::optional<Clock::time_point> last_ping_;
  std::optional<Clock::time_point> last_extension_;
};

class SystemdNotifier {
 public:
  // Ticks on `executor` (the runtime's) and sends what NotifyRules says with sd_notify; the
  // watchdog period is read with sd_watchdog_enabled.
  SystemdNotifier(const boost::asio::any_io_executor& executor, std::shared_ptr<discord::GatewayStatusBoard> gateways,
                  std::shared_ptr<const RuntimeProbe> probe);
  ~SystemdNotifier();  // stops ticking
  SystemdNotifier(const SystemdNotifier&) = delete;
  SystemdNotifier& operator=(const SystemdNotifier&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::ops
