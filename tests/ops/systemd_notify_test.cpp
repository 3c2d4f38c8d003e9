// The systemd notifications as systemd receives them: a unix datagram socket of the test stands
// in as NOTIFY_SOCKET, with a watchdog period of 400 ms. And the runtime probe they rely on.
#include "ops/runtime_probe.h"
#include "ops/systemd_notify.h"
#include "runtime/runtime.h"
#include "support/notify_socket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace corvane::ops {
namespace {

using namespace std::chrono_literals;
using discord::GatewayState;

using test::any_holds;
using test::NotifySocket;

// Runtimes kept until the process ends, as the program keeps its own: the probe's last trip
// through the blocking pool may still post its completion after the probe is gone.
Runtime& kept_runtime(std::size_t threads) {
  static std::vector<std::unique_ptr<Runtime>>* const kept = new std::vector<std::unique_ptr<Runtime>>();
  return *kept->emplace_back(std::make_unique<Runtime>(threads));
}

TEST(SystemdNotifier, ReadyOnlyInSessionPingsWhileAliveAndStopsWhenTheGatewayIsPastItsPacing) {
  NotifySocket socket;
  ASSERT_TRUE(socket.ok());
  // Set before any thread of the test starts: sd_notify reads them at each call.
  ::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "400000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);

  Runtime& runtime = kept_runtime(2);
  auto board = std::make_shared<discord::GatewayStatusBoard>();
  auto gateway = board->add();
  gateway->set(GatewayState::connecting, std::chrono::steady_clock::now() + 100s);
  auto probe = std::make_shared<RuntimeProbe>(runtime.executor(), ProbeSettings{50ms, 1s});
  auto notifier = std::make_unique<SystemdNotifier>(runtime.executor(), board, probe);

  // Connecting: the status says so, and a second of ticks brings no READY=1.
  auto connecting = socket.until("STATUS=connecting; 0 requests handled; 0 under way", 5s);
  ASSERT_TRUE(connecting);
  const std::vector<std::string> before = socket.during(1s);
  EXPECT_FALSE(any_holds(*connecting, "READY=1"));
  EXPECT_FALSE(any_holds(before, "READY=1"));

  gateway->set(GatewayState::in_session, std::chrono::steady_clock::now() + 60s);
  auto ready = socket.until("READY=1", 5s);
  ASSERT_TRUE(ready);
  EXPECT_NE(ready->back().find("STATUS=in session; "), std::string::npos) << ready->back();
  for (int ping = 0; ping < 3; ++ping) EXPECT_TRUE(socket.until("WATCHDOG=1", 5s)) << ping;

  // Gone past its pacing: from the tick that sees it on, no ping.
  gateway->set(GatewayState::pausing, std::chrono::steady_clock::now() - 11s);
  auto stuck = socket.until("STATUS=pausing before a reconnect", 5s);
  ASSERT_TRUE(stuck);
  EXPECT_EQ(stuck->back().find("WATCHDOG=1"), std::string::npos) << stuck->back();
  const std::vector<std::string> after = socket.during(1s);
  EXPECT_FALSE(any_holds(after, "WATCHDOG=1"));

  // Within its paced reconnect again: the pings come back, and READY=1 is not said twice.
  gateway->set(GatewayState::connecting, std::chrono::steady_clock::now() + 100s);
  auto back = socket.until("WATCHDOG=1", 5s);
  ASSERT_TRUE(back);
  EXPECT_FALSE(any_holds(*back, "READY=1"));

  notifier.reset();
  probe.reset();
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

TEST(RuntimeProbe, AnswersOnlyWhileEveryWorkerThreadReplies) {
  for (const std::size_t held_worker : {0, 1}) {
    SCOPED_TRACE(held_worker);
    Runtime& runtime = kept_runtime(2);
    RuntimeProbe probe{runtime.executor(), ProbeSettings{20ms, 300ms}};
    auto wait_for = [&](bool wanted) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (probe.answers() != wanted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
      return probe.answers() == wanted;
    };
    ASSERT_TRUE(wait_for(true));
    // One worker is held (the probe's own, or another): the replies stop, and the probe says so
    // once they are stale.
    std::promise<void> release;
    auto held = release.get_future().share();
    boost::asio::post(runtime.context(held_worker).get_executor(), [held] { held.wait(); });
    EXPECT_TRUE(wait_for(false));
    release.set_value();
    EXPECT_TRUE(wait_for(true));
  }
}

}  // namespace
}  // namespace corvane::ops
