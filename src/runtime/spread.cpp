#include "runtime/spread.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>

namespace corvane {
namespace {

namespace asio = boost::asio;

struct Group {
  std::vector<asio::io_context*> contexts;
  std::atomic<std::size_t> next{0};
};

// Each context of a group holds it; the group points at every context, each alive as long as
// any strand made on it may be (the runtime destroys them together).
class SpreadService final : public asio::execution_context::service {
 public:
  using key_type = SpreadService;
  static inline asio::execution_context::id id;

  // (Asio's use_service needs this one; a context made without a group has none.)
  explicit SpreadService(asio::execution_context& context) : SpreadService(context, std::make_shared<Group>()) {}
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
  if (asio::has_service<SpreadService>(*context)) {
    const auto& contexts = asio::use_service<SpreadService>(*context).group->contexts;
    if (!contexts.empty()) return contexts;
  }
  return {context};
}

void spread_over(const std::vector<asio::io_context*>& contexts) {
  auto group = std::make_shared<Group>();
  group->contexts = contexts;
  for (asio::io_context* context : contexts) asio::make_service<SpreadService>(*context, group);
}

asio::any_io_executor spread_strand(const asio::any_io_executor& executor) {
  asio::io_context* context = io_context_of(executor);
  if (!context) {
    // Not nested in the caller's strand: what is made here outlives the caller's work.
    if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>())
      return asio::make_strand(s->get_inner_executor());
    return asio::make_strand(executor);
  }
  if (asio::has_service<SpreadService>(*context)) {
    Group& group = *asio::use_service<SpreadService>(*context).group;
    if (!group.contexts.empty())
      context = group.contexts[group.next.fetch_add(1, std::memory_order_relaxed) % group.contexts.size()];
  }
  return asio::make_strand(context->get_executor());
}

}  // namespace corvane
