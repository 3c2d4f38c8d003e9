#include "runtime/return_gate.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <vector>

namespace corvane {
namespace {

// One gate per context, closed when the context shuts its services down. Services shut down in
// the reverse order of their making, and the scheduler is made with the context, so the gate
// closes while the scheduler still takes posts.
class ReturnGateService final : public boost::asio::execution_context::service {
 public:
  using key_type = ReturnGateService;
  static inline boost::asio::execution_context::id id;

  explicit ReturnGateService(boost::asio::execution_context& context)
      : service(context), gate(std::make_shared<ReturnGate>()) {}
  void shutdown() override { gate->close(); }

  const std::shared_ptr<ReturnGate> gate;
};

}  // namespace

std::shared_ptr<ReturnGate> ReturnGate::of(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  return boost::asio::use_service<ReturnGateService>(context).gate;
}

void ReturnGate::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

void ReturnGate::keep_aside(std::shared_ptr<void> completion) {
  static std::mutex mutex;
  static std::vector<std::shared_ptr<void>>* const kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard lock(mutex);
  kept->push_back(std::move(completion));
}

}  // namespace corvane
