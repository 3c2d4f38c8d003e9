// The systemd notifications as systemd receives them: a unix datagram socket of the test stands
// in as NOTIFY_SOCKET, with a watchdog period of 400 ms. And the runtime probe they rely on.
#include "ops/runtime_probe.h"
#include "ops/systemd_notify.h"
#include "runtime/runtime.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace corvane::ops {
namespace {

using namespace std::chrono_literals;
using discord::GatewayState;

// A datagram socket bound to a fresh path, as systemd's notify socket.
class NotifySocket {
 public:
  NotifySocket() {
    char dir[] = "/tmp/corvane-notify-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fd_ = -1;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  bool ok() const { return fd_ >= 0; }

  // The next datagram, or nothing within `bound`.
  std::optional<std::string> next(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Every datagram that arrives within `window`.
  std::vector<std::string> during(std::chrono::milliseconds window) {
    std::vector<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + window;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now())
      if (auto message = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + 1ms))
        seen.push_back(*message);
    return seen;
  }

  // Datagrams until one holds `text` (that one included); nothing when none does within `bound`.
  std::optional<std::vector<std::string>> until(const std::string& text, std::chrono::milliseconds bound) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!message) break;
      seen.push_back(*message);
      if (message->find(text) != std::string::npos) return seen;
    }
    return std::nullopt;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

bool has(const std::vector<std::string>& messages, const std::string& text) {
  for (const auto& m : messages)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

TEST(SystemdNotifier, ReadyOnlyInSessionPingsWhileAliveAndStopsWhenTheGatewayIsPastItsPacing) {
  NotifySocket socket;
  ASSERT_TRUE(socket.ok());
  // Set before any thread of the test starts: sd_notify reads them at each call.
  ::setenv("NOTIFY_SOCKET", socket.path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "400000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);

  Runtime runtime{2};
  auto board = std::make_shared<discord::GatewayStatusBoard>();
  auto gateway = board->add();
  gateway->set(GatewayState::connecting, std::chrono::steady_clock::now() + 100s);
  auto probe = std::make_shared<RuntimeProbe>(runtime.executor(), ProbeSettings{50ms, 1s});
  auto notifier = std::make_unique<SystemdNotifier>(runtime.executor(), board, probe);

  // Connecting: the status says so, and a second of ticks brings no READY=1.
  auto connecting = socket.until("STATUS=connecting; 0 requests handled; 0 under way", 5s);
  ASSERT_TRUE(connecting);
  const std::vector<std::string> before = socket.during(1s);
  EXPECT_FALSE(has(*connecting, "READY=1"));
  EXPECT_FALSE(has(before, "READY=1"));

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
  EXPECT_FALSE(has(after, "WATCHDOG=1"));

  // Within its paced reconnect again: the pings come back, and READY=1 is not said twice.
  gateway->set(GatewayState::connecting, std::chrono::steady_clock::now() + 100s);
  auto back = socket.until("WATCHDOG=1", 5s);
  ASSERT_TRUE(back);
  EXPECT_FALSE(has(*back, "READY=1"));

  notifier.reset();
  probe.reset();
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
}

TEST(RuntimeProbe, AnswersOnlyWhileAWorkerThreadReplies) {
  Runtime runtime{1};
  RuntimeProbe probe{runtime.executor(), ProbeSettings{20ms, 300ms}};
  auto wait_for = [&](bool wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (probe.answers() != wanted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return probe.answers() == wanted;
  };
  ASSERT_TRUE(wait_for(true));
  // The only worker is held: the probe's replies stop, and it says so once they are stale.
  std::promise<void> release;
  auto held = release.get_future().share();
  boost::asio::post(runtime.executor(), [held] { held.wait(); });
  EXPECT_TRUE(wait_for(false));
  release.set_value();
  EXPECT_TRUE(wait_for(true));
}

}  // namespace
}  // namespace corvane::ops
