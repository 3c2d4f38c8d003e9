// The trigger of the graceful stop: SIGTERM and SIGINT, caught on the runtime through Asio.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace corvane {

class StopSignals {
 public:
  // From now on neither signal ends the process by its default action. The first one calls the
  // stop (see on_stop), then writes the stop's info line (naming `stop_timeout`); a second one
  // ends the process at once, by that signal's default action.
  StopSignals(boost::asio::any_io_executor executor, std::chrono::seconds stop_timeout);

  // What the first signal calls, on the runtime; at once when it came already. A stop that was
  // replaced is never called.
  void on_stop(std::function<void()> stop);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane
