#include "main/signals.h"

#include "logging/log.h"
#include "logging/task_report.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace corvane {
namespace {

namespace asio = boost::asio;

const char* signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

}  // namespace

struct StopSignals::State {
  explicit State(const asio::any_io_executor& executor) : set(executor, SIGTERM, SIGINT) {}
  asio::signal_set set;
  std::mutex mutex;  // guards what follows
  std::function<void()> stop;
  bool stopping = false;
};

namespace {

asio::awaitable<void> watch(std::shared_ptr<StopSignals::State> state, std::chrono::seconds stop_timeout) {
  const int first = co_await state->set.async_wait(asio::use_awaitable);
  {
    std::lock_guard lock{state->mutex};
    state->stopping = true;
    if (state->stop) std::exchange(state->stop, nullptr)();
  }
  // After the stop: a request that comes once the line is out is not handled by this process.
  logging::info("Stopping on {}: handlings under way have up to {} s to end", signal_name(first),
                stop_timeout.count());
  const int second = co_await state->set.async_wait(asio::use_awaitable);
  // Without the set, the signal's disposition is the default again: sent once more, it ends the
  // process as if no one had caught it.
  state->set.clear();
  std::raise(second);
  std::_Exit(128 + second);  // in case the signal was ignored when the program started
}

}  // namespace

StopSignals::StopSignals(asio::any_io_executor executor, std::chrono::seconds stop_timeout)
    : state_(std::make_shared<State>(executor)) {
  asio::co_spawn(executor, watch(state_, stop_timeout), logging::TaskReport{"signal watch"});
}

void StopSignals::on_stop(std::function<void()> stop) {
  // Called under the lock, so that a stop is never called after being replaced.
  std::lock_guard lock{state_->mutex};
  if (state_->stopping)
    stop();
  else
    state_->stop = std::move(stop);
}

}  // namespace corvane
