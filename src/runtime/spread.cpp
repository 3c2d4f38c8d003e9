/*
 * Finds the io_context beneath an executor and makes strands on it or on another worker's context.
 * `spread_over` registers on every context a service that holds one shared `Group`;
 * `spread_strand` reaches the group through that service and asks it for a context, while
 * `own_strand` stays where it is. The load readings are shared by all callers, so the group's
 * mutex covers them.
 */
#include "runtime/spread.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/placement.h"

#include <time.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

namespace corvane {
namespace {

namespace asio = boost::asio;

struct Group {
  // `load` is sized from the member, since the parameter of the same name has been moved from by
  // then; `contexts` must stay declared before `load`.
  Group(std::vector<asio::io_context*> contexts, std::vector<clockid_t> cpu_clocks)
      : contexts(std::move(contexts)), cpu_clocks(std::move(cpu_clocks)), load(this->contexts.size()) {}

  const std::vector<asio::io_context*> contexts;
  const std::vector<clockid_t> cpu_clocks;  // each worker thread's
  std::mutex mutex;
  WorkerLoad load;  // under the mutex

  // Needs a non-empty group. The lock is held through the pick because `shares` is a view into
  // `load`. With no clocks the reading is empty, its size does not match, the shares stay 0.0 and
  // index 0 is picked.
  asio::io_context* next() {
    std::lock_guard lock(mutex);
    const auto shares = load.at(WorkerLoad::Clock::now(), [&] {
      std::vector<std::chrono::nanoseconds> times;
      for (clockid_t clock : cpu_clocks) {
        timespec t{};
        // One unreadable clock discards the whole reading, so the previous shares stand.
        if (::clock_gettime(clock, &t) != 0) return std::vector<std::chrono::nanoseconds>{};
        times.push_back(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
      }
      return times;
    });
    return contexts[pick_worker(shares)];
  }
};

// Each context of a group holds it; the group points at every context, each alive as long as
// any strand made on it may be (the runtime destroys them together).
class SpreadService final : public asio::execution_context::service {
 public:
  using key_type = SpreadService;
  static inline asio::execution_context::id id;

  // (Asio's use_service needs this one; a context made without a group has none.)
  explicit SpreadService(asio::execution_context& context)
      : SpreadService(context, std::make_shared<Group>(std::vector<asio::io_context*>{}, std::vector<clockid_t>{})) {}
  SpreadService(asio::execution_context& context, std::shared_ptr<Group> group)
      : service(context), group(std::move(group)) {}
  void shutdown() override {}

  const std::shared_ptr<Group> group;
};

}  // namespace

asio::io_context* io_context_of(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return &io->context();
  if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>())
    return &s->get_inner_executor().context();
  if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>())
    return io_context_of(s->get_inner_executor());
  return nullptr;
}

std::vector<asio::io_context*> worker_contexts(const asio::any_io_executor& executor) {
  asio::io_context* context = io_context_of(executor);
  if (!context) return {};
  // Asked first because `use_service` would otherwise add a service with an empty group, and a
  // later `make_service` on that context would throw.
  if (asio::has_service<SpreadService>(*context)) {
    const auto& contexts = asio::use_service<SpreadService>(*context).group->contexts;
    if (!contexts.empty()) return contexts;
  }
  return {context};
}

void spread_over(const std::vector<asio::io_context*>& contexts, const std::vector<clockid_t>& cpu_clocks) {
  auto group = std::make_shared<Group>(contexts, cpu_clocks);
  for (asio::io_context* context : contexts) asio::make_service<SpreadService>(*context, group);
}

asio::any_io_executor own_strand(const asio::any_io_executor& executor) {
  if (asio::io_context* context = io_context_of(executor)) return asio::make_strand(context->get_executor());
  // Reached when the inner executor is on no io_context; unwrapping it keeps the new strand out of
  // the caller's.
  if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>()) return asio::make_strand(s->get_inner_executor());
  return asio::make_strand(executor);
}

asio::any_io_executor spread_strand(const asio::any_io_executor& executor) {
  asio::io_context* context = io_context_of(executor);
  if (!context || !asio::has_service<SpreadService>(*context)) return own_strand(executor);
  Group& group = *asio::use_service<SpreadService>(*context).group;
  return asio::make_strand((group.contexts.empty() ? context : group.next())->get_executor());
}

}  // namespace corvane
