/*
 * Reports the service's state to systemd from a coroutine on a strand. Each tick gathers the
 * gateway snapshots, the probe's answer and the request counts into one set of facts, and
 * NotifyRules turns them into the text to send. The rules do no I/O but remember what they have
 * already sent, so they must see the ticks in time order, one at a time.
 */
#include "ops/systemd_notify.h"

#include "logging/task_report.h"
#include "metrics/bot_metrics.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <systemd/sd-daemon.h>

#include <algorithm>

namespace corvane::ops {

namespace asio = boost::asio;
using namespace std::chrono_literals;

NotifyRules::NotifyRules(std::optional<std::chrono::microseconds> watchdog) {
  // Pinging at half the period leaves room for a late tick: a 30 s watchdog gives a ping every 15
  // s and a tick of 1 s, a 1 s watchdog gives 500 ms for both. A missing or zero period means no
  // pings.
  if (watchdog && watchdog->count() > 0) ping_every_ = std::chrono::duration_cast<Clock::duration>(*watchdog) / 2;
  tick_ = ping_every_ ? std::min<Clock::duration>(*ping_every_, 1s) : Clock::duration(1s);
}

std::string NotifyRules::on_tick(const Facts& facts) {
  std::string out;
  // Sent at most once: a gateway that later drops out of session does not take it back.
  if (!ready_sent_ && readiness(facts.gateways).ready) {
    ready_sent_ = true;
    out += "READY=1\n";
  }
  const bool turns_pending = std::any_of(facts.gateways.begin(), facts.gateways.end(),
                                         [](const GatewaySnapshot& gateway) { return gateway.awaiting_turn(); });
  // Runs after the readiness step, so the tick that reports ready asks for no more time. The first
  // request goes out at once, later ones at least extend_every apart.
  if (!ready_sent_ && turns_pending && (!last_extension_ || facts.now >= *last_extension_ + extend_every)) {
    last_extension_ = facts.now;
    out += "EXTEND_TIMEOUT_USEC=" + std::to_string(std::chrono::microseconds(start_extension).count()) + "\n";
  }
  std::string status = status_line(facts.gateways, facts.handled, facts.under_way);
  if (status != last_status_) {
    out += "STATUS=" + status + "\n";
    last_status_ = std::move(status);
  }
  // Half a tick early rather than a tick late: a timer that fires a little early must not skip a
  // ping.
  const bool ping_due = ping_every_ && (!last_ping_ || facts.now + tick_ / 2 >= *last_ping_ + *ping_every_);
  // last_ping_ moves only when a ping is sent, so one held back stays due and goes out on the
  // first tick that finds both runtime and gateways alive. With a ping at 100 s, a 15 s interval
  // and a 1 s tick, the next is due from 114.5 s.
  if (ping_due && facts.runtime_answers && gateway_alive(facts.gateways, facts.now)) {
    last_ping_ = facts.now;
    out += "WATCHDOG=1\n";
  }
  // Drops the newline after the last assignment; an empty result tells the caller to send nothing.
  if (!out.empty()) out.pop_back();
  return out;
}

struct SystemdNotifier::State {
  State(const asio::any_io_executor& executor, std::shared_ptr<discord::GatewayStatusBoard> gateways,
        std::shared_ptr<const RuntimeProbe> probe, std::optional<std::chrono::microseconds> watchdog)
      : strand(asio::make_strand(executor)), timer(strand), gateways(std::move(gateways)), probe(std::move(probe)),
        rules(watchdog) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // on the strand only
  bool stopped = false;      // on the strand only
  std::shared_ptr<discord::GatewayStatusBoard> gateways;
  std::shared_ptr<const RuntimeProbe> probe;
  NotifyRules rules;
};

namespace {

std::optional<std::chrono::microseconds> watchdog_period() {
  std::uint64_t usec = 0;
  // Zero means no watchdog is asked of this process and a negative value is an error; both turn
  // the pings off.
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

asio::awaitable<void> tick(std::shared_ptr<SystemdNotifier::State> state) {
  const auto& metrics = metrics::bot();
  while (!state->stopped) {
    NotifyRules::Facts facts;
    facts.now = Clock::now();
    facts.gateways = state->gateways->snapshots();
    facts.runtime_answers = state->probe->answers(facts.now);
    // Requests are ".p" messages and commands alike, as the gauge of those under way counts them.
    for (std::size_t i = 0; i < metrics.messages_handled.size; ++i)
      facts.handled += metrics.messages_handled.at(i).value() + metrics.commands_handled.at(i).value();
    facts.under_way = metrics.handlings_in_progress.value();
    const std::string message = state->rules.on_tick(facts);
    if (!message.empty()) sd_notify(0, message.c_str());
    // Nothing suspends between the loop's check and this wait, so a stop posted to the strand
    // cannot slip in between and miss the timer.
    state->timer.expires_after(state->rules.tick());
    boost::system::error_code ignored;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

SystemdNotifier::SystemdNotifier(const asio::any_io_executor& executor,
                                 std::shared_ptr<discord::GatewayStatusBoard> gateways,
                                 std::shared_ptr<const RuntimeProbe> probe)
    : state_(std::make_shared<State>(executor, std::move(gateways), std::move(probe), watchdog_period())) {
  asio::co_spawn(state_->strand, tick(state_), logging::TaskReport{"systemd notifications"});
}

SystemdNotifier::~SystemdNotifier() {
  // Posted because the flag and the timer belong to the strand; the captured pointer keeps the
  // state alive until the handler has run.
  asio::post(state_->strand, [state = state_] {
    state->stopped = true;
    state->timer.cancel();
  });
}

}  // namespace corvane::ops
