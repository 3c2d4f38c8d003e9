// Telling systemd how the bot is (sd_notify): READY=1 once every gateway connection is in
// session, a STATUS= line that stays current, and WATCHDOG=1 at half the watchdog period while
// the runtime answers and the gateway is in session or within its paced reconnect.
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
