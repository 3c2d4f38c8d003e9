/*
 * Measures liveness by making a coroutine depend on the threads it judges. The coroutine runs on a
 * strand, hops through the worker contexts and the blocking pool, and stamps the time of each
 * finished round into an atomic that answers() compares with now. A stuck thread needs no
 * detecting: the round never finishes and the stamp grows old. The coroutine shares ownership of
 * the state, so it can outlive the RuntimeProbe object.
 */
#include "ops/runtime_probe.h"

#include "logging/task_report.h"
#include "runtime/runtime.h"
#include "runtime/spread.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <vector>

namespace corvane::ops {

namespace asio = boost::asio;

struct RuntimeProbe::State {
  State(const asio::any_io_executor& executor, Settings settings)
      : strand(asio::make_strand(executor)), timer(strand), settings(settings), workers(worker_contexts(executor)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // on the strand only
  bool stopped = false;      // on the strand only
  const Settings settings;
  // Atomic because the probe writes it on the strand while answers() reads it without the strand.
  // Relaxed order is enough, as no other data is published through it.
  std::atomic<Clock::rep> last_answer{0};  // 0: none yet
  const std::vector<asio::io_context*> workers;
};

namespace {

asio::awaitable<void> probe(std::shared_ptr<RuntimeProbe::State> state) {
  while (!state->stopped) {
    // Each post's completion runs on its worker; the probe goes on once that worker has run it.
    for (asio::io_context* worker : state->workers) co_await asio::post(worker->get_executor(), asio::use_awaitable);
    co_await offload([] {});
    state->last_answer.store(RuntimeProbe::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // A stop may have arrived during the round, when its cancel found no wait to end; without this
    // check the coroutine would linger for another period.
    if (state->stopped) break;
    state->timer.expires_after(state->settings.period);
    boost::system::error_code ignored;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

RuntimeProbe::RuntimeProbe(const asio::any_io_executor& executor, Settings settings)
    : state_(std::make_shared<State>(executor, settings)) {
  asio::co_spawn(state_->strand, probe(state_), logging::TaskReport{"runtime probe"});
}

RuntimeProbe::~RuntimeProbe() {
  asio::post(state_->strand, [state = state_] {
    state->stopped = true;
    state->timer.cancel();
  });
}

bool RuntimeProbe::answers(Clock::time_point now) const {
  const Clock::rep last = state_->last_answer.load(std::memory_order_relaxed);
  if (last == 0) return false;
  // With the default limit of 5 s, a round stamped at 100 s counts up to and including 105 s.
  return now - Clock::time_point(Clock::duration(last)) <= state_->settings.stale_after;
}

}  // namespace corvane::ops
