// What each gateway connection (shard) of the process is doing, as its driver last said, for the
// operators' view: readiness, the systemd watchdog, the status line. Written by the shard's
// strand, read from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace corvane::discord {

enum class GatewayState {
  connecting,  // opening a connection, up to READY or RESUMED
  in_session,  // READY or RESUMED came; events flow
  pausing,     // waiting out the pause before the next connection
  stopped,     // the shard ended for good
};

// "connecting", "in session", "pausing before a reconnect", "stopped".
std::string_view describe(GatewayState state);

class GatewayStatus {
 public:
  using Clock = std::chrono::steady_clock;

  struct Snapshot {
    GatewayState state = GatewayState::connecting;
    // By when a driver that is not stuck moves on: the end of a connection attempt's time
    // bounds, of a pause, or, in session, of the next heartbeat with room for one more; never
    // when stopped, nor while connecting it waits for its turn to identify (the shards ahead of
    // it decide that: see awaiting_turn()).
    Clock::time_point due = Clock::time_point::max();

    bool awaiting_turn() const { return state == GatewayState::connecting && due == Clock::time_point::max(); }
  };

  void set(GatewayState state, Clock::time_point due);
  Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  Snapshot snapshot_;
};

// Every gateway connection of the process, in the order they were added.
class GatewayStatusBoard {
 public:
  // A new connection's status, connecting until its driver says otherwise.
  std::shared_ptr<GatewayStatus> add();
  std::vector<GatewayStatus::Snapshot> snapshots() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<GatewayStatus>> statuses_;
};

}  // namespace corvane::discord
