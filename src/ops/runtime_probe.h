// Whether the runtime's threads answer: a probe that needs them to reply. Every `period` it sends
// an empty job through the blocking pool and back to a worker thread; the runtime answers while
// the last round trip came back within `stale_after`. A runtime whose workers or blocking threads
// are all stuck stops answering, and so does one whose io_context no longer runs.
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
