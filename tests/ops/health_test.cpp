// The operators' rules without I/O: readiness, the watchdog's view of the gateway, the status
// line, what to tell systemd at each tick, the listen address and the /proc figures.
#include "ops/health.h"
#include "ops/monitoring.h"
#include "ops/process_metrics.h"
#include "ops/systemd_notify.h"

#include <gtest/gtest.h>

namespace corvane::ops {
namespace {

using namespace std::chrono_literals;
using discord::GatewayState;
// A due time that never passes. It stands for a session with no deadline, for a stopped connection
// and, in the start timeout test, for a shard still waiting for its turn.
constexpr auto max = Clock::time_point::max();
// Well past the clock's epoch, so that cases can step back from it, as t0 - 1h does, and stay at
// positive times.
const Clock::time_point t0 = Clock::time_point() + 1000h;

GatewaySnapshot in_session(Clock::time_point due = max) { return {GatewayState::in_session, due}; }
GatewaySnapshot connecting(Clock::time_point due) { return {GatewayState::connecting, due}; }
GatewaySnapshot pausing(Clock::time_point due) { return {GatewayState::pausing, due}; }
// Its due time never passes, yet the cases below expect it not to be alive: the state decides
// here, not the time.
GatewaySnapshot stopped() { return {GatewayState::stopped, max}; }

TEST(Readiness, OnlyWhenEveryGatewayConnectionIsInSession) {
  struct Case {
    std::vector<GatewaySnapshot> gateways;
    bool ready;
    std::string reason;
  };
  // Connections are numbered from 0, and the reason names one that is not in session: with two in
  // session and the third pausing, that is connection 2. An empty list is not ready, although no
  // connection in it fails.
  const std::vector<Case> cases{
      {{}, false, "no gateway connection yet"},
      {{connecting(t0)}, false, "0 of 1 gateway connections in session; connection 0 is connecting"},
      {{in_session()}, true, "ready"},
      {{in_session(), in_session(), pausing(t0)}, false,
       "2 of 3 gateway connections in session; connection 2 is pausing before a reconnect"},
      {{in_session(), stopped()}, false, "1 of 2 gateway connections in session; connection 1 is stopped"},
  };
  for (const auto& c : cases) {
    const Readiness r = readiness(c.gateways);
    EXPECT_EQ(r.ready, c.ready) << c.reason;
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(GatewayAlive, InSessionOrWithinItsPacedReconnectUpToTheGrace) {
  struct Case {
    std::vector<GatewaySnapshot> gateways;
    bool alive;
    const char* why;
  };
  // The grace is inclusive: a heartbeat late by exactly gateway_grace still passes, and 1 ms more
  // fails. A single connection past its bounds fails the whole list, even beside a healthy one.
  const std::vector<Case> cases{
      {{}, false, "no connection yet"},
      {{in_session(t0 + 1s)}, true, "heartbeats on time"},
      {{in_session(t0 - gateway_grace)}, true, "late within the grace"},
      {{in_session(t0 - gateway_grace - 1ms)}, false, "heartbeats stopped: the driver is stuck"},
      {{pausing(t0 + 60s)}, true, "pausing as paced"},
      {{pausing(t0 - gateway_grace - 1ms)}, false, "gone past its pause"},
      {{connecting(t0 + 100s)}, true, "within an attempt's bounds"},
      {{connecting(t0 - 11s)}, false, "past an attempt's bounds"},
      {{stopped()}, false, "stopped for good"},
      {{in_session(), pausing(t0 - 1h)}, false, "one connection stuck is enough"},
  };
  for (const auto& c : cases) EXPECT_EQ(gateway_alive(c.gateways, t0), c.alive) << c.why;
}

// With one connection the line gives its state in words, with several it gives the count in
// session, and with none it says "starting".
TEST(StatusLine, NamesTheGatewayAndTheCounts) {
  EXPECT_EQ(status_line({}, 0, 0), "starting; 0 requests handled; 0 under way");
  const std::vector<GatewaySnapshot> one{in_session()};
  EXPECT_EQ(status_line(one, 42, 0), "in session; 42 requests handled; 0 under way");
  const std::vector<GatewaySnapshot> paused{pausing(t0)};
  EXPECT_EQ(status_line(paused, 1, 2), "pausing before a reconnect; 1 requests handled; 2 under way");
  const std::vector<GatewaySnapshot> three{in_session(), connecting(t0), in_session()};
  EXPECT_EQ(status_line(three, 5, 1), "2 of 3 gateway connections in session; 5 requests handled; 1 under way");
}

NotifyRules::Facts facts(Clock::time_point now, std::vector<GatewaySnapshot> gateways, bool runtime = true,
                         std::uint64_t handled = 0) {
  // The last 0 is the count of requests under way, which is why each status expected from these
  // facts ends in "0 under way".
  return {now, std::move(gateways), runtime, handled, 0};
}

TEST(NotifyRules, ReadyOnceInSessionAndTheStatusOnlyWhenItChanges) {
  // The rules remember what they last said, so the calls below depend on their order. Without a
  // watchdog period the tick is 1 s.
  NotifyRules rules{std::nullopt};
  EXPECT_EQ(rules.tick(), Clock::duration(1s));
  EXPECT_EQ(rules.on_tick(facts(t0, {connecting(t0 + 100s)})), "STATUS=connecting; 0 requests handled; 0 under way");
  // Same state and same counts as a second before, so there is nothing to tell and the message is
  // empty.
  EXPECT_EQ(rules.on_tick(facts(t0 + 1s, {connecting(t0 + 100s)})), "");
  EXPECT_EQ(rules.on_tick(facts(t0 + 2s, {in_session()})), "READY=1\nSTATUS=in session; 0 requests handled; 0 under way");
  EXPECT_EQ(rules.on_tick(facts(t0 + 3s, {pausing(t0 + 5s)})),
            "STATUS=pausing before a reconnect; 0 requests handled; 0 under way");
  // READY=1 is said once for the process, whatever follows; no watchdog, no pings.
  EXPECT_EQ(rules.on_tick(facts(t0 + 6s, {in_session()}, true, 3)), "STATUS=in session; 3 requests handled; 0 under way");
}

TEST(NotifyRules, PingsAtHalfTheWatchdogPeriodOnlyWhileTheRuntimeAnswersAndTheGatewayIsAlive) {
  // 60 s in microseconds. Half of it is 30 s, but the tick stays at 1 s, so that status changes
  // are still told promptly.
  NotifyRules rules{std::chrono::microseconds(60'000'000)};
  EXPECT_EQ(rules.tick(), Clock::duration(1s));
  // The first tick pings at once, and the later pings are counted from it.
  EXPECT_EQ(rules.on_tick(facts(t0, {in_session()})), "READY=1\nSTATUS=in session; 0 requests handled; 0 under way\nWATCHDOG=1");
  Clock::time_point now = t0;
  std::vector<Clock::time_point> pings;
  // The status does not change in these ticks, so a ping is the whole message and can be compared
  // exactly. The next one after 60 s would be due at 90 s, beyond the loop.
  for (int tick = 1; tick <= 65; ++tick) {
    now = t0 + tick * 1s;
    if (rules.on_tick(facts(now, {in_session()})) == "WATCHDOG=1") pings.push_back(now);
  }
  EXPECT_EQ(pings, (std::vector<Clock::time_point>{t0 + 30s, t0 + 60s}));

  // Due at 90 s, but the runtime does not answer: no ping; it answers again: the ping comes.
  EXPECT_EQ(rules.on_tick(facts(t0 + 90s, {in_session()}, false)), "");
  EXPECT_EQ(rules.on_tick(facts(t0 + 91s, {in_session()}, true)), "WATCHDOG=1");
  // A gateway gone past its pacing: the pings stop, and so systemd restarts the bot.
  const std::vector<GatewaySnapshot> stuck{pausing(t0 + 115s)};
  // 30 s after the ping at 91 s. The pause ended at 115 s, so it is 6 s overdue, still within the
  // grace, and the ping goes out with the new status.
  EXPECT_EQ(rules.on_tick(facts(t0 + 121s, stuck)), "STATUS=pausing before a reconnect; 0 requests handled; 0 under way\nWATCHDOG=1");
  // A ping is due again, but the pause is now 36 s overdue, so it is withheld. The status has not
  // changed either, which leaves the message empty.
  EXPECT_EQ(rules.on_tick(facts(t0 + 151s, stuck)), "");
  // The withheld ping stays due, so it goes out at the first tick with a live gateway, not 30 s
  // later.
  EXPECT_EQ(rules.on_tick(facts(t0 + 152s, {connecting(t0 + 200s)})), "STATUS=connecting; 0 requests handled; 0 under way\nWATCHDOG=1");

  // Half of 400 ms is 200 ms, shorter than the usual 1 s, so the tick shrinks to keep up with the
  // pings.
  NotifyRules fast{std::chrono::microseconds(400'000)};
  EXPECT_EQ(fast.tick(), Clock::duration(200ms));
}

// 20 shards in one bucket identify 5.25 s apart: the last is in session after about 100 s, past
// systemd's default start timeout of 90 s. While turns are pending the timeout is pushed out, far
// enough that the last shard's wait for READY after its turn (20 s at most) fits too.
TEST(NotifyRules, ExtendsTheStartTimeoutWhileShardsWaitForTheirTurns) {
  constexpr int shards = 20;
  const auto spacing = 5250ms;
  // The state of each shard follows from the time alone: waiting until its turn, connecting for 1
  // s, then in session.
  auto gateways_at = [&](Clock::time_point now) {
    std::vector<GatewaySnapshot> gateways;
    for (int i = 0; i < shards; ++i) {
      const auto turn = t0 + i * spacing;
      if (now < turn)
        gateways.push_back(connecting(max));  // waiting for its turn
      else if (now < turn + 1s)
        gateways.push_back(connecting(turn + 20s));
      else
        gateways.push_back(in_session());
    }
    return gateways;
  };
  NotifyRules rules{std::nullopt};
  auto start_deadline = t0 + 90s;  // systemd's default TimeoutStartSec
  std::optional<Clock::time_point> ready_at;
  int extensions = 0;
  // Simulated time, moved on by the rules' own tick, so 150 s pass without any waiting.
  for (auto now = t0; now < t0 + 150s; now += rules.tick()) {
    const std::string told = rules.on_tick(facts(now, gateways_at(now)));
    if (const auto at = told.find("EXTEND_TIMEOUT_USEC="); at != std::string::npos) {
      EXPECT_FALSE(ready_at) << "extended after READY=1";
      ++extensions;
      // 20 is the length of "EXTEND_TIMEOUT_USEC=". The number ends at the first non-digit, so
      // lines after it do no harm.
      const auto usec = std::stoll(told.substr(at + 20));
      // The extension counts from the moment it is told. Taking the later time keeps a short one
      // from pulling the deadline in.
      start_deadline = std::max(start_deadline, now + std::chrono::microseconds(usec));
    }
    if (told.find("READY=1") != std::string::npos) ready_at = now;
  }
  ASSERT_TRUE(ready_at);
  // The last turn comes at 19 * 5.25 = 99.75 s and its session at 100.75 s, so the 1 s ticks see
  // it at 101 s. Were it under 90 s, the test would pass without any extension.
  EXPECT_GT(*ready_at, t0 + 90s);
  EXPECT_LT(*ready_at, start_deadline);
  // 99.75 s for the last turn plus its 20 s: the deadline must reach at least 119.75 s.
  EXPECT_GE(start_deadline, t0 + (shards - 1) * spacing + 20s);
  // Turns are pending up to the tick at 99 s, so one extension every 10 s from the start makes 10.
  EXPECT_LE(extensions, 11);  // every 10 s, not every tick

  // Connections that do not wait for a turn ask for no more time.
  NotifyRules plain{std::nullopt};
  EXPECT_EQ(plain.on_tick(facts(t0, {connecting(t0 + 100s), in_session()})).find("EXTEND"), std::string::npos);
}

TEST(ListenAddress, IPv4OrBracketedIPv6AndAPort) {
  const auto v4 = parse_listen_address("127.0.0.1:9464");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->address().to_string(), "127.0.0.1");
  EXPECT_EQ(v4->port(), 9464);
  const auto v6 = parse_listen_address("[::]:80");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->address().is_v6());
  // The port must be plain digits from 1 to 65535, without a sign. Host names are not resolved,
  // and brackets are required for IPv6 and refused for IPv4.
  for (const char* bad : {"", "9464", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:94x",
                          "localhost:9464", "::1:9464", "[127.0.0.1]:9464", "127.0.0.1:+9"})
    EXPECT_FALSE(parse_listen_address(bad)) << bad;
  const auto settings = monitoring_settings("127.0.0.1", nullptr);
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().description, "CORVANE_HTTP_ADDR is not an address to listen on: 127.0.0.1");
  // An unset variable (null) and an empty one both leave their feature off and are no error.
  const auto none = monitoring_settings(nullptr, "");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->http_address);
  EXPECT_FALSE(none->systemd);
}

TEST(ProcStat, ReadsTheFieldsAfterACommandNameWithSpacesAndParentheses) {
  // utime 250, stime 150 ticks; starttime 1000 ticks; vsize; rss 300 pages.
  const std::string stat =
      "4242 (a) b (c)) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 3 0 1000 123456789 300 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  // At 100 ticks a second, (250 + 150) / 100 gives 4 s of CPU time and 1000 / 100 a start at 10 s.
  // The name itself holds spaces and parentheses, so the fields can only be counted from the last
  // closing one.
  const auto parsed = parse_proc_stat(stat, 100);
  ASSERT_TRUE(parsed);
  EXPECT_DOUBLE_EQ(parsed->cpu_seconds, 4.0);
  EXPECT_DOUBLE_EQ(parsed->start_seconds, 10.0);
  EXPECT_EQ(parsed->virtual_bytes, 123456789u);
  EXPECT_EQ(parsed->resident_pages, 300u);
  // Too few fields after the name give no result, not a partly filled one.
  EXPECT_FALSE(parse_proc_stat("4242 (a) S 1 2 3", 100));
  EXPECT_FALSE(parse_proc_stat("no parenthesis", 100));
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000.0);
  EXPECT_FALSE(parse_boot_time("cpu 1\nbtime x\n"));
}

}  // namespace
}  // namespace corvane::ops
