// Whether the runtime's threads answer: a probe that needs them to reply. Every `period` it visits
// every worker thread in turn, then sends an empty job through the blocking pool and back; the
// runtime answers while the last round came back within `stale_after`. Each worker runs handlings
// of its own, so one stuck worker is enough to stop the answers, as are stuck blocking threads
// or an io_context that no longer runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

namespace corvane::ops {

struct ProbeSettings {
  std::chrono::milliseconds period{1'000};
  std::chrono::milliseconds stale_after{5'000};
};

class RuntimeProbe {
 public:
  using Clock = std::chrono::steady_clock;
  using Settings = ProbeSettings;

  // Starts probing on `executor` (the runtime's).
  explicit RuntimeProbe(const boost::asio::any_io_executor& executor, Settings settings = {});
  ~RuntimeProbe();  // stops probing
  RuntimeProbe(const RuntimeProbe&) = delete;
  RuntimeProbe& operator=(const RuntimeProbe&) = delete;

  // False until the first round trip came back.
  bool answers(Clock::time_point now = Clock::now()) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::ops
